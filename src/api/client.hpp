// The gateway client: construction, the request loop with retries and request identifiers, and
// the four gateway operations.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "api/documents.hpp"
#include "api/http.hpp"
#include "api/identity.hpp"
#include "api/server_error.hpp"
#include "api/trace.hpp"
#include "errs/errs.hpp"

namespace tamrix::api {

// Makes the body of one attempt; called once per attempt so a body can be sent again.
using BodyBuilder = std::function<errs::Result<Body>()>;

// What one call of the request loop gives back.
struct DoResult {
  HttpResponse response;
  std::string requestID;  // the identifier of the attempt that produced `response`
};

// Headers added to every request, shared read-only.
using ExtraHeaders = std::shared_ptr<const std::map<std::string, std::string>>;

// One gateway client per invocation. Immutable after NewClient; copies share the transport.
class Client {
 public:
  // The base URL without trailing "/".
  const std::string& BaseURL() const { return baseURL_; }

  // Signs a sys-admin in.
  errs::Result<LoginResponse> Login(std::stop_token stop, std::string_view username,
                                    std::string_view password) const;
  // Registers a partner company (public call).
  errs::Result<void> RegisterPartner(std::stop_token stop, const RegisterPartnerRequest& req) const;
  // Confirms a partner's e-mail with its single-use token (public call).
  errs::Result<void> VerifyPartnerEmail(std::stop_token stop, std::string_view token) const;
  // Creates a verification document (protected call, multipart form).
  errs::Result<VerificationDocumentDto> CreateVerificationDocument(
      std::stop_token stop, std::string_view bearerToken, const CreateVerificationDocumentRequest& req) const;

  // The base URL with an endpoint path joined on; CONFIG_ERROR "invalid base URL %q: %v" when the
  // base URL does not parse.
  errs::Result<std::string> joinURL(std::string_view path) const;

  // The request loop: at most retries+1 attempts, each with a fresh request id and the fixed
  // headers; transport failures, body read failures and 5xx answers are retried after
  // backoff(attempt). Any answer of the last attempt (and any answer below 500) is returned with
  // its request id; a stop request ends the loop with errs::error::canceled() itself. The tracer,
  // when there is one, hears of every attempt; `secrets` (and the bearer token) are kept out of
  // what it shows.
  errs::Result<DoResult> doRequest(std::stop_token stop, std::string_view method, const std::string& url,
                                   const BodyBuilder& body, std::string_view bearerToken,
                                   std::initializer_list<std::string_view> secrets = {}) const;

  // This client with `tracer` (may be null: no tracing) hearing of every attempt.
  Client WithTracer(std::shared_ptr<Tracer> tracer) const;

  // A body builder that writes `value` as compact JSON with content type "application/json".
  static BodyBuilder jsonBody(nlohmann::ordered_json value);
  // A fresh version-4 UUID from the cryptographic random source.
  static std::string newRequestID();
  // 100 ms * 2^attempt, with +-20 % jitter.
  static std::chrono::nanoseconds backoff(int attempt);
  // Waits `d`, or less when a stop is requested.
  static void sleep(std::stop_token stop, std::chrono::nanoseconds d);

  // The User-Agent value: "tamrix/<version> (<commit>; <date>)".
  const std::string& userAgent() const { return userAgent_; }
  int maxRetries() const { return maxRetries_; }

 private:
  friend errs::Result<Client> NewClient(std::string_view, std::chrono::nanoseconds, int, bool,
                                        std::shared_ptr<HttpClient>, ExtraHeaders);
  Client() = default;
  HeaderList requestHeaders(const std::string& requestID, const std::string& contentType,
                            std::string_view bearerToken) const;

  std::string baseURL_;
  std::shared_ptr<HttpClient> httpClient_;
  int maxRetries_ = 0;
  std::string userAgent_;
  ExtraHeaders extraHeaders_;
  std::shared_ptr<Tracer> tracer_;
};

// Checks the base URL (not empty; "https://" or "http://", exact case; "http://" only with
// `insecure`) and builds a client. Without `httpClient` the libcurl transport is used with
// `timeout` per attempt (zero = none). Negative `retries` count as 0.
errs::Result<Client> NewClient(std::string_view baseURL, std::chrono::nanoseconds timeout, int retries,
                               bool insecure, std::shared_ptr<HttpClient> httpClient = nullptr,
                               ExtraHeaders extraHeaders = nullptr);

}  // namespace tamrix::api
