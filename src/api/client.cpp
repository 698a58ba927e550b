#include "api/client.hpp"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <mutex>

#include "api/url.hpp"
#include "util/random.hpp"
#include "util/strings.hpp"
#include "util/timeutil.hpp"
#include "version/version.hpp"

namespace tamrix::api {

errs::Result<Client> NewClient(std::string_view baseURL, std::chrono::nanoseconds timeout, int retries,
                               bool insecure, std::shared_ptr<HttpClient> httpClient,
                               ExtraHeaders extraHeaders) {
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
  c.httpClient_ = httpClient ? std::move(httpClient) : NewCurlHttpClient(timeout, insecure);
  version::Values v = version::Current();
  c.userAgent_ = fmt::format("tamrix/{} ({}; {})", v.version, v.commit, v.date);
  c.baseURL_ = std::string(util::TrimRight(baseURL, "/"));
  c.maxRetries_ = std::max(retries, 0);
  c.extraHeaders_ = std::move(extraHeaders);
  return c;
}

errs::Result<std::string> Client::joinURL(std::string_view path) const {
  auto base = ParseURL(baseURL_);
  if (!base) {
    return errs::fail(
        errs::ConfigErrorf("invalid base URL {}: {}", util::Quote(baseURL_), base.error().text()));
  }
  return JoinPath(std::move(*base), path).String();
}

BodyBuilder Client::jsonBody(nlohmann::ordered_json value) {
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
  double base = std::ldexp(100'000'000.0, attempt);
  double u = static_cast<double>(util::FastRandomU64() >> 11) * 0x1p-53;
  double factor = 1.0 + (u * 0.4 - 0.2);
  return std::chrono::nanoseconds(static_cast<int64_t>(base * factor));
}

void Client::sleep(std::stop_token stop, std::chrono::nanoseconds d) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait_for(lock, stop, d, [] { return false; });
}

HeaderList Client::requestHeaders(const std::string& requestID, const std::string& contentType,
                                  std::string_view bearerToken) const {
  HeaderList h;
  // A later setting replaces an earlier one of the same name, whatever its letter case.
  auto set = [&h](std::string_view name, std::string value) {
    std::erase_if(h, [name](const auto& kv) { return util::EqualFold(kv.first, name); });
    h.emplace_back(CanonicalHeaderKey(name), std::move(value));
  };
  set("User-Agent", userAgent_);
  set("X-Request-Id", requestID);
  set("Accept", "application/json");
  if (!contentType.empty()) set("Content-Type", contentType);
  if (!bearerToken.empty()) set("Authorization", "Bearer " + std::string(bearerToken));
  if (extraHeaders_) {
    for (const auto& [k, v] : *extraHeaders_) set(k, v);
  }
  return h;
}

Client Client::WithTracer(std::shared_ptr<Tracer> tracer) const {
  Client c = *this;
  c.tracer_ = std::move(tracer);
  return c;
}

Client Client::WithNotice(NoticeFn notice) const {
  Client c = *this;
  c.notice_ = std::move(notice);
  return c;
}

Client Client::WithRetryAfter(std::chrono::nanoseconds cap, std::shared_ptr<SharedPause> pause) const {
  Client c = *this;
  c.retryAfterCap_ = std::max(cap, std::chrono::nanoseconds(0));
  c.pause_ = std::move(pause);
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
  if (colon == std::string_view::npos) return {percentDecode(userinfo), ""};
  return {percentDecode(userinfo.substr(0, colon)), percentDecode(userinfo.substr(colon + 1))};
}

// The wait a 429 or 503 answer asks for through Retry-After; nothing for other answers.
std::optional<std::chrono::nanoseconds> askedWait(const HttpResponse& resp) {
  if (resp.status != 429 && resp.status != 503) return std::nullopt;
  const std::string value = resp.Header("Retry-After");
  if (value.empty()) return std::nullopt;
  return ParseRetryAfter(value, std::chrono::system_clock::now());
}

// A duration for people: "30s", "1m30s", "2h0m0s"; under a second in milliseconds.
std::string forPeople(std::chrono::nanoseconds d) {
  if (d < std::chrono::seconds(1))
    return util::FormatDuration(std::chrono::ceil<std::chrono::milliseconds>(d));
  return util::FormatDuration(std::chrono::ceil<std::chrono::seconds>(d));
}

}  // namespace

errs::error readAnswer(std::string_view method, std::string_view path, const DoResult& res,
                       const JSONTarget& target) {
  errs::error e =
      readJSONOrServerError(method, path, res.response.status, res.response.body, res.requestID, target);
  if (!res.urlPassword.empty()) e = RedactSecrets(e, {res.urlPassword});
  const errs::Error* rec = e.record();
  if (rec == nullptr) return e;
  auto wait = askedWait(res.response);
  if (!wait) return e;
  const auto when = std::chrono::ceil<std::chrono::seconds>(std::chrono::system_clock::now() + *wait);
  const std::chrono::hh_mm_ss clock{when - std::chrono::floor<std::chrono::days>(when)};
  return errs::WithHint(
      e.recordPtr(),
      fmt::format("the gateway asked to wait {} before another request: try again after "
                  "{:02}:{:02}:{:02} UTC",
                  forPeople(*wait), clock.hours().count(), clock.minutes().count(), clock.seconds().count()));
}

bool RequestMayHaveArrived(const errs::error& err) {
  if (!err) return true;
  // Stopped, or failed, before anything was sent.
  if (err.isCanceledNode() || IsUnsent(err)) return false;
  const errs::Error* rec = errs::AsError(err);
  if (rec == nullptr) return true;        // nothing known about it
  if (rec->HTTPStatus != 0) return true;  // the gateway answered
  switch (rec->Cat) {
    // Found by a check before sending: a bad value, setting or stored secret, or no token.
    case errs::CatUsage:
    case errs::CatConfig:
    case errs::CatSecret:
    case errs::CatAuth:
      return false;
    default:
      return true;
  }
}

errs::Result<DoResult> Client::doRequest(std::stop_token stop, std::string_view method,
                                         const std::string& url, const BodyBuilder& body,
                                         std::string_view bearerToken,
                                         std::initializer_list<std::string_view> secrets,
                                         std::string_view mayHaveHappened) const {
  TraceAttempt trace;
  if (tracer_) {
    trace.attempts = maxRetries_ + 1;
    trace.stop = stop;
    for (std::string_view s : secrets) trace.secrets.emplace_back(s);
    if (!bearerToken.empty()) trace.secrets.emplace_back(bearerToken);
  }
  // Whether an earlier attempt may have reached the gateway without an answer.
  bool mayHaveArrived = false;
  // A stop request: with nothing possibly sent, the cancellation itself; otherwise what is known.
  auto interrupted = [&]() -> errs::error {
    if (!mayHaveArrived) return errs::error::canceled();
    return errs::error::plain(
        fmt::format("interrupted before the gateway answered: {}",
                    mayHaveHappened.empty()
                        ? "the request may have taken effect; check before running the command again"
                        : mayHaveHappened),
        errs::error::canceled());
  };
  // A failure before anything of this attempt was sent.
  auto unsent = [&](const errs::error& e) { return mayHaveArrived ? e : Unsent(e); };
  std::string urlPassword;
  for (int attempt = 0;; ++attempt) {
    if (pause_ && !pause_->Wait(stop)) return errs::fail(interrupted());
    if (stop.stop_requested()) return errs::fail(interrupted());
    std::string rid = newRequestID();
    Body b;
    if (body) {
      auto built = body();
      if (!built) {
        if (built.error().record()) return errs::fail(unsent(built.error()));
        return errs::fail(unsent(errs::NetworkErrorf("build body: {}", built.error().text())));
      }
      b = std::move(*built);
    }
    auto parsed = ParseURL(url);
    if (!parsed) {
      return errs::fail(unsent(errs::NetworkErrorf("build request: {}", parsed.error().text())));
    }

    HttpRequest req{std::string(method), url, requestHeaders(rid, b.contentType, bearerToken),
                    std::move(b.data)};
    // The credentials of a base URL's "user:password@" go out as libcurl would send them, but
    // written here, so that the trace lists the header (redacted) like any other.
    if (!parsed->userinfo.empty() && std::ranges::none_of(req.headers, [](const auto& h) {
          return util::EqualFold(h.first, "Authorization");
        })) {
      const auto [user, password] = userAndPassword(parsed->userinfo);
      std::string credentials = user;
      credentials += ':';
      credentials += password;
      req.headers.emplace_back("Authorization", "Basic " + base64(credentials));
      if (tracer_ && attempt == 0 && !password.empty()) trace.secrets.push_back(password);
      urlPassword = password;
    }
    // A CR, LF or NUL in a value would end the header line early and start another: never sent.
    for (const auto& [name, value] : req.headers) {
      if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
        return errs::fail(unsent(
            errs::New(errs::CatInternal, "INTERNAL_ERROR",
                      fmt::format("build request: the {} header holds a line break or NUL; nothing was "
                                  "sent",
                                  name))));
      }
    }
    if (tracer_) {
      trace.request = &req;
      trace.response = nullptr;
      trace.requestID = rid;
      trace.attempt = attempt + 1;
      trace.duration = {};
      trace.error.clear();
      trace.retryIn.reset();
      trace.reason.clear();
      tracer_->Sending(trace);
    }
    const auto started = std::chrono::steady_clock::now();
    auto resp = httpClient_->Send(req, stop);
    bool last = attempt >= maxRetries_;
    // What the tracer hears once the outcome of the attempt is known; `retry` when another follows.
    auto traceEnded = [&](std::string_view error, std::optional<std::chrono::nanoseconds> retryIn,
                          std::string reason) {
      if (!tracer_) return;
      trace.response = resp ? &*resp : nullptr;
      trace.duration = std::chrono::steady_clock::now() - started;
      trace.error = RedactQuery(std::string(error), url);
      trace.retryIn = retryIn;
      trace.reason = std::move(reason);
      tracer_->Ended(trace);
    };
    // Once the gateway has accepted a POST or PATCH, sending it again would repeat the operation
    // (a second document, a used verification token): whatever broke after the status line, the
    // cut answer is reported instead.
    auto acceptedButCut = [&]() -> errs::error {
      traceEnded(resp->readError.text(), std::nullopt, "");
      return errs::WithHint(
          errs::ServerErrorf(
              "{} {} -> {}: the gateway accepted the request, but its answer was cut short: {} (rid={})",
              method, parsed->path, resp->status, RedactQuery(resp->readError.text(), url), rid),
          std::string(kCheckFirstHint));
    };
    const bool accepted = resp && resp->status >= 200 && resp->status <= 299 && method != "GET";
    std::string retryReason;
    std::optional<std::chrono::nanoseconds> asked;
    if (!resp) {
      if (!IsUnsent(resp.error())) mayHaveArrived = true;
      if (stop.stop_requested() || errs::IsCanceled(resp.error())) {
        traceEnded("interrupted", std::nullopt, "");
        return errs::fail(interrupted());
      }
      if (last) {
        traceEnded(resp.error().text(), std::nullopt, "");
        errs::ErrorPtr e = errs::NetworkErrorf("{} {}: {}", method, parsed->Redacted(),
                                               RedactQuery(resp.error().text(), url));
        if (const errs::Error* why = errs::AsError(resp.error()); why && !why->Hint.empty()) {
          e = errs::WithHint(e, why->Hint);
        }
        return errs::fail(unsent(e));
      }
      retryReason = "no answer";
    } else if (accepted && resp->readError) {
      return errs::fail(acceptedButCut());
    } else if (resp->bodyTooLarge || resp->headersTooLarge) {
      traceEnded(resp->readError.text(), std::nullopt, "");
      // Sending again would only fetch the same flood.
      const std::string status = resp->status > 0 ? fmt::format(" -> {}", resp->status) : "";
      return errs::fail(errs::WithHint(
          errs::ServerErrorf("{} {}{}: {} (rid={})", method, parsed->path, status, resp->readError.text(),
                             rid),
          "the gateway's answers are small JSON documents; check the base URL and the gateway"));
    } else if (resp->readError) {
      if (last) {
        traceEnded(resp->readError.text(), std::nullopt, "");
        return errs::fail(
            errs::NetworkErrorf("read the answer: {}", RedactQuery(resp->readError.text(), url)));
      }
      retryReason = "the answer was cut short";
    } else if ((resp->status < 500 && resp->status != 429) || last) {
      traceEnded("", std::nullopt, "");
      // Tracing a large answer takes a while; a stop request meanwhile ends a refused call here (an
      // accepted one goes on, so that its result is reported).
      if (stop.stop_requested() && (resp->status < 200 || resp->status > 299)) {
        return errs::fail(errs::error::canceled());
      }
      return DoResult{std::move(*resp), std::move(rid), std::move(urlPassword)};
    } else {
      retryReason = fmt::format("the gateway answered {}", resp->status);
      asked = askedWait(*resp);
    }
    auto wait = backoff(attempt);
    if (asked) {
      wait = std::min(*asked, retryAfterCap_);
      retryReason += fmt::format(" and asked to wait {}", forPeople(*asked));
      if (notice_ && wait > std::chrono::nanoseconds(0)) {
        notice_(fmt::format(
            "notice: the gateway answered {} and asked to wait {}; {} before attempt {} of {}\n",
            resp->status, forPeople(*asked),
            wait < *asked ? fmt::format("waiting {}, the longest this command waits,", forPeople(wait))
                          : std::string("waiting"),
            attempt + 2, maxRetries_ + 1));
      }
      if (pause_) pause_->PauseUntil(std::chrono::steady_clock::now() + wait);
    }
    traceEnded(resp ? resp->readError.text() : resp.error().text(), wait, std::move(retryReason));
    if (pause_ && asked) continue;  // the shared pause holds the next attempt back
    sleep(stop, wait);
  }
}

}  // namespace tamrix::api
