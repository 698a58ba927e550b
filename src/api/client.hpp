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
#include "api/pause.hpp"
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
  // The password of the base URL's "user:password@", which an echoing answer must not show.
  std::string urlPassword{};
};

// The advice when the gateway may have carried out an operation whose answer was lost.
inline constexpr std::string_view kCheckFirstHint =
    "the operation has most likely taken effect: check its result before running it again";

// Receives the notices of the request loop (a wait the gateway asked for), one line each.
using NoticeFn = std::function<void(std::string_view line)>;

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
  // headers. Transport failures, answers cut short and 5xx and 429 answers are retried after
  // backoff(attempt), or after what the answer's Retry-After asks (429 and 503; at most the
  // client's cap, with a notice). Any answer of the last attempt (and any other answer) is
  // returned with its request id. Never retried: a POST or PATCH whose 2xx status line arrived,
  // whatever broke after it (SERVER_ERROR with advice to check the result first), and an answer
  // past kMaxResponseHeaders or kMaxResponseBody. A stop request ends the loop with
  // errs::error::canceled() itself while no attempt may have reached the gateway, and otherwise
  // with an error saying that it was interrupted before the gateway answered and then
  // `mayHaveHappened` (what may have happened and what to do; empty: a general wording), the
  // cancellation as its cause. The tracer, when there is one, hears of every attempt; `secrets`
  // (and the bearer token) are kept out of what it shows.
  errs::Result<DoResult> doRequest(std::stop_token stop, std::string_view method, const std::string& url,
                                   const BodyBuilder& body, std::string_view bearerToken,
                                   std::initializer_list<std::string_view> secrets = {},
                                   std::string_view mayHaveHappened = {}) const;

  // This client with `tracer` (may be null: no tracing) hearing of every attempt.
  Client WithTracer(std::shared_ptr<Tracer> tracer) const;
  // This client with `notice` (may be null: none) told of every wait the gateway asked for.
  Client WithNotice(NoticeFn notice) const;
  // This client with `cap` as the longest one Retry-After wait lasts (kRetryAfterCapSingle until
  // set) and `pause` (may be null) shared with other clients: with one, every attempt first waits
  // for it, and a wait the gateway asks for is set on it, so every sharer pauses.
  Client WithRetryAfter(std::chrono::nanoseconds cap, std::shared_ptr<SharedPause> pause = nullptr) const;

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
  NoticeFn notice_;
  std::chrono::nanoseconds retryAfterCap_ = kRetryAfterCapSingle;
  std::shared_ptr<SharedPause> pause_;
};

// readJSONOrServerError for an answer of the request loop; the error of a 429 or 503 answer that
// says when to come back (Retry-After) has a hint saying when.
errs::error readAnswer(std::string_view method, std::string_view path, const DoResult& res,
                       const JSONTarget& target = nullptr);
template <typename T>
errs::error readAnswer(std::string_view method, std::string_view path, const DoResult& res, T* target) {
  return readAnswer(method, path, res, [target](std::string_view b) { return target->UnmarshalJSON(b); });
}

// Whether a failed call's request may have reached the gateway (it was written, or it is not known
// that it was not): false only when the request surely never left (connection refused, name
// resolution or TLS handshake failure before sending, a check before sending, a stop before
// sending). True for no error (the call went through).
bool RequestMayHaveArrived(const errs::error& err);

// Checks the base URL (not empty; "https://" or "http://", exact case; "http://" only with
// `insecure`) and builds a client. Without `httpClient` the libcurl transport is used with
// `timeout` per attempt (zero = none). Negative `retries` count as 0.
errs::Result<Client> NewClient(std::string_view baseURL, std::chrono::nanoseconds timeout, int retries,
                               bool insecure, std::shared_ptr<HttpClient> httpClient = nullptr,
                               ExtraHeaders extraHeaders = nullptr);

}  // namespace tamrix::api
