#include "tui/progress.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include <fmt/format.h>

namespace tamrix::tui {

namespace {

std::string duration(std::chrono::seconds s) {
  const auto n = s.count();
  if (n >= 3600) return fmt::format("{}h{:02}m", n / 3600, (n / 60) % 60);
  if (n >= 60) return fmt::format("{}m{:02}s", n / 60, n % 60);
  return fmt::format("{}s", n);
}

}  // namespace

std::string ProgressText(const ProgressCounts& c, std::chrono::nanoseconds elapsed, std::size_t width) {
  const double secs = std::chrono::duration<double>(elapsed).count();
  const double rate = secs > 0 ? static_cast<double>(c.finished) / secs : 0.0;
  std::vector<std::string> parts = {fmt::format("{}/{}", c.finished, c.total)};
  parts.push_back(fmt::format("{} failed", c.failed));
  parts.push_back(fmt::format("{} unknown", c.unknown));
  parts.push_back(fmt::format("{:.1f} rows/s", rate));
  if (rate > 0 && c.total >= c.finished) {
    const auto left = std::llround(static_cast<double>(c.total - c.finished) / rate);
    parts.push_back(duration(std::chrono::seconds(left)) + " left");
  }
  // The parts that fit, from the left.
  std::string tail;
  for (const std::string& p : parts) {
    const std::size_t size = tail.empty() ? p.size() : tail.size() + 2 + p.size();
    if (size > width) break;
    if (!tail.empty()) tail += "  ";
    tail += p;
  }
  // The bar takes what is left, between 10 and 30 cells.
  const std::size_t room = width > tail.size() + 1 ? width - tail.size() - 1 : 0;
  if (room < 12) return tail;
  const std::size_t inner = std::min<std::size_t>(room - 2, 30);
  const std::size_t filled = c.total == 0 ? inner : inner * std::min(c.finished, c.total) / c.total;
  std::string bar = "[";
  for (std::size_t i = 0; i < inner; ++i) bar += i < filled ? "#" : "-";
  bar += "]";
  return bar + " " + tail;
}

ProgressLine::ProgressLine(util::Writer& w, bool enabled, std::size_t total,
                           std::function<std::optional<int>()> width)
    : w_(w), enabled_(enabled), width_(std::move(width)), started_(std::chrono::steady_clock::now()) {
  counts_.total = total;
  if (enabled_) thread_ = std::jthread([this](std::stop_token stop) { loop(stop); });
}

ProgressLine::~ProgressLine() {
  Finish();
}

void ProgressLine::Update(const ProgressCounts& c) {
  if (!enabled_) return;
  std::lock_guard lock(mu_);
  counts_ = c;
  dirty_ = true;
}

void ProgressLine::Finish() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  cv_.notify_all();
  thread_.join();
  if (drawn_) (void)w_.Write("\r\x1b[2K");
}

void ProgressLine::loop(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    if (dirty_) {
      dirty_ = false;
      const ProgressCounts c = counts_;
      const auto elapsed = std::chrono::steady_clock::now() - started_;
      lock.unlock();
      const int cols = width_ ? width_().value_or(80) : 80;
      const std::size_t width = cols > 1 ? static_cast<std::size_t>(cols - 1) : 1;
      (void)w_.Write("\r\x1b[2K" + ProgressText(c, elapsed, width));
      drawn_ = true;
      lock.lock();
    }
    // At most ten redraws a second; the rate and time left change even without new counts.
    cv_.wait_for(lock, stop, std::chrono::milliseconds(100), [] { return false; });
    dirty_ = true;
  }
}

}  // namespace tamrix::tui
