// The libcurl transport, driven through the multi interface so that a stop request wakes the
// transfer loop at once (curl_multi_wakeup) instead of waiting for a socket timeout.
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <mutex>
#include <optional>
#include <vector>

#include "api/curl_lib.hpp"
#include "api/http.hpp"
#include "api/url.hpp"
#include "util/fs.hpp"
#include "util/strings.hpp"

namespace tamrix::api {

std::string HttpResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (util::EqualFold(k, name)) return v;
  }
  return "";
}

std::string CanonicalHeaderKey(std::string_view name) {
  static constexpr std::string_view kTokenPunct = "!#$%&'*+-.^_`|~";
  for (char c : name) {
    bool token = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 kTokenPunct.find(c) != std::string_view::npos;
    if (!token) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

std::string_view CertificateHint(std::string_view why) {
  // OpenSSL's words through libcurl: "no alternative certificate subject name matches target host
  // name", "certificate subject name 'x' does not match target host name 'y'".
  const std::string lower = util::ToLower(why);
  if (lower.find("target host name") != std::string::npos ||
      lower.find("does not match") != std::string::npos) {
    return kHostMismatchHint;
  }
  return kUntrustedCertificateHint;
}

std::optional<std::string> CAFileProblem(const std::string& path) {
  if (path.empty()) return std::nullopt;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errno == ENOENT ? "does not exist" : "cannot be read";
  if (!S_ISREG(st.st_mode)) return "is not a regular file";
  std::ifstream in(path, std::ios::binary);
  if (!in) return "cannot be read";
  // A trust store holds PEM certificates; a bundle is read until the first one shows.
  std::string head(std::size_t{1} << 20, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<std::size_t>(in.gcount()));
  if (head.find("-----BEGIN CERTIFICATE-----") == std::string::npos &&
      head.find("-----BEGIN TRUSTED CERTIFICATE-----") == std::string::npos) {
    return "holds no PEM certificate";
  }
  return std::nullopt;
}

namespace {

using detail::CurlLib;

// One multi handle with its easy handle. The multi handle owns the connection cache, so keeping
// the pair alive between requests keeps connections (and TLS sessions) open for reuse.
struct Handles {
  const CurlLib* lib = nullptr;
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  Handles(const Handles&) = delete;
  Handles& operator=(const Handles&) = delete;
  explicit Handles(const CurlLib* l) : lib(l), multi(l->multi_init()), easy(l->easy_init()) {}
  ~Handles() {
    if (easy) lib->easy_cleanup(easy);
    if (multi) lib->multi_cleanup(multi);
  }
};

// What the callbacks collect during one transfer.
struct Transfer {
  HttpResponse resp;
  bool headersDone = false;     // the blank line after a final (non-1xx) status line arrived
  std::size_t headerBytes = 0;  // header lines received, informational answers included
};

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (size * n > kMaxResponseBody - t->resp.body.size()) {
    t->resp.bodyTooLarge = true;
    return 0;  // ends the transfer with CURLE_WRITE_ERROR
  }
  t->resp.body.append(data, size * n);
  return size * n;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  t->headerBytes += line.size();
  if (t->headerBytes > kMaxResponseHeaders) {
    t->resp.headersTooLarge = true;
    return 0;  // ends the transfer with CURLE_WRITE_ERROR
  }
  if (util::StartsWith(line, "HTTP/")) {
    // A new status line (after an informational answer): start over.
    t->resp.headers.clear();
    t->headersDone = false;
    t->resp.status = 0;
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      int code = 0;
      for (std::size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
        code = code * 10 + (line[i] - '0');
      }
      t->resp.status = code;
    }
    return size * n;
  }
  std::string_view trimmed = util::TrimSpace(line);
  if (trimmed.empty()) {
    if (t->resp.status >= 200) t->headersDone = true;
    return size * n;
  }
  auto colon = trimmed.find(':');
  if (colon != std::string_view::npos) {
    t->resp.headers.emplace_back(std::string(util::TrimSpace(trimmed.substr(0, colon))),
                                 std::string(util::TrimSpace(trimmed.substr(colon + 1))));
  }
  return size * n;
}

// The curl header list (freed on scope exit).
struct Slist {
  const CurlLib* lib;
  curl_slist* list = nullptr;
  ~Slist() {
    if (list) lib->slist_free_all(list);
  }
  void add(const std::string& line) { list = lib->slist_append(list, line.c_str()); }
};

class CurlHttpClient final : public HttpClient {
 public:
  CurlHttpClient(std::chrono::nanoseconds timeout, bool insecure)
      : timeout_(timeout),
        insecure_(insecure),
        caFile_(util::Getenv("SSL_CERT_FILE")),
        caDir_(util::Getenv("SSL_CERT_DIR")) {}

  HttpExchange Send(const HttpRequest& req, std::stop_token stop) override {
    if (stop.stop_requested()) return {errs::fail(errs::error::canceled()), false};
    // Loaded on the first exchange, not when the client is made.
    auto lib = detail::LoadCurl();
    if (!lib) return {errs::fail(lib.error()), false};
    std::unique_ptr<Handles> h = acquire(*lib);
    if (!h->multi || !h->easy) return {errs::fail(errs::Errorf("cannot create a libcurl handle")), false};
    auto result = transfer(*lib, *h, req, stop);
    release(std::move(h));
    return result;
  }

 private:
  std::unique_ptr<Handles> acquire(const CurlLib* lib) {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        auto h = std::move(idle_.back());
        idle_.pop_back();
        return h;
      }
    }
    return std::make_unique<Handles>(lib);
  }

  void release(std::unique_ptr<Handles> h) {
    std::lock_guard lock(mu_);
    idle_.push_back(std::move(h));
  }

  void setOptions(const CurlLib* lib, CURL* e, const HttpRequest& req, Transfer& t, Slist& hdrs,
                  char* errbuf) const {
    auto set = [&](CURLoption opt, auto value) { lib->easy_setopt(e, opt, value); };
    set(CURLOPT_URL, req.url.c_str());
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_PROXY, "");  // never take a proxy from the environment
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    set(CURLOPT_SSL_VERIFYPEER, insecure_ ? 0L : 1L);
    set(CURLOPT_SSL_VERIFYHOST, insecure_ ? 0L : 2L);
    if (!caFile_.empty()) set(CURLOPT_CAINFO, caFile_.c_str());
    if (!caDir_.empty()) set(CURLOPT_CAPATH, caDir_.c_str());
    if (timeout_.count() > 0) {
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(timeout_).count();
      set(CURLOPT_TIMEOUT_MS, static_cast<long>(ms));
    }
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_ERRORBUFFER, errbuf);
    set(CURLOPT_WRITEFUNCTION, &onBody);
    set(CURLOPT_WRITEDATA, static_cast<void*>(&t));
    set(CURLOPT_HEADERFUNCTION, &onHeader);
    set(CURLOPT_HEADERDATA, static_cast<void*>(&t));

    bool hasContentType = false;
    for (const auto& [k, v] : req.headers) {
      hasContentType = hasContentType || util::EqualFold(k, "Content-Type");
      // "Name;" is curl's way to send a header with an empty value.
      std::string line = k;
      line += v.empty() ? ";" : ": ";
      line += v;
      hdrs.add(line);
    }
    hdrs.add("Expect:");
    if (!hasContentType) hdrs.add("Content-Type:");  // no form-urlencoded default
    set(CURLOPT_HTTPHEADER, hdrs.list);

    if (req.method == "GET" && req.body.empty()) {
      set(CURLOPT_HTTPGET, 1L);
      return;
    }
    set(CURLOPT_POST, 1L);
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    set(CURLOPT_POSTFIELDS, req.body.data());
    if (req.method != "POST") set(CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  HttpExchange transfer(const CurlLib* lib, Handles& h, const HttpRequest& req, std::stop_token stop) const {
    lib->easy_reset(h.easy);
    Transfer t;
    Slist hdrs{lib};
    char errbuf[CURL_ERROR_SIZE] = {0};
    setOptions(lib, h.easy, req, t, hdrs, errbuf);

    if (CURLMcode mc = lib->multi_add_handle(h.multi, h.easy); mc != CURLM_OK) {
      return {errs::fail(errs::Errorf("{}", lib->multi_strerror(mc))), false};
    }
    bool canceled = false;
    CURLMcode mc = CURLM_OK;
    {
      std::stop_callback wake(stop, [&h, lib] { lib->multi_wakeup(h.multi); });
      int running = 1;
      for (;;) {
        mc = lib->multi_perform(h.multi, &running);
        if (mc != CURLM_OK || running == 0) break;
        if (stop.stop_requested()) {
          canceled = true;
          break;
        }
        mc = lib->multi_poll(h.multi, nullptr, 0, 1000, nullptr);
        if (mc != CURLM_OK) break;
      }
    }
    CURLcode rc = CURLE_OK;
    int left = 0;
    while (CURLMsg* m = lib->multi_info_read(h.multi, &left)) {
      if (m->msg == CURLMSG_DONE && m->easy_handle == h.easy) rc = m->data.result;
    }
    lib->multi_remove_handle(h.multi, h.easy);

    // Whether any of the request may have left: curl got as far as sending it (the time until
    // then is recorded once the connection stands), or wrote some of it, or an answer came.
    curl_off_t pretransfer = 0;
    long requestSize = 0;
    lib->easy_getinfo(h.easy, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
    lib->easy_getinfo(h.easy, CURLINFO_REQUEST_SIZE, &requestSize);
    const bool written = pretransfer > 0 || requestSize > 0 || t.resp.status > 0;
    auto failure = [written](const errs::error& why) { return HttpExchange{errs::fail(why), written}; };

    if (canceled) return failure(errs::error::canceled());
    if (mc != CURLM_OK) return failure(errs::Errorf("{}", lib->multi_strerror(mc)));
    if (rc != CURLE_OK) {
      std::string why = errbuf[0] ? std::string(util::TrimSpace(errbuf)) : lib->easy_strerror(rc);
      why = RedactQuery(std::move(why), req.url);
      // libcurl refuses a single header line past its own limit as if memory ran out.
      if (!t.headersDone && (t.resp.headersTooLarge || rc == CURLE_OUT_OF_MEMORY)) {
        t.resp.headersTooLarge = true;
        why = fmt::format("the answer's header block is larger than {} KiB", kMaxResponseHeaders >> 10);
      } else if (t.resp.bodyTooLarge) {
        why = fmt::format("the answer is larger than {} MiB", kMaxResponseBody >> 20);
      }
      // Once a final status line is in, the gateway has answered: what follows is a cut answer.
      if (t.resp.status >= 200 || t.resp.headersTooLarge || t.resp.bodyTooLarge) {
        t.resp.headersComplete = t.headersDone;
        t.resp.readError = errs::error::plain(why);
        return {std::move(t.resp), true};
      }
      return failure(describeFailure(rc, why));
    }
    long code = 0;
    lib->easy_getinfo(h.easy, CURLINFO_RESPONSE_CODE, &code);
    t.resp.status = static_cast<int>(code);
    // libcurl ends a transfer without an error when the connection closes inside the header
    // block: the answer is cut all the same.
    if (!t.headersDone && t.resp.status >= 200) {
      t.resp.headersComplete = false;
      t.resp.readError = errs::error::plain("the connection closed before the answer's header block ended");
    }
    return {std::move(t.resp), true};
  }

  // A failed transfer with advice that fits it: a certificate that does not verify, a trust store
  // that cannot be used.
  errs::error describeFailure(CURLcode rc, const std::string& why) const {
    if (rc == CURLE_SSL_CACERT_BADFILE || (rc == CURLE_PEER_FAILED_VERIFICATION && !caFile_.empty())) {
      if (auto problem = CAFileProblem(caFile_)) {
        return errs::WithHint(errs::NetworkErrorf("{}", why),
                              fmt::format("SSL_CERT_FILE names {}, which {}: point it at the gateway's "
                                          "certificate authority in PEM form, or unset it",
                                          util::Quote(caFile_), *problem));
      }
    }
    if (rc == CURLE_PEER_FAILED_VERIFICATION) {
      return errs::WithHint(errs::NetworkErrorf("{}", why), std::string(CertificateHint(why)));
    }
    return errs::error::plain(why);
  }

  std::chrono::nanoseconds timeout_;
  bool insecure_;
  std::string caFile_;
  std::string caDir_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Handles>> idle_;
};

}  // namespace

std::shared_ptr<HttpClient> NewCurlHttpClient(std::chrono::nanoseconds timeout, bool insecure) {
  return std::make_shared<CurlHttpClient>(timeout, insecure);
}

}  // namespace tamrix::api
