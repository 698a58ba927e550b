#include "api/attempt.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "util/timeutil.hpp"

namespace tamrix::api {

bool CallRecord::Written() const {
  return std::ranges::any_of(attempts, [](const Attempt& a) { return a.written; });
}

bool CallRecord::Unanswered() const {
  return std::ranges::any_of(attempts, [](const Attempt& a) {
    return a.written &&
           (a.end == AttemptEnd::NoAnswer || a.end == AttemptEnd::CutAnswer || a.end == AttemptEnd::Stopped);
  });
}

std::string ForPeople(std::chrono::nanoseconds d) {
  if (d < std::chrono::seconds(1))
    return util::FormatDuration(std::chrono::ceil<std::chrono::milliseconds>(d));
  return util::FormatDuration(std::chrono::ceil<std::chrono::seconds>(d));
}

namespace {

// Retries used so far: every attempt before the last but those the gateway asked to wait after.
int retriesUsed(const CallRecord& call) {
  int n = 0;
  for (std::size_t i = 0; i + 1 < call.attempts.size(); ++i) {
    if (!call.attempts[i].RateLimited()) ++n;
  }
  return n;
}

Decision retry(std::string reason, std::chrono::nanoseconds wait) {
  return {.verdict = Verdict::Retry, .reason = std::move(reason), .wait = wait};
}

Decision ended(Verdict v, std::string reason = {}) {
  return {.verdict = v, .reason = std::move(reason)};
}

// A 429, or a 503 with Retry-After: wait as asked (backoff when no time was given) while the
// call's budget of such waits lasts.
Decision rateLimited(const CallRecord& call, const Attempt& a, const RetryPolicy& policy,
                     std::chrono::nanoseconds backoff) {
  const auto left = policy.waitBudget - call.waited;
  if (left <= std::chrono::nanoseconds(0)) {
    return ended(Verdict::Failed, fmt::format("the gateway still asked to wait after {} of waiting, the "
                                              "longest this command waits",
                                              ForPeople(call.waited)));
  }
  // Never at once, even when asked to come back now: at least the backoff (at most a second of
  // it), so a gateway that keeps saying "0" is not flooded and the budget runs out.
  const auto asked =
      a.retryAfter
          ? std::max(*a.retryAfter, std::min<std::chrono::nanoseconds>(backoff, std::chrono::seconds(1)))
          : backoff;
  Decision d = retry(fmt::format("the gateway answered {}", a.status), std::min(asked, left));
  d.gatewayWait = true;
  return d;
}

}  // namespace

Decision Classify(const CallRecord& call, const RetryPolicy& policy, std::chrono::nanoseconds backoff) {
  const Attempt* a = call.Last();
  if (a == nullptr) return ended(Verdict::Failed, "nothing was sent");
  const bool retriesLeft = retriesUsed(call) < policy.retries;
  const bool oneWay = call.repeat == Repeat::OneWay;
  const bool refused = a->status >= 400 && a->status != 429 && a->status < 500;
  switch (a->end) {
    case AttemptEnd::Stopped:
      // Stopped while the gateway may have been at work: only a whole answer would have said.
      return ended(call.Unanswered() ? Verdict::Unknown : Verdict::Failed, "interrupted");
    case AttemptEnd::NotSent:
      if (retriesLeft) return retry("no answer", backoff);
      return ended(Verdict::Failed);
    case AttemptEnd::TooLarge:
      // Sending again would only fetch the same flood; after a 2xx status line, do the work again.
      return ended(a->status >= 200 && a->status <= 299 ? Verdict::Unknown : Verdict::Failed);
    case AttemptEnd::CutAnswer:
      // A 2xx status line says the gateway took the request: whatever broke after it, repeating it
      // would do it again.
      if (a->status >= 200 && a->status <= 299) return ended(Verdict::Unknown);
      if (refused && oneWay) return ended(Verdict::Failed);
      if (oneWay && a->status < 400) return ended(Verdict::Unknown);
      if (retriesLeft) return retry("the answer was cut short", backoff);
      return ended(Verdict::Failed);
    case AttemptEnd::NoAnswer:
      if (oneWay) return ended(Verdict::Unknown);
      if (retriesLeft) return retry("no answer", backoff);
      return ended(Verdict::Failed);
    case AttemptEnd::Answered:
      break;
  }
  if (a->status >= 200 && a->status <= 299) return ended(Verdict::Done);
  if (a->RateLimited()) return rateLimited(call, *a, policy, backoff);
  if (a->status >= 500 && retriesLeft)
    return retry(fmt::format("the gateway answered {}", a->status), backoff);
  return ended(Verdict::Failed);
}

}  // namespace tamrix::api
