// The rate at which the workers of a batch send together: a token bucket whose fill rate drops
// when the gateway says it gets too much (429, or 503 with Retry-After) and climbs back as answers
// come without that, on a cubic curve: quickly while far below the rate that was refused, slowly
// near it, quickly again past it (the gateway may have more room now).
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "api/clock.hpp"
#include "api/pause.hpp"

namespace tamrix::api {

// The requests a second `--max-rate` accepts.
inline constexpr double kMinMaxRate = 0.1;
inline constexpr double kMaxMaxRate = 1000;

// Shared by every client of a batch; reads the clock it is given, so its waits can be tested
// without sleeping. Holds nothing back until the gateway refuses a request, unless a cap is set.
// The bucket holds at most one token: requests go out one by one, 1/rate apart, also when a
// pause ends and every worker wants to send at once. Safe to use from any thread.
class AdaptiveRate {
 public:
  // The rate never drops below this many requests a second.
  static constexpr double kFloor = 0.5;
  // What a refusal keeps of the rate the gateway took.
  static constexpr double kBeta = 0.7;
  // Where the climb levels off, as a share of the rate the gateway took: just below it, so that
  // requests that bunch up on their way there do not draw the next refusal.
  static constexpr double kMargin = 0.95;
  // How fast the rate climbs: the curve reaches the level some 8 s after the refusal, stays
  // within 2 % of it for some 7 s around that, and doubles the refused rate some 21 s after it.
  static constexpr double kScale = 0.0005;

  // `maxRate` (requests a second, whole run) caps the rate from the start.
  explicit AdaptiveRate(std::shared_ptr<const Clock> clock = RealClock(),
                        std::optional<double> maxRate = std::nullopt);

  // Waits until this request may go out: no pause in force (when `pause` is given) and a token
  // taken. False when `stop` was requested first (then at once).
  bool Acquire(std::stop_token stop, const SharedPause* pause = nullptr);
  // The gateway refused a request sent at `sentAt` for its rate: the rate drops to kBeta times the
  // rate the gateway took over the last second (or the current rate, if lower). A refusal of a
  // request sent before the last drop lowers nothing again (the drop came from the same burst).
  void Throttled(std::chrono::steady_clock::time_point sentAt);
  // An answer that was not such a refusal, to a request sent at `sentAt`: the rate follows its
  // curve up (never above the cap).
  void Answered(std::chrono::steady_clock::time_point sentAt);
  // The current rate in requests a second; nothing while nothing is held back.
  std::optional<double> Rate() const;

 private:
  double curve(std::chrono::steady_clock::time_point now) const;
  // The answers taken over the second before `now`.
  std::size_t takenLastSecond(std::chrono::steady_clock::time_point now);
  // Raises the refused rate to what the gateway took over the last second, when that is more.
  void learn(std::chrono::steady_clock::time_point now);

  std::shared_ptr<const Clock> clock_;
  std::optional<double> cap_;
  mutable std::mutex mu_;
  bool limiting_ = false;  // a cap is set or a refusal came
  double fill_ = 0;        // tokens a second
  double tokens_ = 1;
  std::chrono::steady_clock::time_point filled_{};  // when tokens_ was last brought up to date
  // The last refusal that lowered the rate, and the rate refused then (0: none yet).
  std::chrono::steady_clock::time_point refusedAt_{};
  double refusedRate_ = 0;
  double ceiling_ = 0;  // the rate held to before that refusal (infinite when none was)
  std::deque<std::chrono::steady_clock::time_point> answers_;  // answers of the last second
};

}  // namespace tamrix::api
