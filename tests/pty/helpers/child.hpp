// Pieces for test bodies that run in a forked child on a pseudo-terminal (PtyProcess::Fork).
#pragma once

#include <pthread.h>
#include <unistd.h>
#include <csignal>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "errs/errs.hpp"
#include "util/io.hpp"

namespace tamrix::ptytest {

// What the program's entry does: SIGINT and SIGTERM are blocked before any thread starts and a
// watcher thread turns the first one into a stop request. Call first thing in the child.
class StopOnSignals {
 public:
  StopOnSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([this, set] {
      int sig = 0;
      if (::sigwait(&set, &sig) == 0) source_.request_stop();
    }).detach();  // the child ends with _exit, which ends the watcher too
  }
  std::stop_token token() const { return source_.get_token(); }

 private:
  std::stop_source source_;
};

// Blocks until the parent writes one byte to the pipe (or closes it).
inline void waitFor(int fd) {
  char c;
  while (::read(fd, &c, 1) < 0 && errno == EINTR) {
  }
}

// Bytes as lower-case hex, so a secret can be reported without its text appearing on screen.
inline std::string hex(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
  return out;
}

// Reports an outcome on standard output ("result=<hex>\n" or "error=<text>\n") and returns the
// exit code the program would end with.
inline int report(const errs::error& err, std::string_view value = {}) {
  auto line = err ? fmt::format("error={}\n", err.text()) : fmt::format("result={}\n", hex(value));
  (void)util::Stdout().Write(line);
  return errs::ExitCodeFor(err);
}

}  // namespace tamrix::ptytest
