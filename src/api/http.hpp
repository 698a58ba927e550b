// The HTTP exchange underneath the gateway client: one request in, one whole response out.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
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

// What one exchange gave: the answer, or why none came, and whether any of the request left this
// machine. `written` is false only when it surely did not (no connection, no TLS session, stopped
// before sending); any failure after that may have followed a request the gateway received.
struct HttpExchange {
  errs::Result<HttpResponse> response;
  bool written = false;
};

// Sends requests. A failure before a response arrived is an error whose text describes the
// transport problem without repeating the URL's query; a cancelled exchange fails at once (with
// errs::error::canceled() in its chain).
class HttpClient {
 public:
  virtual ~HttpClient() = default;
  virtual HttpExchange Send(const HttpRequest& req, std::stop_token stop) = 0;
};

// The advice on a gateway certificate that does not verify.
inline constexpr std::string_view kUntrustedCertificateHint =
    "trust the gateway's certificate authority with SSL_CERT_FILE=/path/to/ca.pem; --insecure is for testing "
    "only";

// The advice on a gateway certificate that is not made out to the host name of the base URL.
inline constexpr std::string_view kHostMismatchHint =
    "the gateway's certificate is not made out to the host name of the base URL: use the name the "
    "certificate "
    "names (not another name or an IP address); --insecure is for testing only";

// The advice for a certificate failure with these words of the TLS library.
std::string_view CertificateHint(std::string_view why);

// What makes the trust store file at `path` unusable ("does not exist", "cannot be read", "holds
// no PEM certificate"); nothing when it looks usable or `path` is empty.
std::optional<std::string> CAFileProblem(const std::string& path);

// The libcurl transport: no proxy, HTTP/2 offered on TLS, TLS 1.2 minimum, certificate checks
// off exactly when `insecure`, one limit per exchange (`timeout`, zero = none), redirects not
// followed, connections kept open for reuse. SSL_CERT_FILE / SSL_CERT_DIR, when set, name the
// trust store. libcurl is loaded on the first exchange; when it cannot be, that exchange fails.
std::shared_ptr<HttpClient> NewCurlHttpClient(std::chrono::nanoseconds timeout, bool insecure);

// Canonical header-name capitalisation ("x-request-id" -> "X-Request-Id"); names holding
// characters outside the token set are returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

}  // namespace tamrix::api
