/*
 * Formats batch counts into a width-fitted line (bar, counts, rate, time left) or a plain summary
 * line, and draws them from a background std::jthread. The constructor starts loop for Terminal
 * mode or loopPlain for Plain mode; Off starts no thread. Update stores counts under mu_ and marks
 * dirty_. The threads copy the counts under mu_, release it, and write under writeMu_, which
 * Notice and Finish also take so writes never interleave. Finish stops and joins the thread before
 * erasing or writing the last line, and the destructor calls it.
 */
#include "tui/progress.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include <fmt/format.h>

namespace tamrix::tui {

namespace {

// Seconds are dropped past an hour: 3725 gives "1h02m", 125 gives "2m05s", 42 gives "42s".
std::string duration(std::chrono::seconds s) {
  const auto n = s.count();
  if (n >= 3600) return fmt::format("{}h{:02}m", n / 3600, (n / 60) % 60);
  if (n >= 60) return fmt::format("{}m{:02}s", n / 60, n % 60);
  return fmt::format("{}s", n);
}

}  // namespace

std::string ProgressText(const ProgressCounts& c, std::chrono::nanoseconds elapsed, std::size_t width) {
  const double secs = std::chrono::duration<double>(elapsed).count();
  // Only rows sent in this run count: those done earlier took no time now.
  const std::size_t sent = c.finished > c.earlier ? c.finished - c.earlier : 0;
  // With no elapsed time the rate is 0, avoiding a division by zero. For example 150 finished, 50
  // earlier and 10 s elapsed give 10.0 rows/s.
  const double rate = secs > 0 ? static_cast<double>(sent) / secs : 0.0;
  std::vector<std::string> parts = {fmt::format("{}/{}", c.finished, c.total)};
  parts.push_back(fmt::format("{} failed", c.failed));
  parts.push_back(fmt::format("{} unknown", c.unknown));
  parts.push_back(fmt::format("{:.1f} rows/s", rate));
  // The total >= finished guard keeps the unsigned subtraction from wrapping. For example total
  // 300, finished 150 at 10 rows/s gives 15 s, shown as "15s left".
  if (rate > 0 && c.total >= c.finished) {
    const auto left = std::llround(static_cast<double>(c.total - c.finished) / rate);
    parts.push_back(duration(std::chrono::seconds(left)) + " left");
  }
  // The parts that fit, from the left.
  std::string tail;
  for (const std::string& p : parts) {
    // Two spaces join the parts. The loop stops at the first part that does not fit, so later
    // parts are left out even when shorter.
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

std::string PlainProgressText(const ProgressCounts& c) {
  // `bad` is capped at `finished` so "done" cannot wrap below zero. "left" is 0 once finished
  // passes total.
  const std::size_t bad = std::min(c.finished, c.failed + c.unknown);
  return fmt::format("progress: {} done, {} failed, {} unknown, {} left", c.finished - bad, c.failed,
                     c.unknown, c.total > c.finished ? c.total - c.finished : 0);
}

ProgressLine::ProgressLine(util::Writer& w, ProgressMode mode, std::size_t total,
                           std::function<std::optional<int>()> width)
    : w_(w), mode_(mode), width_(std::move(width)), started_(std::chrono::steady_clock::now()) {
  counts_.total = total;
  if (mode_ == ProgressMode::Terminal) thread_ = std::jthread([this](std::stop_token stop) { loop(stop); });
  if (mode_ == ProgressMode::Plain) thread_ = std::jthread([this](std::stop_token stop) { loopPlain(stop); });
}

ProgressLine::~ProgressLine() {
  Finish();
}

// No notify here: the new counts are drawn at the thread's next 100 ms wake.
void ProgressLine::Update(const ProgressCounts& c) {
  if (mode_ == ProgressMode::Off) return;
  std::lock_guard lock(mu_);
  counts_ = c;
  dirty_ = true;
}

void ProgressLine::Notice(std::string_view text) {
  std::lock_guard write(writeMu_);
  // The current progress line is erased first so the notice starts at column 0. The drawing
  // threads release mu_ before taking writeMu_, so the two locks are never held in the opposite
  // order.
  if (drawn_) {
    (void)w_.Write("\r\x1b[2K");
    drawn_ = false;
  }
  (void)w_.Write(text);
  std::lock_guard lock(mu_);
  dirty_ = true;
  cv_.notify_all();
}

void ProgressLine::Finish() {
  // Returns at once in Off mode, or on a second call once the thread is joined, so the final plain
  // line is written only once.
  if (!thread_.joinable()) return;
  thread_.request_stop();
  cv_.notify_all();
  thread_.join();
  std::lock_guard write(writeMu_);
  if (drawn_) (void)w_.Write("\r\x1b[2K");
  drawn_ = false;
  if (mode_ == ProgressMode::Plain) (void)w_.Write(PlainProgressText(counts_) + "\n");
}

void ProgressLine::loop(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    if (dirty_) {
      dirty_ = false;
      const ProgressCounts c = counts_;
      const auto elapsed = std::chrono::steady_clock::now() - started_;
      lock.unlock();
      // Falls back to 80 columns when there is no width function or it yields nothing. One column
      // less is used, at least 1.
      const int cols = width_ ? width_().value_or(80) : 80;
      const std::size_t width = cols > 1 ? static_cast<std::size_t>(cols - 1) : 1;
      {
        std::lock_guard write(writeMu_);
        (void)w_.Write("\r\x1b[2K" + ProgressText(c, elapsed, width));
        drawn_ = true;
      }
      lock.lock();
    }
    // At most ten redraws a second; the rate and time left change even without new counts.
    cv_.wait_for(lock, stop, std::chrono::milliseconds(100), [] { return false; });
    // The predicate never holds, so the wait above ends only after 100 ms or on a stop request.
    // dirty_ is then set so the next pass redraws.
    dirty_ = true;
  }
}

void ProgressLine::loopPlain(std::stop_token stop) {
  std::unique_lock lock(mu_);
  for (;;) {
    // Wakes only after ten seconds or on a stop request. On stop nothing is written here; Finish
    // writes the last line.
    cv_.wait_for(lock, stop, std::chrono::seconds(10), [] { return false; });
    if (stop.stop_requested()) return;
    const ProgressCounts c = counts_;
    lock.unlock();
    {
      std::lock_guard write(writeMu_);
      (void)w_.Write(PlainProgressText(c) + "\n");
    }
    lock.lock();
  }
}

}  // namespace tamrix::tui
