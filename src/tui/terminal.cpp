#include "tui/terminal.hpp"

#include <cerrno>
#include <cstdint>
#include <functional>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "util/fs.hpp"

namespace tamrix::tui {

bool IsTerminal(int fd) { return ::isatty(fd) == 1; }

TermiosGuard::TermiosGuard(int fd) : fd_(fd) {
  termios t{};
  if (::tcgetattr(fd, &t) == 0) saved_ = t;
}

TermiosGuard::~TermiosGuard() { Restore(); }

errs::Result<void> TermiosGuard::Apply(const termios& t, bool flush) {
  if (!saved_) return errs::fail(errs::error::plain("not a terminal"));
  while (::tcsetattr(fd_, flush ? TCSAFLUSH : TCSANOW, &t) != 0) {
    if (errno == EINTR) continue;
    return errs::fail(util::OsError("tcsetattr", "terminal", errno));
  }
  return {};
}

void TermiosGuard::Restore() {
  if (!saved_ || restored_) return;
  restored_ = true;
  while (::tcsetattr(fd_, TCSANOW, &*saved_) != 0 && errno == EINTR) {
  }
}

termios NoEchoMode(const termios& base) {
  termios t = base;
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
  t.c_lflag |= ICANON | ISIG;
  t.c_iflag |= ICRNL;
  return t;
}

termios RawKeysMode(const termios& base) {
  termios t = base;
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | ISIG | IEXTEN);
  t.c_iflag &= ~static_cast<tcflag_t>(ICRNL | IXON | INLCR | IGNCR);
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  return t;
}

WakeFd::WakeFd(std::stop_token stop) {
  fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop.stop_possible()) {
    cb_.emplace(stop, std::function<void()>([this] { Signal(); }));
  }
}

WakeFd::~WakeFd() {
  cb_.reset();  // unregisters (and waits for a running callback) before the fd goes away
  if (fd_ >= 0) ::close(fd_);
}

void WakeFd::Signal() {
  if (fd_ < 0) return;
  uint64_t one = 1;
  ssize_t n = ::write(fd_, &one, sizeof one);
  (void)n;
}

WaitResult WaitReadable(int fd, int wakeFd, int timeoutMs) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
  nfds_t n = wakeFd >= 0 ? 2 : 1;
  for (;;) {
    int r = ::poll(fds, n, timeoutMs);
    if (r < 0) {
      if (errno == EINTR) continue;
      return WaitResult::Error;
    }
    if (r == 0) return WaitResult::Timeout;
    if (n == 2 && (fds[1].revents & POLLIN)) return WaitResult::Woken;
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) return WaitResult::Readable;
    if (fds[0].revents & POLLNVAL) return WaitResult::Error;
  }
}

std::optional<Size> TerminalSize(int fd) {
  winsize ws{};
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0) return std::nullopt;
  return Size{ws.ws_col, ws.ws_row};
}

}  // namespace tamrix::tui
