/*
 * Implements the gateway client's request loop. NewClient checks the base URL and builds a Client,
 * and each With* method returns a copy with one setting changed. doRequest keeps per-call state in
 * a Call and repeats the same steps for every attempt: waitTurn (rate and shared pause),
 * buildAttempt (body, headers, Basic credentials from the URL), sendAttempt (the transport, then
 * describe into an Attempt), tellRate, Classify, traceEnded. It then either stops in finish or
 * sleeps in waitBeforeRetry and starts over. The Call's destructor copies the record to the caller
 * whatever the outcome, and readAnswer later turns an answer into an error, with a hint for a
 * requested wait.
 */
#include "api/client.hpp"

#include <algorithm>
#include <cmath>

#include "api/url.hpp"
#include "util/random.hpp"
#include "util/strings.hpp"
#include "util/timeutil.hpp"
#include "version/version.hpp"

namespace tamrix::api {

errs::Result<Client> NewClient(std::string_view baseURL, std::chrono::nanoseconds timeout, int retries,
                               bool insecure, std::shared_ptr<HttpClient> httpClient,
                               ExtraHeaders extraHeaders) {
  // The checks run in this order: an empty URL, then a missing or unknown scheme, then plain http
  // without --insecure. A URL failing several checks reports only the first.
  if (baseURL.empty()) return errs::fail(errs::ConfigErrorf("api.NewClient: empty BaseURL"));
  bool https = util::StartsWith(baseURL, "https://");
  if (!https && !util::StartsWith(baseURL, "http://")) {
    return errs::fail(
        errs::ConfigErrorf("api.NewClient: BaseURL must include scheme: {}", util::Quote(baseURL)));
  }
  if (!https && !insecure) {
    return errs::fail(
        errs::ConfigErrorf("plain http:// BaseURL requires --insecure (refusing to send credentials over an "
                           "unencrypted channel)"));
  }
  Client c;
  // `timeout` and `insecure` reach only the default libcurl transport; an injected httpClient
  // ignores both.
  c.httpClient_ = httpClient ? std::move(httpClient) : NewCurlHttpClient(timeout, insecure);
  version::Values v = version::Current();
  c.userAgent_ = fmt::format("tamrix/{} ({}; {})", v.version, v.commit, v.date);
  c.baseURL_ = std::string(util::TrimRight(baseURL, "/"));
  // A negative count becomes 0, so every call still makes at least one attempt (maxRetries_ + 1 in
  // all).
  c.maxRetries_ = std::max(retries, 0);
  c.extraHeaders_ = std::move(extraHeaders);
  return c;
}

errs::Result<std::string> Client::joinURL(std::string_view path) const {
  // The base URL is parsed again on each call; a value that does not parse becomes a config error
  // rather than a request.
  auto base = ParseURL(baseURL_);
  if (!base) {
    return errs::fail(
        errs::ConfigErrorf("invalid base URL {}: {}", util::Quote(baseURL_), base.error().text()));
  }
  return JoinPath(std::move(*base), path).String();
}

BodyBuilder Client::jsonBody(nlohmann::ordered_json value) {
  // The value is moved into the builder and dumped on every call, so each retry sends a freshly
  // built copy of the same JSON.
  return [value = std::move(value)]() -> errs::Result<Body> {
    try {
      return Body{value.dump(), "application/json"};
    } catch (const nlohmann::json::exception&) {
      // Only text that is not UTF-8 fails to encode; say which input to fix.
      return errs::fail(errs::UsageErrorf("request body: a value is not valid UTF-8 text"));
    }
  };
}

std::string Client::newRequestID() {
  return util::NewUUIDv4();
}

std::chrono::nanoseconds Client::backoff(int attempt) {
  // Beyond 36 doublings the delay would not fit in 64 bits; such attempts are centuries away.
  attempt = std::clamp(attempt, 0, 36);
  // 100 ms doubled `attempt` times: attempt 0 gives 100 ms and attempt 3 gives 800 ms, before
  // jitter. 2^36 * 1e8 ns is about 6.9e18 and still fits in int64; 2^37 would not.
  double base = std::ldexp(100'000'000.0, attempt);
  // The top 53 bits of a random 64-bit value, scaled into [0, 1); the factor below is then in
  // [0.8, 1.2), so attempt 3 waits between 640 and 960 ms.
  double u = static_cast<double>(util::FastRandomU64() >> 11) * 0x1p-53;
  double factor = 1.0 + (u * 0.4 - 0.2);
  return std::chrono::nanoseconds(static_cast<int64_t>(base * factor));
}

HeaderList Client::requestHeaders(const std::string& requestID, const std::string& contentType,
                                  std::string_view bearerToken) const {
  HeaderList h;
  // A later setting replaces an earlier one of the same name, whatever its letter case.
  auto set = [&h](std::string_view name, std::string value) {
    // Any earlier entry matching the name in any letter case is removed before the canonical form
    // is appended, so each header name appears once.
    std::erase_if(h, [name](const auto& kv) { return util::EqualFold(kv.first, name); });
    h.emplace_back(CanonicalHeaderKey(name), std::move(value));
  };
  set("User-Agent", userAgent_);
  set("X-Request-Id", requestID);
  set("Accept", "application/json");
  if (!contentType.empty()) set("Content-Type", contentType);
  if (!bearerToken.empty()) set("Authorization", "Bearer " + std::string(bearerToken));
  // Extra headers are set last, so they override any fixed header, including User-Agent,
  // Content-Type and Authorization.
  if (extraHeaders_) {
    for (const auto& [k, v] : *extraHeaders_) set(k, v);
  }
  return h;
}

Client Client::WithTracer(std::shared_ptr<Tracer> tracer) const {
  // Each With* method copies the client; the copies share the transport, tracer, pause and rate
  // through their shared pointers.
  Client c = *this;
  c.tracer_ = std::move(tracer);
  return c;
}

Client Client::WithNotice(NoticeFn notice) const {
  Client c = *this;
  c.notice_ = std::move(notice);
  return c;
}

Client Client::WithRetryAfter(std::chrono::nanoseconds budget, std::shared_ptr<SharedPause> pause) const {
  Client c = *this;
  // A negative budget is stored as zero, which allows no gateway-requested waiting at all.
  c.retryAfterCap_ = std::max(budget, std::chrono::nanoseconds(0));
  c.pause_ = std::move(pause);
  return c;
}

Client Client::WithClock(std::shared_ptr<const Clock> clock) const {
  Client c = *this;
  // A null clock falls back to the real clock, so clock_ is never null for sendAttempt and the
  // waits.
  c.clock_ = clock ? std::move(clock) : RealClock();
  return c;
}

Client Client::WithRate(std::shared_ptr<AdaptiveRate> rate) const {
  Client c = *this;
  c.rate_ = std::move(rate);
  return c;
}

Client Client::WithWaitStop(std::stop_token stop) const {
  Client c = *this;
  c.waitStop_ = std::move(stop);
  return c;
}

namespace {

// "%41" -> "A"; an escape that is not one stays as written.
std::string percentDecode(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A '%' is decoded only when two hex digits follow it; "%4" at the end or "%zz" is copied as
    // written.
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string base64(std::string_view in) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Each group of up to 3 bytes fills 24 bits, zero-padded when short, and yields n+1 alphabet
  // characters plus '=' padding. Two bytes give three characters and one '='.
  for (std::size_t i = 0; i < in.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, in.size() - i);
    uint32_t v = 0;
    for (std::size_t k = 0; k < 3; ++k) {
      v = (v << 8) | (k < n ? static_cast<unsigned char>(in[i + k]) : 0U);
    }
    for (std::size_t k = 0; k < 4; ++k) {
      out += k <= n ? kAlphabet[(v >> (18 - 6 * k)) & 63U] : '=';
    }
  }
  return out;
}

// The user and password of "user:password" in a URL, percent-decoded, as libcurl reads them.
std::pair<std::string, std::string> userAndPassword(std::string_view userinfo) {
  const auto colon = userinfo.find(':');
  // Without a colon the whole userinfo is the user and the password is empty. Only the first colon
  // splits, so a password may itself contain ':'.
  if (colon == std::string_view::npos) return {percentDecode(userinfo), ""};
  return {percentDecode(userinfo.substr(0, colon)), percentDecode(userinfo.substr(colon + 1))};
}

// The wait a 429 or 503 answer asks for through Retry-After; nothing for other answers.
std::optional<std::chrono::nanoseconds> askedWait(const HttpResponse& resp,
                                                  std::chrono::system_clock::time_point now) {
  if (resp.status != 429 && resp.status != 503) return std::nullopt;
  const std::string value = resp.Header("Retry-After");
  if (value.empty()) return std::nullopt;
  return ParseRetryAfter(value, now);
}

}  // namespace

errs::error readAnswer(std::string_view method, std::string_view path, const DoResult& res,
                       const JSONTarget& target) {
  errs::error e =
      readJSONOrServerError(method, path, res.response.status, res.response.body, res.requestID, target);
  // The URL's password is removed from the error text before anything else looks at it.
  if (!res.urlPassword.empty()) e = RedactSecrets(e, {res.urlPassword});
  const errs::Error* rec = e.record();
  // Only an error carrying a record can take a hint; anything else goes back unchanged.
  if (rec == nullptr) return e;
  const auto now = std::chrono::system_clock::now();
  auto wait = askedWait(res.response, now);
  if (!wait) return e;
  // The time to come back is rounded up to a whole second. System_clock counts UTC, so the time
  // since midnight is a UTC time of day. Example: now 13:59:58.4 plus 30 s gives 14:00:28.4, shown
  // as 14:00:29.
  const auto when = std::chrono::ceil<std::chrono::seconds>(now + *wait);
  const std::chrono::hh_mm_ss clock{when - std::chrono::floor<std::chrono::days>(when)};
  // Retry-After is read up to a day: past that, the time of day would mislead.
  std::string hint =
      *wait >= std::chrono::hours(24)
          ? std::string("the gateway asked to wait a day or more before another request")
          : fmt::format(
                "the gateway asked to wait {} before another request: try again after "
                "{:02}:{:02}:{:02} UTC",
                ForPeople(*wait), clock.hours().count(), clock.minutes().count(), clock.seconds().count());
  // The loop's reason for giving up comes first, so the reader sees why it stopped before when to
  // retry.
  if (!res.gaveUp.empty()) hint = res.gaveUp + "; " + hint;
  return errs::WithHint(e.recordPtr(), std::move(hint));
}

// One call of the request loop while it runs.
struct Client::Call {
  std::stop_token stop;
  // Ends the waits between attempts: the call's stop or the client's wait stop, whichever comes.
  std::stop_source waitStop{};
  std::string_view method;
  // The reference members point into doRequest's arguments; a Call lives only inside that one
  // doRequest.
  const std::string& url;
  const BodyBuilder& body;
  std::string_view bearerToken;
  const CallSpec& spec;
  std::string path{};      // the URL's path, for error lines
  std::string redacted{};  // the URL as error lines show it
  std::string userinfo{};  // the URL's "user:password", still percent-encoded
  std::string urlPassword{};
  CallRecord record{};
  std::optional<HttpResponse> response{};  // the last attempt's answer
  errs::error failure{};                   // the last attempt's transport failure, when no answer came
  TraceAttempt trace{};
  std::chrono::steady_clock::time_point started{};

  // Hands the record to the caller whatever the result.
  ~Call() {
    // Runs on every return path of doRequest, including errors and stops, so the caller's record
    // is always filled.
    if (spec.record != nullptr) *spec.record = record;
  }
};

namespace {

// A stop request: with no request unanswered, the cancellation itself; otherwise what is known.
errs::error interrupted(const CallRecord& record, std::string_view mayHaveHappened) {
  // A stop request with nothing written is a plain cancellation. Once something may have reached
  // the gateway, the caller's advice or a general warning is added.
  if (!record.Unanswered()) return errs::error::canceled();
  return errs::error::plain(
      fmt::format("interrupted before the gateway answered: {}",
                  mayHaveHappened.empty()
                      ? "the request may have taken effect; check before running the command again"
                      : mayHaveHappened),
      errs::error::canceled());
}

// How an exchange ended, as the record keeps it.
Attempt describe(const HttpExchange& ex, const std::stop_token& stop, std::string requestID,
                 std::chrono::system_clock::time_point now, const std::string& url) {
  Attempt a{.requestID = std::move(requestID), .written = ex.written};
  // Without a response: Stopped when a stop was requested or the transport reports a cancellation,
  // NoAnswer when bytes were written, NotSent otherwise.
  if (!ex.response) {
    a.error = RedactQuery(ex.response.error().text(), url);
    const bool stopped = stop.stop_requested() || errs::IsCanceled(ex.response.error());
    a.end = stopped ? AttemptEnd::Stopped : ex.written ? AttemptEnd::NoAnswer : AttemptEnd::NotSent;
    return a;
  }
  const HttpResponse& r = *ex.response;
  a.status = r.status;
  a.retryAfter = askedWait(r, now);
  // An oversized answer counts as TooLarge even when reading it also failed; TooLarge takes
  // precedence over CutAnswer.
  if (r.bodyTooLarge || r.headersTooLarge) {
    a.end = AttemptEnd::TooLarge;
  } else if (r.readError) {
    a.end = AttemptEnd::CutAnswer;
  } else {
    a.end = AttemptEnd::Answered;
  }
  if (r.readError) a.error = RedactQuery(r.readError.text(), url);
  return a;
}

}  // namespace

errs::Result<HttpRequest> Client::buildAttempt(Call& call, const std::string& requestID) const {
  Body b;
  if (call.body) {
    // The body is built afresh for every attempt. A failure that has its own record passes
    // through; any other becomes a network error.
    auto built = call.body();
    if (!built) {
      if (built.error().record()) return errs::fail(built.error());
      return errs::fail(errs::NetworkErrorf("build body: {}", built.error().text()));
    }
    b = std::move(*built);
  }
  HttpRequest req{std::string(call.method), call.url,
                  requestHeaders(requestID, b.contentType, call.bearerToken), std::move(b.data)};
  // The credentials of a base URL's "user:password@" go out as libcurl would send them, but
  // written here, so that the trace lists the header (redacted) like any other.
  if (!call.userinfo.empty() && std::ranges::none_of(req.headers, [](const auto& h) {
        return util::EqualFold(h.first, "Authorization");
      })) {
    const auto [user, password] = userAndPassword(call.userinfo);
    req.headers.emplace_back("Authorization", "Basic " + base64(user + ":" + password));
    // Kept so that readAnswer and DoResult can hide this password in any echoed text.
    call.urlPassword = password;
  }
  // A CR, LF or NUL in a value would end the header line early and start another: never sent.
  for (const auto& [name, value] : req.headers) {
    // The string_view is given length 3 so that the NUL is part of the set; a plain literal would
    // stop at it. Extra headers are checked as well.
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return errs::fail(errs::New(
          errs::CatInternal, errs::Code::InternalError,
          fmt::format("build request: the {} header holds a line break or NUL; nothing was sent", name)));
    }
  }
  return req;
}

Attempt Client::sendAttempt(Call& call, const HttpRequest& req, const std::string& requestID) const {
  // The trace object is reused across attempts, so every per-attempt field is reset before
  // Sending. The attempt number is size()+1 because this attempt is not yet in the record.
  if (tracer_) {
    call.trace.request = &req;
    call.trace.response = nullptr;
    call.trace.outcome = nullptr;
    call.trace.requestID = requestID;
    call.trace.attempt = static_cast<int>(call.record.attempts.size()) + 1;
    call.trace.duration = {};
    call.trace.error.clear();
    call.trace.retryIn.reset();
    call.trace.reason.clear();
    tracer_->Sending(call.trace);
  }
  // `started` feeds both the traced duration and the rate's timing of this attempt.
  call.started = clock_->Now();
  HttpExchange ex = httpClient_->Send(req, call.stop);
  Attempt a = describe(ex, call.stop, requestID, clock_->WallNow(), call.url);
  // The transport error is kept so that finish can pass on its hint, such as a certificate
  // problem.
  call.failure = ex.response ? errs::error() : ex.response.error();
  call.response.reset();
  if (ex.response) call.response = std::move(*ex.response);
  return a;
}

void Client::traceEnded(Call& call, const Decision& d) const {
  if (!tracer_) return;
  // Last() is the attempt sendAttempt just added to the record.
  const Attempt& a = *call.record.Last();
  call.trace.outcome = &a;
  call.trace.response = call.response ? &*call.response : nullptr;
  call.trace.duration = clock_->Now() - call.started;
  call.trace.error = a.end == AttemptEnd::Stopped ? std::string("interrupted") : a.error;
  call.trace.retryIn.reset();
  call.trace.reason.clear();
  if (d.verdict != Verdict::Retry) {
    tracer_->Ended(call.trace);
    return;
  }
  call.trace.retryIn = d.wait;
  call.trace.reason = d.reason;
  // The reason notes whether the gateway's own wait was shortened to fit the budget.
  if (a.retryAfter) {
    call.trace.reason += *a.retryAfter > d.wait
                             ? " and asked for a longer wait than this command allows"
                             : fmt::format(" and asked to wait {}", ForPeople(*a.retryAfter));
  }
  tracer_->Ended(call.trace);
}

bool Client::waitBeforeRetry(Call& call, const Decision& d) const {
  const Attempt& a = *call.record.Last();
  const std::stop_token stop = call.waitStop.get_token();
  // Backoff waits sleep on the call's combined stop and do not count against the gateway wait
  // budget.
  if (!d.gatewayWait) return clock_->SleepUntil(stop, clock_->Now() + d.wait);
  // Only waits the gateway asked for are added to `waited`.
  call.record.waited += d.wait;
  if (notice_ && d.wait > std::chrono::nanoseconds(0)) {
    const bool shortened = a.retryAfter && *a.retryAfter > d.wait;
    notice_(fmt::format("notice: the gateway answered {} and {}; waiting {}before trying again\n", a.status,
                        shortened       ? "asked for a longer wait than this command allows"
                        : !a.retryAfter ? std::string("gave no time to wait")
                        : a.retryAfter->count() == 0
                            ? std::string("asked to try again at once")
                            : fmt::format("asked to wait {}", ForPeople(*a.retryAfter)),
                        shortened ? ForPeople(d.wait) + ", the longest it waits, " : ""));
  }
  // The shared pause holds every sharer back, this client's next attempt included.
  if (pause_) {
    // With a shared pause nothing sleeps here; the next waitTurn waits on the pause like every
    // other sharer.
    pause_->PauseUntil(clock_->Now() + d.wait);
    return true;
  }
  return clock_->SleepUntil(stop, clock_->Now() + d.wait);
}

bool Client::waitTurn(Call& call) const {
  const std::stop_token stop = call.waitStop.get_token();
  // With a rate, its Acquire also takes the pause into account. Without one, only the pause is
  // waited on, and a stop requested meanwhile still counts as interrupted.
  if (rate_) return rate_->Acquire(stop, pause_.get());
  return (!pause_ || pause_->Wait(stop)) && !stop.stop_requested();
}

void Client::tellRate(const Call& call) const {
  const Attempt& a = *call.record.Last();
  // Status 0 means no answer came, so the rate hears nothing from this attempt.
  if (!rate_ || a.status == 0) return;
  if (a.RateLimited()) {
    rate_->Throttled(call.started);
  } else {
    rate_->Answered(call.started);
  }
}

errs::Result<DoResult> Client::finish(Call& call, const Decision& d) const {
  const Attempt& a = *call.record.Last();
  const std::string& rid = a.requestID;
  // A stop is reported before anything else, even for a call whose verdict is Unknown.
  if (a.end == AttemptEnd::Stopped) return errs::fail(interrupted(call.record, call.spec.mayHaveHappened));
  if (d.verdict == Verdict::Unknown) {
    // A 2xx whose body was cut means the gateway did accept the request; only its answer is
    // missing.
    if (a.status >= 200 && a.status <= 299) {
      return errs::fail(errs::WithHint(
          errs::ServerErrorf(
              "{} {} -> {}: the gateway accepted the request, but its answer was cut short: {} (rid={})",
              call.method, call.path, a.status, a.error, rid),
          std::string(kCheckFirstHint)));
    }
    return errs::fail(errs::WithHint(
        errs::ServerErrorf("{} {}: the request reached the gateway, but no answer came back: {} (rid={})",
                           call.method, call.path, a.error, rid),
        call.spec.mayHaveHappened.empty() ? std::string(kCheckFirstHint) : call.spec.mayHaveHappened));
  }
  switch (a.end) {
    case AttemptEnd::NotSent:
    case AttemptEnd::NoAnswer:
    case AttemptEnd::Stopped: {
      errs::ErrorPtr e = errs::NetworkErrorf("{} {}: {}", call.method, call.redacted, a.error);
      // The transport's advice (a certificate that does not verify) goes along.
      if (const errs::Error* why = errs::AsError(call.failure); why && !why->Hint.empty()) {
        e = errs::WithHint(e, why->Hint);
      }
      return errs::fail(e);
    }
    case AttemptEnd::TooLarge: {
      // Sending again would only fetch the same flood.
      const std::string status = a.status > 0 ? fmt::format(" -> {}", a.status) : "";
      return errs::fail(errs::WithHint(
          errs::ServerErrorf("{} {}{}: {} (rid={})", call.method, call.path, status, a.error, rid),
          "the gateway's answers are small JSON documents; check the base URL and the gateway"));
    }
    case AttemptEnd::CutAnswer:
      return errs::fail(errs::NetworkErrorf("read the answer: {}", a.error));
    case AttemptEnd::Answered:
      break;
  }
  // Tracing a large answer takes a while; a stop request meanwhile ends a refused call here (an
  // accepted one goes on, so that its result is reported).
  if (call.stop.stop_requested() && d.verdict != Verdict::Done) return errs::fail(errs::error::canceled());
  // gaveUp is set only when the final answer is rate-limited, so readAnswer can say why the loop
  // stopped waiting.
  return DoResult{std::move(*call.response), rid, call.urlPassword,
                  a.RateLimited() ? d.reason : std::string()};
}

errs::Result<DoResult> Client::doRequest(std::stop_token stop, std::string_view method,
                                         const std::string& url, const BodyBuilder& body,
                                         std::string_view bearerToken, const CallSpec& spec) const {
  // Call is declared before the stop callbacks, so they are unregistered before the Call they
  // capture is destroyed.
  Call call{
      .stop = stop, .method = method, .url = url, .body = body, .bearerToken = bearerToken, .spec = spec};
  call.record.repeat = spec.repeat;
  // A stop already requested runs its callback at once here, so the first waitTurn already sees
  // the stop.
  const std::stop_callback onStop(stop, [&call] { call.waitStop.request_stop(); });
  const std::stop_callback onWaitStop(waitStop_, [&call] { call.waitStop.request_stop(); });
  auto parsed = ParseURL(url);
  if (!parsed) return errs::fail(errs::NetworkErrorf("build request: {}", parsed.error().text()));
  call.path = parsed->path;
  call.redacted = parsed->Redacted();
  call.userinfo = parsed->userinfo;
  if (tracer_) {
    // The tracer is told the most attempts this call can make: the retries plus the first.
    call.trace.attempts = maxRetries_ + 1;
    call.trace.stop = stop;
    call.trace.secrets.assign(spec.secrets.begin(), spec.secrets.end());
    if (!bearerToken.empty()) call.trace.secrets.emplace_back(bearerToken);
    const std::string password = userAndPassword(call.userinfo).second;
    if (!password.empty()) call.trace.secrets.push_back(password);
  }
  const RetryPolicy policy{.retries = maxRetries_, .waitBudget = retryAfterCap_};
  for (;;) {
    if (!waitTurn(call)) return errs::fail(interrupted(call.record, spec.mayHaveHappened));
    const std::string rid = newRequestID();
    auto req = buildAttempt(call, rid);
    if (!req) {
      // A request that fails to build still leaves an attempt with its id and error in the record,
      // even though nothing was sent.
      call.record.attempts.push_back({.requestID = rid, .error = req.error().text()});
      return errs::fail(req.error());
    }
    call.record.attempts.push_back(sendAttempt(call, *req, rid));
    tellRate(call);
    // The index is 0-based, so the first retry backs off about 100 ms.
    const int attempt = static_cast<int>(call.record.attempts.size()) - 1;
    const Decision d = Classify(call.record, policy, backoff(attempt));
    traceEnded(call, d);
    if (d.verdict != Verdict::Retry) return finish(call, d);
    // A false result means a stop came during the wait; the call ends as interrupted rather than
    // sending again.
    if (!waitBeforeRetry(call, d)) return errs::fail(interrupted(call.record, spec.mayHaveHappened));
  }
}

}  // namespace tamrix::api
