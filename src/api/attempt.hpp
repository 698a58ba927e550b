// The record of one gateway call: what happened to each attempt of it (request id, whether the
// request was written to the connection, the status line if one came, how it ended), and the one
// function that decides from it whether the call is done, goes on after a wait, failed, or ended
// unknown. The request loop acts on that decision; traces and the batch read the same record and
// decide nothing of their own.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamrix::api {

// What the caller says about its request: whether sending it a second time could do its work twice.
enum class Repeat {
  // Sending it again is harmless (a sign-in opens one more session): retried after any failure.
  Safe,
  // A create, a registration, an e-mail verification: once written, it is sent again only after an
  // answer that says it was not taken (5xx, 429); after a close, a reset, a timeout or a cut status
  // line the call ends unknown.
  OneWay,
};

// How one attempt ended.
enum class AttemptEnd {
  NotSent,    // failed before any of the request left this machine: a refused connection, a failed
              // name lookup or TLS handshake, a request that could not be built
  NoAnswer,   // written, then the connection closed, was reset or timed out before a status line
  CutAnswer,  // a final status line came, then the header block or the body broke off
  TooLarge,   // the answer went past the size a gateway answer may have
  Answered,   // a whole answer came
  Stopped,    // a stop request ended it before a whole answer came (`written` says whether it had left)
};

// One attempt of a call.
struct Attempt {
  std::string requestID;  // the X-Request-Id it was sent with
  bool written = false;   // whether any of the request left this machine
  int status = 0;         // the final status line's code; 0 when none came
  AttemptEnd end = AttemptEnd::NotSent;
  // Why it did not end with a whole answer (the transport's words, the URL's query taken out).
  std::string error{};
  // What a 429 or 503 answer asked for through Retry-After (at most a day).
  std::optional<std::chrono::nanoseconds> retryAfter{};

  // A 429, or a 503 with Retry-After: the gateway asks to come back later. Waiting for it is
  // bounded by time, not by the number of retries.
  bool RateLimited() const { return status == 429 || (status == 503 && retryAfter.has_value()); }
};

// Every attempt of one call, in order, and the time it spent waiting for the gateway.
struct CallRecord {
  Repeat repeat = Repeat::Safe;
  std::vector<Attempt> attempts;
  // The time waited on the gateway's word (429, or 503 with Retry-After), all attempts together.
  std::chrono::nanoseconds waited{0};

  // The last attempt; null before the first.
  const Attempt* Last() const { return attempts.empty() ? nullptr : &attempts.back(); }
  // The request id of the last attempt; empty before the first.
  std::string RequestID() const { return attempts.empty() ? std::string() : attempts.back().requestID; }
  // Whether any attempt was written to the connection.
  bool Written() const;
  // Whether an attempt was written and no whole answer came back for it (closed, reset, timed out,
  // cut short, stopped): the gateway may have taken that request without saying so.
  bool Unanswered() const;
};

// What the call does next.
enum class Verdict {
  Done,     // a whole 2xx answer: the call succeeded
  Retry,    // another attempt follows after `wait`
  Failed,   // the call ends, and the gateway did not take the request: refused it (an answer that
            // is not 2xx), or it was never written, or it is safe to send again
  Unknown,  // the call ends, and the gateway may have taken the request: check before sending it again
};

// The decision about a call after its last attempt.
struct Decision {
  Verdict verdict = Verdict::Failed;
  // Retry: why ("no answer", "the gateway answered 503"); Failed and Unknown: what ended the call,
  // when it was not the answer itself (empty when the answer speaks for itself).
  std::string reason;
  // Retry: how long to wait before the next attempt.
  std::chrono::nanoseconds wait{0};
  // Retry: the wait is the gateway's (429, 503 with Retry-After): shared with every client that
  // shares the pause, and not counted against the retries.
  bool gatewayWait = false;
};

// The limits of one call.
struct RetryPolicy {
  int retries = 0;  // attempts after the first that end without the gateway asking to wait
  // The most the call waits on the gateway's word (429, 503 with Retry-After), all waits together.
  std::chrono::nanoseconds waitBudget{0};
};

// Decides what follows the last attempt of `call`. `backoff` is the wait before a retry the
// gateway did not time (and before a 429 without Retry-After); a wait the gateway timed is at
// least the backoff up to a second. Pure: the same record gives the same decision.
Decision Classify(const CallRecord& call, const RetryPolicy& policy, std::chrono::nanoseconds backoff);

// A duration for people: "30s", "1m30s", "2h0m0s"; under a second in milliseconds.
std::string ForPeople(std::chrono::nanoseconds d);

}  // namespace tamrix::api
