#pragma once
// A gateway of a few lines on a plain socket, for answers that no HTTP library would send: a
// status line cut in half, a header block that breaks off, a reset after the status line. It reads
// each request whole (head and Content-Length body), counts it, writes the scripted bytes and then
// closes, resets or holds the connection.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tamrix::e2e {

class RawGateway {
 public:
  // What happens to the connection after the scripted bytes.
  enum class End {
    Close,  // an orderly close
    Reset,  // a TCP reset (SO_LINGER 0)
    Hang,   // nothing more, until the client gives up
  };
  struct Answer {
    std::string bytes;
    End end = End::Close;
  };
  // `answer(n, request)` scripts the answer to the n-th request (counting from 1).
  using Script = std::function<Answer(int n, const std::string& request)>;

  explicit RawGateway(Script script) : script_(std::move(script)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "the raw gateway cannot listen";
      return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~RawGateway() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) ::close(listener_);
  }
  RawGateway(const RawGateway&) = delete;
  RawGateway& operator=(const RawGateway&) = delete;

  std::string BaseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The requests read so far, each as received.
  std::vector<std::string> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  // Waits up to 100 ms for `fd` to become readable.
  static bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 100) > 0;
  }

  // Reads one request (head, then as many body bytes as Content-Length says); empty when the
  // peer closed first or the gateway is stopping.
  std::string readRequest(int fd) const {
    std::string in;
    std::size_t need = std::string::npos;
    while (!stop_ && (need == std::string::npos || in.size() < need)) {
      if (!readable(fd)) continue;
      char buf[65536];
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return "";
      in.append(buf, static_cast<std::size_t>(n));
      const auto head = in.find("\r\n\r\n");
      if (need == std::string::npos && head != std::string::npos) {
        std::size_t length = 0;
        const auto at = in.find("\r\nContent-Length: ");
        if (at != std::string::npos && at < head) length = std::strtoul(in.c_str() + at + 18, nullptr, 10);
        need = head + 4 + length;
      }
    }
    return stop_ ? "" : in;
  }

  void serve() {
    while (!stop_) {
      if (!readable(listener_)) continue;
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      for (;;) {
        const std::string req = readRequest(fd);
        if (req.empty()) break;
        int n = 0;
        {
          std::lock_guard lock(mu_);
          requests_.push_back(req);
          n = static_cast<int>(requests_.size());
        }
        const Answer a = script_(n, req);
        (void)!::send(fd, a.bytes.data(), a.bytes.size(), MSG_NOSIGNAL);
        if (a.end == End::Reset) {
          const linger l{1, 0};
          ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        } else if (a.end == End::Hang) {
          // Until the client closes (a read of 0) or the gateway stops.
          char c = 0;
          while (!stop_ && !(readable(fd) && ::read(fd, &c, 1) <= 0)) {
          }
        }
        break;
      }
      ::close(fd);
    }
  }

  Script script_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_ = false;
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace tamrix::e2e
