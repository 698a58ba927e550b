// Tracing of the HTTP exchange: the request loop tells a Tracer about every attempt, and the
// TraceWriter turns what it hears into lines on an error stream, in text or as JSON objects, with
// every secret taken out (credentials in headers, secret-named query parameters and JSON members,
// the passwords and tokens of the call wherever they appear) and attachments summarised.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "api/attempt.hpp"
#include "api/http.hpp"
#include "api/redact.hpp"
#include "util/io.hpp"
#include "util/timeutil.hpp"

namespace tamrix::api {

// How much of the exchange a trace shows; each level adds to the one before.
enum class TraceLevel {
  Off = 0,
  Attempts = 1,  // one line per attempt: method, URL, status, request id, duration, retry
  Headers = 2,   // the request and response headers
  Bodies = 3,    // the request and response bodies
};

// The level for a -v count: 0 or less is Off, 3 or more is Bodies.
TraceLevel TraceLevelFor(int verbosity);

// One attempt of the request loop. Before it is sent `response` is null and the outcome fields
// are empty; afterwards either `response` is set (an answer arrived, perhaps with a body that
// broke off: `error`) or `error` says why none did.
struct TraceAttempt {
  const HttpRequest* request = nullptr;
  const HttpResponse* response = nullptr;
  // The record of the attempt once it has ended (null before): what the fields below are made from.
  const Attempt* outcome = nullptr;
  std::string requestID;
  int attempt = 1;   // counts from 1
  int attempts = 1;  // the most there can be
  std::chrono::nanoseconds duration{0};
  std::string error;  // the transport failure or the body read failure
  // Set when another attempt follows: the wait before it and why.
  std::optional<std::chrono::nanoseconds> retryIn;
  std::string reason;
  // Values that must never be shown wherever they turn up: the call's password or token.
  std::vector<std::string> secrets;
  // The call's stop request: a body that is being taken apart when it comes is not shown.
  std::stop_token stop;
};

// Hears about the attempts of the request loop, on the thread that runs it.
class Tracer {
 public:
  virtual ~Tracer() = default;
  // The attempt is about to be sent.
  virtual void Sending(const TraceAttempt& a) = 0;
  // The attempt has ended, with an answer or without one.
  virtual void Ended(const TraceAttempt& a) = 0;
};

// How trace lines are written.
enum class TraceFormat { Text, JSON };

// The most of one body a trace shows; the rest is counted, not shown.
inline constexpr std::size_t kMaxTracedBody = std::size_t{64} << 10;

// What a trace shows in place of a body whose rewriting a stop request cut short.
inline constexpr std::string_view kStoppedBody = "(not shown: the command was stopped)";

// Whether a JSON member, query parameter or header of this name holds a secret: its name, letter
// case, "-" and "_" aside, contains password, passwd, secret, token, apikey, credential or
// authorization, or it is a cookie header.
bool IsSecretName(std::string_view name);

// The URL as a trace shows it: no "user:password@" or fragment, and the value of every query
// parameter with a secret name (or holding one of `secrets`) replaced by [REDACTED].
std::string TraceURL(std::string_view url, const std::vector<std::string>& secrets);

// Headers as a trace shows them: Authorization and Proxy-Authorization keep their scheme word
// ("Bearer [REDACTED]"), Cookie, Set-Cookie and every other secret-named header become
// [REDACTED]; values are searched for `secrets` and have control characters escaped.
HeaderList TraceHeaders(const HeaderList& headers, const std::vector<std::string>& secrets);

// A body as a trace shows it, on one line: JSON with the values of secret-named members replaced
// (at any depth) and the white space between tokens taken out, otherwise as sent (repeated member
// names and escapes included); a multipart form as its fields, secret-named ones replaced, and its
// files as name, content type and size; any other text with invalid UTF-8 replaced. `secrets` are
// replaced everywhere (ScrubSecrets). More than kMaxTracedBody bytes are cut at a character
// boundary and followed by "… (N bytes more)". Empty for an empty body. The time grows with the
// body's length; when `stop` is requested before the body is done, kStoppedBody.
std::string TraceBody(std::string_view body, std::string_view contentType,
                      const std::vector<std::string>& secrets, const std::stop_token& stop = {});

// A Tracer that writes lines to `w` (the error stream), one write per attempt so lines from
// other writers never cut into them.
//
// Text: "* METHOD URL -> STATUS (DURATION, attempt N/M, request id RID)", with "; retrying in
// WAIT: REASON" when another attempt follows, or "-> failed: ERROR" when no answer came. From
// Headers on, the request is shown before it is sent ("> METHOD URL ...", "> Name: value") and
// the response headers after the attempt line ("< Name: value"); from Bodies on, "> body (TYPE,
// N bytes): ..." and "< body ...".
//
// Every line passes util::EscapeControls (text) or util::EscapeJSONControls (JSON), so nothing the
// gateway sent reaches the terminal as a control.
//
// JSON: one object per line with time, level, event ("http.request", "http.response",
// "http.error"), method, url, attempt, attempts, requestId and, after the attempt, status,
// durationMs, error, retryIn and reason; headers as an object and body as text at the higher
// levels.
class TraceWriter final : public Tracer {
 public:
  TraceWriter(
      util::Writer& w, TraceLevel level, TraceFormat format,
      std::function<util::Time()> now = [] { return util::Time::Now(); });
  void Sending(const TraceAttempt& a) override;
  void Ended(const TraceAttempt& a) override;

 private:
  void emit(const std::string& lines);

  util::Writer& w_;
  TraceLevel level_;
  TraceFormat format_;
  std::function<util::Time()> now_;
  std::mutex mu_;
};

}  // namespace tamrix::api
