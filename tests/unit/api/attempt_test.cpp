// What follows an attempt of a gateway call, decided from the call's record alone.
#include <gtest/gtest.h>

#include <chrono>

#include "api/attempt.hpp"

namespace tamrix::api {
namespace {

using namespace std::chrono_literals;

// An attempt refused before anything left: written is false and no status is set, so Classify
// retries it for either Repeat while retries remain.
Attempt notSent() {
  return {.requestID = "r", .written = false, .end = AttemptEnd::NotSent, .error = "connection refused"};
}
// The request was written but no answer at all came back; a one-way request ending here is
// Unknown, a safe one is retried.
Attempt noAnswer() {
  return {.requestID = "r", .written = true, .end = AttemptEnd::NoAnswer, .error = "connection reset"};
}
// Written, with a status line read but the rest cut short; status 0 is how the 'cut status line'
// case marks a status line that was itself cut. In the table a cut 5xx is retried and a cut 2xx is
// Unknown.
Attempt cut(int status) {
  return {
      .requestID = "r", .written = true, .status = status, .end = AttemptEnd::CutAnswer, .error = "closed"};
}
// A whole answer; retryAfter, when given, is the wait the gateway asked for. It turns a 503 into a
// gateway wait, while a 429 is one with or without it.
Attempt answered(int status, std::optional<std::chrono::nanoseconds> retryAfter = std::nullopt) {
  return {.requestID = "r",
          .written = true,
          .status = status,
          .end = AttemptEnd::Answered,
          .retryAfter = retryAfter};
}
// An interrupted attempt; written alone decides the verdict: Failed while nothing had left,
// Unknown once the request may have reached the gateway.
Attempt stopped(bool written) {
  return {.requestID = "r", .written = written, .end = AttemptEnd::Stopped, .error = "interrupted"};
}
// An answer too large to read, never fetched again: Failed after a 5xx status line, Unknown after
// a 2xx one, since the request may have been carried out.
Attempt tooLarge(int status) {
  return {.requestID = "r", .written = true, .status = status, .end = AttemptEnd::TooLarge};
}

// Each case gives a record, a retry count and the time already spent waiting; Classify must give
// the verdict and, for Retry, the exact wait. Backoff cases expect kBackoff unchanged, so no
// jitter is applied here.
TEST(Classify, DecidesFromTheRecordAlone) {
  constexpr auto kBackoff = 100ms;
  struct Case {
    const char* name;
    Repeat repeat;
    std::vector<Attempt> attempts;
    // Compared with the counted attempts already made: in 'a 5xx after the retry was used' the
    // attempts 500, 429, 500 with retries 1 fail, because the 429 is not counted. In '429s then a
    // 5xx' the attempts 429, 429, 500 still leave the one retry.
    int retries;
    // Time already spent in waits the gateway asked for. Against the 60 s budget set below, 45 s
    // waited leaves 15 s, which caps a 24 h Retry-After; 60 s waited gives Failed.
    std::chrono::nanoseconds waited;
    Verdict verdict;
    std::chrono::nanoseconds wait;  // for Retry
    // True when the wait comes from the gateway (any 429, or a 503 with Retry-After) rather than
    // the backoff; every verdict other than Retry expects false.
    bool gatewayWait;
  } cases[] = {
      // Whole answers.
      {"2xx", Repeat::OneWay, {answered(201)}, 3, 0s, Verdict::Done, 0s, false},
      {"4xx is the gateway's refusal", Repeat::OneWay, {answered(409)}, 3, 0s, Verdict::Failed, 0s, false},
      {"3xx is not followed", Repeat::Safe, {answered(302)}, 3, 0s, Verdict::Failed, 0s, false},
      {"5xx with retries left", Repeat::OneWay, {answered(503)}, 3, 0s, Verdict::Retry, kBackoff, false},
      {"5xx, retries used up",
       Repeat::OneWay,
       {answered(500), answered(502)},
       1,
       0s,
       Verdict::Failed,
       0s,
       false},
      {"5xx, no retries", Repeat::Safe, {answered(500)}, 0, 0s, Verdict::Failed, 0s, false},
      // Never written: retried whatever the request, within the retries.
      {"refused, one-way", Repeat::OneWay, {notSent()}, 3, 0s, Verdict::Retry, kBackoff, false},
      {"refused, safe", Repeat::Safe, {notSent()}, 3, 0s, Verdict::Retry, kBackoff, false},
      {"refused, retries used up", Repeat::OneWay, {notSent(), notSent()}, 1, 0s, Verdict::Failed, 0s, false},
      // Written without a whole answer: a one-way request ends unknown; a sign-in goes again.
      {"reset, one-way", Repeat::OneWay, {noAnswer()}, 3, 0s, Verdict::Unknown, 0s, false},
      {"reset, safe", Repeat::Safe, {noAnswer()}, 3, 0s, Verdict::Retry, kBackoff, false},
      {"reset, safe, retries used up",
       Repeat::Safe,
       {noAnswer(), noAnswer()},
       1,
       0s,
       Verdict::Failed,
       0s,
       false},
      {"refused then reset, one-way",
       Repeat::OneWay,
       {notSent(), noAnswer()},
       3,
       0s,
       Verdict::Unknown,
       0s,
       false},
      {"503 then reset, one-way",
       Repeat::OneWay,
       {answered(503), noAnswer()},
       3,
       0s,
       Verdict::Unknown,
       0s,
       false},
      {"cut status line, one-way", Repeat::OneWay, {cut(0)}, 3, 0s, Verdict::Unknown, 0s, false},
      {"cut 2xx, safe", Repeat::Safe, {cut(200)}, 3, 0s, Verdict::Unknown, 0s, false},
      {"cut 2xx, one-way", Repeat::OneWay, {cut(201)}, 3, 0s, Verdict::Unknown, 0s, false},
      {"cut 5xx says it was not taken", Repeat::OneWay, {cut(503)}, 3, 0s, Verdict::Retry, kBackoff, false},
      {"cut 4xx, one-way: refused", Repeat::OneWay, {cut(422)}, 3, 0s, Verdict::Failed, 0s, false},
      {"cut 4xx, safe", Repeat::Safe, {cut(400)}, 3, 0s, Verdict::Retry, kBackoff, false},
      {"cut 5xx, retries used up", Repeat::Safe, {cut(502), cut(502)}, 1, 0s, Verdict::Failed, 0s, false},
      {"a flood is never fetched again", Repeat::Safe, {tooLarge(503)}, 3, 0s, Verdict::Failed, 0s, false},
      {"a flood after a 2xx status line", Repeat::Safe, {tooLarge(200)}, 3, 0s, Verdict::Unknown, 0s, false},
      // Stopped.
      {"stopped before writing", Repeat::OneWay, {stopped(false)}, 3, 0s, Verdict::Failed, 0s, false},
      {"stopped after writing", Repeat::OneWay, {stopped(true)}, 3, 0s, Verdict::Unknown, 0s, false},
      {"stopped after writing, safe", Repeat::Safe, {stopped(true)}, 3, 0s, Verdict::Unknown, 0s, false},
      {"stopped after a 503",
       Repeat::OneWay,
       {answered(503), stopped(false)},
       3,
       0s,
       Verdict::Failed,
       0s,
       false},
      // The gateway's waits: not counted against the retries, bounded by the budget.
      {"429 asks 1 s, no retries", Repeat::OneWay, {answered(429, 1s)}, 0, 0s, Verdict::Retry, 1s, true},
      {"429 without Retry-After", Repeat::OneWay, {answered(429)}, 0, 0s, Verdict::Retry, kBackoff, true},
      {"429 asks 0: the backoff", Repeat::OneWay, {answered(429, 0s)}, 0, 0s, Verdict::Retry, kBackoff, true},
      {"503 with Retry-After", Repeat::OneWay, {answered(503, 5s)}, 0, 0s, Verdict::Retry, 5s, true},
      {"429 after many 429s",
       Repeat::OneWay,
       {answered(429, 1s), answered(429, 1s), answered(429, 1s), answered(429, 1s), answered(429, 1s)},
       1,
       4s,
       Verdict::Retry,
       1s,
       true},
      {"429 past the budget: what is left",
       Repeat::OneWay,
       {answered(429, 24h)},
       3,
       45s,
       Verdict::Retry,
       15s,
       true},
      {"429 with the budget spent", Repeat::OneWay, {answered(429, 1s)}, 3, 60s, Verdict::Failed, 0s, false},
      {"429s then a 5xx uses the one retry",
       Repeat::OneWay,
       {answered(429, 1s), answered(429, 1s), answered(500)},
       1,
       2s,
       Verdict::Retry,
       kBackoff,
       false},
      {"a 5xx after the retry was used",
       Repeat::OneWay,
       {answered(500), answered(429, 1s), answered(500)},
       1,
       1s,
       Verdict::Failed,
       0s,
       false},
  };
  // Only the budget is shared; each case writes its own retries into a copy.
  const RetryPolicy base{.retries = 0, .waitBudget = 60s};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Classify gets the record alone and nothing is sent, so the verdict depends only on repeat,
    // attempts and waited.
    CallRecord call{.repeat = c.repeat, .attempts = c.attempts, .waited = c.waited};
    RetryPolicy policy = base;
    policy.retries = c.retries;
    const Decision d = Classify(call, policy, kBackoff);
    EXPECT_EQ(static_cast<int>(d.verdict), static_cast<int>(c.verdict));
    // wait and reason are checked only for Retry, the one verdict that leads to another attempt;
    // every retry must carry a reason.
    if (d.verdict == Verdict::Retry) {
      EXPECT_EQ(d.wait, c.wait);
      EXPECT_FALSE(d.reason.empty());
    }
    EXPECT_EQ(d.gatewayWait, c.gatewayWait);
    // Pure: the same record gives the same decision.
    const Decision again = Classify(call, policy, kBackoff);
    EXPECT_EQ(again.verdict, d.verdict);
    EXPECT_EQ(again.reason, d.reason);
  }
}

// The reason comes from the last attempt: a refused attempt reads 'no answer' like a reset one. In
// the budget case 61 s were waited against a 60 s budget, and that time prints as 1m1s.
TEST(Classify, SaysWhyItRetriesAndWhyItGaveUp) {
  const RetryPolicy policy{.retries = 3, .waitBudget = 60s};
  struct Case {
    const char* name;
    Attempt last;
    std::chrono::nanoseconds waited;
    std::string reason;
  } cases[] = {
      {"no answer", noAnswer(), 0s, "no answer"},
      {"refused", notSent(), 0s, "no answer"},
      {"cut", cut(502), 0s, "the answer was cut short"},
      {"5xx", answered(504), 0s, "the gateway answered 504"},
      {"429", answered(429, 2s), 0s, "the gateway answered 429"},
      {"budget spent", answered(429, 2s), 61s,
       "the gateway still asked to wait after 1m1s of waiting, the longest this command waits"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Repeat::Safe lets the reset and cut attempts be retried, so each case gets a retry reason
    // rather than an Unknown verdict.
    CallRecord call{.repeat = Repeat::Safe, .attempts = {c.last}, .waited = c.waited};
    EXPECT_EQ(Classify(call, policy, 1s).reason, c.reason);
  }
}

// In these cases Written follows whether some attempt was written, and Unanswered whether some
// written attempt lacked a whole answer. A later answer does not clear Unanswered ('reset then
// answered'). An empty record has an empty request id and a null Last().
TEST(CallRecord, TellsWrittenFromUnanswered) {
  struct Case {
    const char* name;
    std::vector<Attempt> attempts;
    bool written, unanswered;
    std::string requestID;
  } cases[] = {
      {"nothing yet", {}, false, false, ""},
      {"refused", {notSent()}, false, false, "r"},
      {"answered 503", {answered(503)}, true, false, "r"},
      {"reset", {noAnswer()}, true, true, "r"},
      {"cut", {cut(201)}, true, true, "r"},
      {"stopped before writing", {stopped(false)}, false, false, "r"},
      {"stopped after writing", {stopped(true)}, true, true, "r"},
      {"reset then answered", {noAnswer(), answered(409)}, true, true, "r"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the attempts are set; Written, Unanswered and RequestID need neither repeat nor waited.
    CallRecord call{.attempts = c.attempts};
    EXPECT_EQ(call.Written(), c.written);
    EXPECT_EQ(call.Unanswered(), c.unanswered);
    EXPECT_EQ(call.RequestID(), c.requestID);
    EXPECT_EQ(call.Last() == nullptr, c.attempts.empty());
  }
}

}  // namespace
}  // namespace tamrix::api
