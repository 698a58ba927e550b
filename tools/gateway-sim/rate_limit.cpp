/*
 * Enforces a sliding one-second limit by keeping the times of recent admissions in a mutex-guarded
 * deque. Admit trims and counts these times, and Refusal builds the 429 answer from the wait that
 * Admit returns.
 */
#include "rate_limit.hpp"

#include <nlohmann/json.hpp>

namespace tamrix::sim {

std::optional<int> RateLimiter::Admit(Clock::time_point now) {
  if (perSecond_ <= 0) return std::nullopt;
  constexpr auto kWindow = std::chrono::seconds(1);
  std::lock_guard lock(mu_);
  while (!admitted_.empty() && now - admitted_.front() >= kWindow) admitted_.pop_front();
  if (admitted_.size() < static_cast<std::size_t>(perSecond_)) {
    admitted_.push_back(now);
    return std::nullopt;
  }
  // The oldest admission leaves the window first; Retry-After counts whole seconds, rounded up.
  const auto wait = admitted_.front() + kWindow - now;
  // Example: with a limit of 2, admissions at 0.0 s and 0.3 s and a request at 0.5 s, the wait is
  // 0.5 s, which rounds up to 1.
  const auto seconds = std::chrono::ceil<std::chrono::seconds>(wait).count();
  return static_cast<int>(seconds < 1 ? 1 : seconds);
}

HttpResponse RateLimiter::Refusal(int retryAfterSeconds) const {
  // ordered_json keeps "title" before "detail" in the output.
  nlohmann::ordered_json body{
      {"title", "Too Many Requests"},
      {"detail", "More than " + std::to_string(perSecond_) + " requests in one second; retry after " +
                     std::to_string(retryAfterSeconds) + " s."}};
  return HttpResponse{429,
                      {{"Retry-After", std::to_string(retryAfterSeconds)}},
                      "application/json; charset=utf-8",
                      body.dump()};
}

}  // namespace tamrix::sim
