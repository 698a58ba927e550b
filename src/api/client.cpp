#include "api/client.hpp"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <mutex>

#include "api/url.hpp"
#include "util/random.hpp"
#include "util/strings.hpp"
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

errs::Result<DoResult> Client::doRequest(std::stop_token stop, std::string_view method,
                                         const std::string& url, const BodyBuilder& body,
                                         std::string_view bearerToken,
                                         std::initializer_list<std::string_view> secrets) const {
  TraceAttempt trace;
  if (tracer_) {
    trace.attempts = maxRetries_ + 1;
    trace.stop = stop;
    for (std::string_view s : secrets) trace.secrets.emplace_back(s);
    if (!bearerToken.empty()) trace.secrets.emplace_back(bearerToken);
  }
  for (int attempt = 0;; ++attempt) {
    std::string rid = newRequestID();
    Body b;
    if (body) {
      auto built = body();
      if (!built) {
        if (built.error().record()) return errs::fail(built.error());
        return errs::fail(errs::NetworkErrorf("build body: {}", built.error().text()));
      }
      b = std::move(*built);
    }
    auto parsed = ParseURL(url);
    if (!parsed) return errs::fail(errs::NetworkErrorf("build request: {}", parsed.error().text()));

    HttpRequest req{std::string(method), url, requestHeaders(rid, b.contentType, bearerToken),
                    std::move(b.data)};
    // A CR, LF or NUL in a value would end the header line early and start another: never sent.
    for (const auto& [name, value] : req.headers) {
      if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
        return errs::fail(
            errs::New(errs::CatInternal, "INTERNAL_ERROR",
                      fmt::format("build request: the {} header holds a line break or NUL; nothing was "
                                  "sent",
                                  name)));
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
    std::string retryReason;
    if (!resp) {
      if (stop.stop_requested()) {
        traceEnded("canceled", std::nullopt, "");
        return errs::fail(errs::error::canceled());
      }
      if (last) {
        traceEnded(resp.error().text(), std::nullopt, "");
        return errs::fail(errs::NetworkErrorf("{} {}: {}", method, parsed->Redacted(),
                                              RedactQuery(resp.error().text(), url)));
      }
      retryReason = "no answer";
    } else if (resp->bodyTooLarge) {
      traceEnded(resp->readError.text(), std::nullopt, "");
      // Sending again would only fetch the same flood.
      return errs::fail(errs::WithHint(
          errs::ServerErrorf("{} {} -> {}: {} (rid={})", method, parsed->path, resp->status,
                             resp->readError.text(), rid),
          "the gateway's answers are small JSON documents; check the base URL and the gateway"));
    } else if (resp->readError) {
      // Once the gateway has accepted a POST or PATCH, sending it again would repeat the operation
      // (a second document, a used verification token): report the cut answer instead.
      if (resp->status >= 200 && resp->status <= 299 && method != "GET") {
        traceEnded(resp->readError.text(), std::nullopt, "");
        return errs::fail(errs::WithHint(
            errs::ServerErrorf(
                "{} {} -> {}: the gateway accepted the request, but its answer was cut short: {} "
                "(rid={})",
                method, parsed->path, resp->status, RedactQuery(resp->readError.text(), url), rid),
            "the operation has most likely taken effect: check its result before running it again"));
      }
      if (last) {
        traceEnded(resp->readError.text(), std::nullopt, "");
        return errs::fail(
            errs::NetworkErrorf("read response body: {}", RedactQuery(resp->readError.text(), url)));
      }
      retryReason = "the answer was cut short";
    } else if (resp->status < 500 || last) {
      traceEnded("", std::nullopt, "");
      // Tracing a large answer takes a while; a stop request meanwhile ends a refused call here (an
      // accepted one goes on, so that its result is reported).
      if (stop.stop_requested() && (resp->status < 200 || resp->status > 299)) {
        return errs::fail(errs::error::canceled());
      }
      return DoResult{std::move(*resp), std::move(rid)};
    } else {
      retryReason = fmt::format("the gateway answered {}", resp->status);
    }
    const auto wait = backoff(attempt);
    traceEnded(resp ? resp->readError.text() : resp.error().text(), wait, std::move(retryReason));
    sleep(stop, wait);
  }
}

}  // namespace tamrix::api
