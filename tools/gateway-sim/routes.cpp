#include "routes.hpp"

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "util/strings.hpp"

namespace tamrix::sim {

namespace {

// Headers renamed before httplib reads the body: with them httplib would parse a multipart body
// into parts (dropping the raw bytes the record and our own parser need) and compress answers
// on its own (hiding the framing the faults control). They are restored for the record.
constexpr std::string_view kHiddenPrefix = "X-Sim-Hidden-";
constexpr std::array<std::string_view, 2> kHiddenHeaders{"Content-Type", "Accept-Encoding"};
// Headers httplib adds to every request for its own use; not part of what the client sent.
constexpr std::array<std::string_view, 4> kLibraryHeaders{"REMOTE_ADDR", "REMOTE_PORT", "LOCAL_ADDR",
                                                          "LOCAL_PORT"};

// The "fault" of a request record that the rate limit refused.
constexpr std::string_view kRateLimited = "rate-limit";

// Marks a Content-Length that the simulator added itself.
constexpr std::string_view kAddedLength = "X-Sim-Added-Content-Length";

// A request with neither Content-Length nor Transfer-Encoding has an empty body (RFC 9112, 6.3);
// httplib would instead refuse a POST or PATCH so sent with a bare 400, or read it until the
// client closes. Called before httplib reads the body.
void AssumeEmptyBody(httplib::Request& req) {
  if (!req.has_header("Content-Length") && !req.has_header("Transfer-Encoding")) {
    req.headers.emplace("Content-Length", "0");
    req.headers.emplace(std::string(kAddedLength), "1");
  }
}

// Prepares a request to the API before httplib reads its body.
void PrepareRequest(httplib::Request& req) {
  for (auto name : kHiddenHeaders) {
    auto [first, last] = req.headers.equal_range(std::string(name));
    std::vector<std::pair<std::string, std::string>> moved(first, last);
    req.headers.erase(first, last);
    for (auto& [k, v] : moved) req.headers.emplace(std::string(kHiddenPrefix) + k, v);
  }
  AssumeEmptyBody(req);
}

HttpRequest FromLibrary(const httplib::Request& in) {
  HttpRequest req;
  req.method = in.method;
  req.path = in.path;
  if (auto q = in.target.find('?'); q != std::string::npos) req.query = in.target.substr(q + 1);
  const bool addedLength = in.has_header(std::string(kAddedLength));
  for (const auto& [k, v] : in.headers) {
    if (std::find(kLibraryHeaders.begin(), kLibraryHeaders.end(), k) != kLibraryHeaders.end()) continue;
    if (k == kAddedLength || (addedLength && util::EqualFold(k, "Content-Length"))) continue;
    std::string_view name = k;
    if (util::StartsWith(name, kHiddenPrefix)) name.remove_prefix(kHiddenPrefix.size());
    req.headers.emplace_back(std::string(name), v);
  }
  req.body = in.body;
  return req;
}

// Copies status and headers of an answer into httplib's response and returns the content type
// to use: a Content-Type among the headers wins over the answer's own.
std::string SendHead(const HttpResponse& r, httplib::Response& out) {
  out.status = r.status;
  std::string contentType = r.contentType;
  for (const auto& [k, v] : r.headers) {
    if (util::EqualFold(k, "Content-Type")) {
      contentType = v;
    } else if (!util::EqualFold(k, "Content-Length")) {
      out.set_header(k, v);
    }
  }
  return contentType;
}

void Send(const HttpResponse& r, httplib::Response& out) {
  std::string contentType = SendHead(r, out);
  if (!r.body.empty() || !contentType.empty()) out.set_content(r.body, contentType);
}

// The socket of the connection that carried `req`, found by its two port numbers (httplib does
// not hand the socket to handlers); -1 when not found.
int ConnectionSocket(const httplib::Request& req) {
  struct DirClose {
    void operator()(DIR* d) const { closedir(d); }
  };
  std::unique_ptr<DIR, DirClose> dir(opendir("/proc/self/fd"));
  if (!dir) return -1;
  while (const dirent* e = readdir(dir.get())) {
    int fd = std::atoi(e->d_name);
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    sockaddr_in local{}, peer{};
    socklen_t ll = sizeof local, pl = sizeof peer;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0 || local.sin_family != AF_INET)
      continue;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0) continue;
    if (ntohs(local.sin_port) == req.local_port && ntohs(peer.sin_port) == req.remote_port) return fd;
  }
  return -1;
}

// Ends the connection without a byte of answer: httplib's later attempt to write fails and it
// closes the socket.
void CloseWithoutAnswer(const httplib::Request& req, httplib::Response& res) {
  int fd = ConnectionSocket(req);
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  res.status = 500;  // only seen if the socket was not found
  res.set_header("Connection", "close");
}

// Announces a Content-Length of `declaredLength` (beyond the body), sends the body, then makes
// httplib abort the connection by failing the content provider.
void SendTruncated(const HttpResponse& r, std::size_t declaredLength, httplib::Response& out) {
  std::string contentType = SendHead(r, out);
  auto body = std::make_shared<const std::string>(r.body);
  out.set_content_provider(declaredLength, contentType,
                           [body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                             if (offset == 0 && !body->empty()) sink.write(body->data(), body->size());
                             return false;
                           });
}

// Sends the body of `r` as chunks, then 64 KiB chunks of "a" until the client goes away (a
// write fails) or the server stops (httplib checks between chunks). Every chunk comes from the
// same static block, so a stream of any length costs no memory.
void SendEndless(const HttpResponse& r, httplib::Response& out) {
  static const std::string filler(64 * 1024, 'a');
  std::string contentType = SendHead(r, out);
  auto start = std::make_shared<const std::string>(r.body);
  out.set_chunked_content_provider(contentType, [start](std::size_t offset, httplib::DataSink& sink) {
    if (offset == 0 && !start->empty() && !sink.write(start->data(), start->size())) return false;
    return sink.write(filler.data(), filler.size());
  });
}

// Sends `r` with its true Content-Length, but the body one byte at a time, `every` apart; a
// shut-down ends the waits (and httplib then stops writing).
void SendDrip(const HttpResponse& r, StopSignal& stop, std::chrono::milliseconds every,
              httplib::Response& out) {
  if (r.body.empty()) return Send(r, out);
  std::string contentType = SendHead(r, out);
  auto body = std::make_shared<const std::string>(r.body);
  out.set_content_provider(body->size(), contentType,
                           [body, &stop, every](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                             if (offset > 0) stop.WaitFor(every);
                             return sink.write(body->data() + offset, 1);
                           });
}

void SendJSON(httplib::Response& res, int status, const nlohmann::ordered_json& j) {
  res.status = status;
  res.set_content(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                  "application/json; charset=utf-8");
}

}  // namespace

void StopSignal::Stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
}

void StopSignal::WaitFor(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, d, [&] { return stopped_; });
}

std::shared_ptr<const int> ConfigureServer(httplib::Server& svr, bool keepAlive) {
  // The options are set on the listening socket when it is made (the first socket seen here).
  auto listening = std::make_shared<int>(-1);
  svr.set_socket_options([listening](socket_t sock) {
    httplib::default_socket_options(sock);
    if (*listening == -1) *listening = sock;
  });
  svr.new_task_queue = [] { return new httplib::ThreadPool(32); };
  svr.set_keep_alive_timeout(2);
  // httplib writes an answer's head and body in two writes (two TLS records over HTTPS). With
  // Nagle's algorithm the body then waits until the client acknowledges the head, and a client
  // delays that acknowledgement (40 ms on Linux): every answer on a kept-alive connection came
  // that much late. A closed connection flushed it at once, which is why only --keep-alive showed it.
  svr.set_tcp_nodelay(true);
  if (!keepAlive) svr.set_keep_alive_max_count(1);
  return listening;
}

void ListenWithFullBacklog(int listening) {
  if (listening >= 0) (void)::listen(listening, SOMAXCONN);
}

void InstallAPIRoutes(httplib::Server& svr, Gateway& gw, FaultQueue& faults, StopSignal& stop,
                      RateLimiter& limit) {
  svr.set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
    // httplib hands its own non-const request object to this hook before it reads the body.
    PrepareRequest(const_cast<httplib::Request&>(req));
    return httplib::Server::HandlerResponse::Unhandled;
  });
  auto handler = [&gw, &faults, &stop, &limit](const httplib::Request& in, httplib::Response& out) {
    HttpRequest req = FromLibrary(in);
    // Past the limit nothing else happens: no fault is used up, the gateway does not see it.
    if (auto retryAfter = limit.Admit()) {
      gw.Record(req, kRateLimited);
      return Send(limit.Refusal(*retryAfter), out);
    }
    auto fault = faults.Take(Gateway::EndpointOf(req.path));
    gw.Record(req, fault ? ModeName(fault->mode) : std::string_view());
    if (fault) {
      switch (fault->mode) {
        case FaultMode::Delay:
          stop.WaitFor(std::chrono::milliseconds(fault->delayMs));
          break;  // then answer normally
        case FaultMode::Close:
          return CloseWithoutAnswer(in, out);
        case FaultMode::Truncate: {
          HttpResponse r = FaultResponse(*fault, req);
          return SendTruncated(r, r.body.size() + 1024, out);
        }
        case FaultMode::Endless:
          return SendEndless(FaultResponse(*fault, req), out);
        case FaultMode::Cut: {
          // The gateway carries the operation out; only its answer breaks off.
          CutAnswer cut = CutResponse(*fault, req, gw.Handle(req));
          return SendTruncated(cut.answer, cut.declaredLength, out);
        }
        case FaultMode::Drip:
          return SendDrip(gw.Handle(req), stop, std::chrono::milliseconds(fault->delayMs), out);
        default:
          return Send(FaultResponse(*fault, req), out);
      }
    }
    Send(gw.Handle(req), out);
  };
  const std::string all = ".*";
  svr.Get(all, handler).Post(all, handler).Put(all, handler).Patch(all, handler).Delete(all, handler);
  svr.Options(all, handler);
}

void InstallControlRoutes(httplib::Server& svr, Gateway& gw, FaultQueue& faults) {
  using Req = const httplib::Request&;
  using Res = httplib::Response&;
  // `curl -X POST URL` sends no body and no length: the actions that take none work so.
  svr.set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
    // httplib hands its own non-const request object to this hook before it reads the body.
    AssumeEmptyBody(const_cast<httplib::Request&>(req));
    return httplib::Server::HandlerResponse::Unhandled;
  });
  svr.Get("/_sim/requests", [&gw](Req, Res res) { SendJSON(res, 200, gw.Requests()); });
  svr.Delete("/_sim/requests", [&gw](Req, Res res) {
    gw.ClearRequests();
    res.status = 204;
  });
  svr.Get("/_sim/outbox", [&gw](Req, Res res) { SendJSON(res, 200, gw.Outbox()); });
  svr.Get("/_sim/documents", [&gw](Req, Res res) { SendJSON(res, 200, gw.Documents()); });
  svr.Get("/_sim/partners", [&gw](Req, Res res) { SendJSON(res, 200, gw.Partners()); });
  svr.Post("/_sim/faults", [&faults](Req req, Res res) {
    auto j = nlohmann::json::parse(req.body, nullptr, false);
    auto fault = j.is_discarded() ? errs::Result<Fault>(errs::fail(errs::Errorf("the body is not JSON")))
                                  : FaultFromJSON(j);
    if (!fault) return SendJSON(res, 400, {{"error", fault.error().text()}});
    faults.Add(std::move(*fault));
    res.status = 204;
  });
  svr.Delete("/_sim/faults", [&faults](Req, Res res) {
    faults.Clear();
    res.status = 204;
  });
  svr.Post("/_sim/reset", [&gw, &faults](Req, Res res) {
    faults.Clear();
    gw.Reset();
    res.status = 204;
  });
  svr.Post("/_sim/expire-tokens", [&gw](Req, Res res) {
    gw.ExpireTokens();
    res.status = 204;
  });
}

}  // namespace tamrix::sim
