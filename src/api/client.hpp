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

#include "api/attempt.hpp"
#include "api/clock.hpp"
#include "api/documents.hpp"
#include "api/http.hpp"
#include "api/identity.hpp"
#include "api/pause.hpp"
#include "api/rate.hpp"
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
  // Why the loop gave up on an answer the gateway asked to wait after (a 429 past the time this
  // command waits); empty otherwise.
  std::string gaveUp{};
};

// What the caller says about one call of the request loop.
struct CallSpec {
  // Whether sending the request twice could do its work twice (see Repeat).
  Repeat repeat = Repeat::Safe;
  // Values that must never be shown in a trace (a password, a token).
  std::vector<std::string> secrets{};
  // What may have happened when the call ends without knowing (what to check, what to do);
  // empty: a general wording.
  std::string mayHaveHappened{};
  // Filled with the record of the call, whatever its result; may be null.
  CallRecord* record = nullptr;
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

  // The four operations. Each fills `record` (when given) with what happened to its attempts,
  // whatever the result.

  // Signs a sys-admin in (sent again after any failure: a second session does no harm).
  errs::Result<LoginResponse> Login(std::stop_token stop, std::string_view username,
                                    std::string_view password, CallRecord* record = nullptr) const;
  // Registers a partner company (public call, one-way).
  errs::Result<void> RegisterPartner(std::stop_token stop, const RegisterPartnerRequest& req,
                                     CallRecord* record = nullptr) const;
  // Confirms a partner's e-mail with its single-use token (public call, one-way).
  errs::Result<void> VerifyPartnerEmail(std::stop_token stop, std::string_view token,
                                        CallRecord* record = nullptr) const;
  // Creates a verification document (protected call, multipart form, one-way).
  errs::Result<VerificationDocumentDto> CreateVerificationDocument(
      std::stop_token stop, std::string_view bearerToken, const CreateVerificationDocumentRequest& req,
      CallRecord* record = nullptr) const;

  // The base URL with an endpoint path joined on; CONFIG_ERROR "invalid base URL %q: %v" when the
  // base URL does not parse.
  errs::Result<std::string> joinURL(std::string_view path) const;

  // The request loop. Each attempt has a fresh request id and the fixed headers; what follows it
  // is decided by Classify from the call's record (see attempt.hpp): transport failures, cut
  // answers, 5xx and 429 are retried within `retries` after backoff(attempt), except that a
  // one-way request once written is sent again only after a 5xx or 429; a 429 (and a 503 with
  // Retry-After) is waited for as the gateway asks, shared through the pause, without using up a
  // retry, for at most the client's wait budget in all. Any answer the loop ends on is returned
  // with its request id. A call that ends unknown (written, no whole answer) is a SERVER_ERROR
  // with the caller's `mayHaveHappened` as advice (a cut 2xx answer: advice to check the result
  // first). A stop request ends the loop with errs::error::canceled() itself while nothing was
  // written, and otherwise with an error saying that it was interrupted before the gateway
  // answered and then `mayHaveHappened`, the cancellation as its cause. The tracer, when there is
  // one, hears of every attempt; `secrets` (and the bearer token) are kept out of what it shows.
  errs::Result<DoResult> doRequest(std::stop_token stop, std::string_view method, const std::string& url,
                                   const BodyBuilder& body, std::string_view bearerToken,
                                   const CallSpec& spec = {}) const;

  // This client with `tracer` (may be null: no tracing) hearing of every attempt.
  Client WithTracer(std::shared_ptr<Tracer> tracer) const;
  // This client with `notice` (may be null: none) told of every wait the gateway asked for.
  Client WithNotice(NoticeFn notice) const;
  // This client with `budget` as the most one call waits on the gateway's word, all waits
  // together (kRetryAfterCapSingle until set), and `pause` (may be null) shared with other
  // clients: with one, every attempt first waits for it, and a wait the gateway asks for is set on
  // it, so every sharer pauses.
  Client WithRetryAfter(std::chrono::nanoseconds budget, std::shared_ptr<SharedPause> pause = nullptr) const;
  // This client waiting on `clock` (the real one until set).
  Client WithClock(std::shared_ptr<const Clock> clock) const;
  // This client sending at `rate` (may be null: as fast as it can), shared with other clients:
  // every attempt first takes its turn there, and every answer tells it whether the gateway asked
  // for less.
  Client WithRate(std::shared_ptr<AdaptiveRate> rate) const;
  // This client ending its waits between attempts (backoff, the gateway's waits, the shared pause,
  // the rate) also when `stop` is requested, as when the stop of the call itself is: a batch's
  // first stop sends nothing new, while the requests already on the wire finish.
  Client WithWaitStop(std::stop_token stop) const;

  // A body builder that writes `value` as compact JSON with content type "application/json".
  static BodyBuilder jsonBody(nlohmann::ordered_json value);
  // A fresh version-4 UUID from the cryptographic random source.
  static std::string newRequestID();
  // 100 ms * 2^attempt, with +-20 % jitter.
  static std::chrono::nanoseconds backoff(int attempt);

  // The User-Agent value: "tamrix/<version> (<commit>; <date>)".
  const std::string& userAgent() const { return userAgent_; }
  int maxRetries() const { return maxRetries_; }

 private:
  friend errs::Result<Client> NewClient(std::string_view, std::chrono::nanoseconds, int, bool,
                                        std::shared_ptr<HttpClient>, ExtraHeaders);
  Client() = default;
  struct Call;
  HeaderList requestHeaders(const std::string& requestID, const std::string& contentType,
                            std::string_view bearerToken) const;
  errs::Result<HttpRequest> buildAttempt(Call& call, const std::string& requestID) const;
  Attempt sendAttempt(Call& call, const HttpRequest& req, const std::string& requestID) const;
  void traceEnded(Call& call, const Decision& d) const;
  bool waitBeforeRetry(Call& call, const Decision& d) const;
  bool waitTurn(Call& call) const;
  void tellRate(const Call& call) const;
  errs::Result<DoResult> finish(Call& call, const Decision& d) const;

  std::string baseURL_;
  std::shared_ptr<HttpClient> httpClient_;
  int maxRetries_ = 0;
  std::string userAgent_;
  ExtraHeaders extraHeaders_;
  std::shared_ptr<Tracer> tracer_;
  NoticeFn notice_;
  std::chrono::nanoseconds retryAfterCap_ = kRetryAfterCapSingle;
  std::shared_ptr<SharedPause> pause_;
  std::shared_ptr<const Clock> clock_ = RealClock();
  std::shared_ptr<AdaptiveRate> rate_;
  std::stop_token waitStop_;
};

// readJSONOrServerError for an answer of the request loop; the error of a 429 or 503 answer that
// says when to come back (Retry-After) has a hint saying when.
errs::error readAnswer(std::string_view method, std::string_view path, const DoResult& res,
                       const JSONTarget& target = nullptr);
template <typename T>
errs::error readAnswer(std::string_view method, std::string_view path, const DoResult& res, T* target) {
  return readAnswer(method, path, res, [target](std::string_view b) { return target->UnmarshalJSON(b); });
}

// Checks the base URL (not empty; "https://" or "http://", exact case; "http://" only with
// `insecure`) and builds a client. Without `httpClient` the libcurl transport is used with
// `timeout` per attempt (zero = none). Negative `retries` count as 0.
errs::Result<Client> NewClient(std::string_view baseURL, std::chrono::nanoseconds timeout, int retries,
                               bool insecure, std::shared_ptr<HttpClient> httpClient = nullptr,
                               ExtraHeaders extraHeaders = nullptr);

}  // namespace tamrix::api
