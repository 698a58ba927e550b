// The simulator's request rate limit: at most N requests in any one second over all endpoints of
// the API port; a request past it is answered 429 with Retry-After instead of being carried out.
#pragma once

#include <chrono>
#include <deque>
#include <mutex>
#include <optional>

#include "http_types.hpp"

namespace tamrix::sim {

class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  // `perSecond` 0 admits everything.
  explicit RateLimiter(int perSecond) : perSecond_(perSecond) {}

  // Admits a request arriving at `now` (counted against the limit), or returns the whole seconds
  // (at least 1) until one would be admitted. Refused requests do not count.
  std::optional<int> Admit(Clock::time_point now = Clock::now());

  // The answer to a refused request: 429, Retry-After, and a problem body that says the limit.
  HttpResponse Refusal(int retryAfterSeconds) const;

 private:
  const int perSecond_;
  std::mutex mu_;
  std::deque<Clock::time_point> admitted_;  // the admissions of the last second, oldest first
};

}  // namespace tamrix::sim
