// A pause that several gateway clients share (the workers of a batch), and what the gateway says
// about when to come back (Retry-After).
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string_view>

#include "api/clock.hpp"

namespace tamrix::api {

// A pause shared by several clients: a 429, or a 503 with Retry-After, seen by one client pauses
// every client that shares it until the time passes. Safe to use from any thread.
class SharedPause {
 public:
  explicit SharedPause(std::shared_ptr<const Clock> clock = RealClock()) : clock_(std::move(clock)) {}
  // Pauses every sharer until `until` (a later pause extends, an earlier one is ignored).
  void PauseUntil(std::chrono::steady_clock::time_point until);
  // Blocks until no pause is in force or `stop` is requested (then at once); false when stopped.
  bool Wait(std::stop_token stop) const;
  // The end of the latest pause (in the past when none is in force).
  std::chrono::steady_clock::time_point Until() const;

 private:
  std::shared_ptr<const Clock> clock_;
  mutable std::mutex mu_;
  std::chrono::steady_clock::time_point until_{};
};

// The longest one Retry-After wait lasts: for a single command, and for a batch of many.
inline constexpr std::chrono::nanoseconds kRetryAfterCapSingle = std::chrono::seconds(60);
inline constexpr std::chrono::nanoseconds kRetryAfterCapBatch = std::chrono::minutes(5);

// The wait a Retry-After value asks for: a number of seconds, or an HTTP date (the IMF-fixdate
// form, "Sun, 06 Nov 1994 08:49:37 GMT", and the obsolete RFC 850 and asctime forms) measured
// from `now`. A date in the past asks for no wait. Nothing for a value that is neither.
std::optional<std::chrono::nanoseconds> ParseRetryAfter(std::string_view value,
                                                        std::chrono::system_clock::time_point now);

}  // namespace tamrix::api
