// A scripted stand-in for the HTTP transport, for unit tests of the request loop and the
// operations without a server. Wire behaviour is tested against the simulator.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "api/http.hpp"

namespace tamrix::api::testing {

class FakeHttp final : public HttpClient {
 public:
  // One scripted outcome: a response, or a transport failure with this text.
  struct Outcome {
    errs::Result<HttpResponse> result;
    bool written = true;  // whether any of the request left (false: refused connection, TLS failure)
  };

  static Outcome Status(int status, std::string body = "", HeaderList headers = {}) {
    return Outcome{HttpResponse{status, std::move(headers), std::move(body), {}}};
  }
  static Outcome Fail(std::string text) { return Outcome{errs::fail(errs::error::plain(std::move(text)))}; }
  // A transport failure before any of the request left (a refused connection, a TLS failure).
  static Outcome FailUnsent(std::string text) {
    return Outcome{errs::fail(errs::error::plain(std::move(text))), false};
  }
  static Outcome ReadFail(int status, std::string text) {
    return Outcome{HttpResponse{status, {}, "", errs::error::plain(std::move(text))}};
  }
  // An answer whose body went on past kMaxResponseBody, as the transport reports it.
  static Outcome TooLarge(int status) {
    return Outcome{HttpResponse{status, {}, "", errs::error::plain("the answer is larger than 4 MiB"), true}};
  }

  // Outcomes are used in order; the last one repeats.
  explicit FakeHttp(std::vector<Outcome> script) : script_(script.begin(), script.end()) {}

  HttpExchange Send(const HttpRequest& req, std::stop_token stop) override {
    std::lock_guard lock(mu_);
    requests.push_back(req);
    if (onSend) onSend(req);
    if (stop.stop_requested()) return {errs::fail(errs::error::canceled()), true};
    Outcome o = script_.front();
    if (script_.size() > 1) script_.pop_front();
    return {std::move(o.result), o.written};
  }

  std::vector<HttpRequest> requests;
  std::function<void(const HttpRequest&)> onSend;

 private:
  std::mutex mu_;
  std::deque<Outcome> script_;
};

// The value of a header in a request (first match ignoring case), or nullptr.
inline const std::string* FindHeader(const HttpRequest& req, std::string_view name) {
  for (const auto& [k, v] : req.headers) {
    if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        })) {
      return &v;
    }
  }
  return nullptr;
}

}  // namespace tamrix::api::testing
