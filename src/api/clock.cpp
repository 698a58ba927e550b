/*
 * Implements the two clocks. RealClock hands out one shared SystemClock, which reads the steady
 * and system clocks and waits on a condition variable that only a deadline or a stop request
 * wakes. FakeClock keeps its own two times under a mutex and moves them itself, on a wait or on
 * Advance, recording each wait's length.
 */
#include "api/clock.hpp"

#include <condition_variable>

namespace tamrix::api {

namespace {

class SystemClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point Now() const override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point WallNow() const override { return std::chrono::system_clock::now(); }
  bool SleepUntil(std::stop_token stop, std::chrono::steady_clock::time_point until) const override {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    // Nothing notifies cv: it wakes at `until`, or at once when a stop is requested.
    cv.wait_until(lock, stop, until, [] { return false; });
    return !stop.stop_requested();
  }
};

}  // namespace

std::shared_ptr<const Clock> RealClock() {
  static const auto clock = std::make_shared<const SystemClock>();
  return clock;
}

std::chrono::steady_clock::time_point FakeClock::Now() const {
  std::lock_guard lock(mu_);
  return now_;
}

std::chrono::system_clock::time_point FakeClock::WallNow() const {
  std::lock_guard lock(mu_);
  return wall_;
}

bool FakeClock::SleepUntil(std::stop_token stop, std::chrono::steady_clock::time_point until) const {
  std::lock_guard lock(mu_);
  // A stop already requested returns false without moving time or recording a wait.
  if (stop.stop_requested()) return false;
  // A deadline already past counts as zero, so the clock never runs backwards: with now_ at 1h and
  // until at 1h+3s, 3s is recorded and both times move by 3s.
  const auto d = std::max(until - now_, std::chrono::steady_clock::duration::zero());
  sleeps_.emplace_back(d);
  now_ += d;
  wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  return true;
}

void FakeClock::Advance(std::chrono::nanoseconds d) {
  std::lock_guard lock(mu_);
  now_ += d;
  wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
}

std::vector<std::chrono::nanoseconds> FakeClock::Sleeps() const {
  std::lock_guard lock(mu_);
  return sleeps_;
}

}  // namespace tamrix::api
