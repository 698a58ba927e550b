// The clock the gateway client waits on: the real one, and one for tests that moves only when told
// (or when something waits on it), so tests of pauses and backoff do not sleep.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <stop_token>
#include <vector>

namespace tamrix::api {

class Clock {
 public:
  virtual ~Clock() = default;
  // The time for measuring waits.
  virtual std::chrono::steady_clock::time_point Now() const = 0;
  // The time of day, for an HTTP date in Retry-After.
  virtual std::chrono::system_clock::time_point WallNow() const = 0;
  // Waits until `until`, or less when `stop` is requested (at once): false when stopped.
  virtual bool SleepUntil(std::stop_token stop, std::chrono::steady_clock::time_point until) const = 0;
};

// The system's clocks; waits end at once on a stop request.
std::shared_ptr<const Clock> RealClock();

// A clock that stands still until a wait moves it to the wait's end (or Advance moves it), and
// keeps every wait it was asked for. Safe to use from any thread.
class FakeClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point Now() const override;
  std::chrono::system_clock::time_point WallNow() const override;
  bool SleepUntil(std::stop_token stop, std::chrono::steady_clock::time_point until) const override;
  void Advance(std::chrono::nanoseconds d);
  // The waits asked for so far (their lengths, in order; a wait into the past counts as zero).
  std::vector<std::chrono::nanoseconds> Sleeps() const;

 private:
  mutable std::mutex mu_;
  mutable std::chrono::steady_clock::time_point now_{std::chrono::hours(1)};
  mutable std::chrono::system_clock::time_point wall_{std::chrono::sys_days{std::chrono::year{2026} / 1 / 1}};
  mutable std::vector<std::chrono::nanoseconds> sleeps_;
};

}  // namespace tamrix::api
