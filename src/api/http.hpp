// The HTTP exchange underneath the gateway client: one request in, one whole response out.
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errs/errs.hpp"

namespace tamrix::api {

// Header lines in the order they are sent or were received.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// A complete request body and its content type (may be empty).
struct Body {
  std::string data;
  std::string contentType;
};

// One request, fully built in memory.
struct HttpRequest {
  std::string method;
  std::string url;
  HeaderList headers;
  std::string body;
};

// The most an answer body may hold. The gateway's answers are small JSON documents; a body that
// goes on past this ends the transfer, so memory stays bounded whatever the peer sends.
inline constexpr std::size_t kMaxResponseBody = std::size_t{4} << 20;
// The most an answer's header block may hold, status line included.
inline constexpr std::size_t kMaxResponseHeaders = std::size_t{256} << 10;

// A response whose final (non-1xx) status line arrived. `readError` is set when the rest could not
// be read completely: the header block or the body broke off (connection closed or reset, timeout
// while reading: `headersComplete` tells which), or the answer went past kMaxResponseBody
// (`bodyTooLarge`) or kMaxResponseHeaders (`headersTooLarge`, then `status` may be 0); `headers`
// and `body` then hold what came.
struct HttpResponse {
  int status = 0;
  HeaderList headers;
  std::string body;
  errs::error readError;
  bool bodyTooLarge = false;
  bool headersComplete = true;
  bool headersTooLarge = false;

  // The first value of a header, names compared ignoring case; empty when absent.
  std::string Header(std::string_view name) const;
};

// Sends requests. A failure before a response arrived is an error whose text describes the
// transport problem without repeating the URL's query; a cancelled exchange fails at once (with
// errs::error::canceled() in its chain). A failure that happened before any of the request left
// this machine (no connection, no TLS session, cancelled before sending) is marked by Unsent; any
// other failure may have followed a request that the gateway received.
class HttpClient {
 public:
  virtual ~HttpClient() = default;
  virtual errs::Result<HttpResponse> Send(const HttpRequest& req, std::stop_token stop) = 0;
};

// The advice on a gateway certificate that does not verify.
inline constexpr std::string_view kUntrustedCertificateHint =
    "trust the gateway's certificate authority with SSL_CERT_FILE=/path/to/ca.pem; --insecure is for testing "
    "only";

// `why` marked as a failure that happened before any of the request left this machine: the same
// record (a network error with `why`'s text when `why` is not one), with a mark as its cause
// (which holds the cancellation when `why` did).
errs::error Unsent(const errs::error& why);
// Whether `err` carries that mark.
bool IsUnsent(const errs::error& err);

// The libcurl transport: no proxy, HTTP/2 offered on TLS, TLS 1.2 minimum, certificate checks
// off exactly when `insecure`, one limit per exchange (`timeout`, zero = none), redirects not
// followed, connections kept open for reuse. SSL_CERT_FILE / SSL_CERT_DIR, when set, name the
// trust store. libcurl is loaded on the first exchange; when it cannot be, that exchange fails.
std::shared_ptr<HttpClient> NewCurlHttpClient(std::chrono::nanoseconds timeout, bool insecure);

// Canonical header-name capitalisation ("x-request-id" -> "X-Request-Id"); names holding
// characters outside the token set are returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

}  // namespace tamrix::api
