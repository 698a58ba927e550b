#include "tui/terminal.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <mutex>
#include <ranges>
#include <vector>

#include "util/fs.hpp"
#include "util/io.hpp"

namespace tamrix::tui {

bool IsTerminal(int fd) {
  return util::IsTerminalFd(fd);
}

namespace {

// The modes every live guard has set, for the signal watcher, oldest first: guards nest (a
// prompt's guard inside a command's), so the oldest one's saved modes are the ones to restore.
struct Changed {
  const TermiosGuard* guard;
  int fd;
  termios saved;
  termios applied;
  std::function<void()> redraw;
};
std::mutex changedMu;
std::vector<Changed>& changed() {
  static auto* v = new std::vector<Changed>();  // outlives every guard
  return *v;
}
Changed* find(const TermiosGuard* guard) {
  for (auto& c : changed()) {
    if (c.guard == guard) return &c;
  }
  return nullptr;
}

void setModes(int fd, const termios& t) {
  while (::tcsetattr(fd, TCSANOW, &t) != 0 && errno == EINTR) {
  }
}

}  // namespace

bool RestoreForSignal() {
  std::lock_guard lk(changedMu);
  for (const auto& c : std::views::reverse(changed())) setModes(c.fd, c.saved);
  if (changed().empty()) return false;
  // The spinner and the forms hide the cursor while they draw.
  if (IsTerminal(2)) (void)!::write(2, "\x1b[?25h", 6);
  return true;
}

void ReapplyAfterResume() {
  // The redraws run under the lock too: a guard's Restore then waits for its redraw, so a redraw
  // never runs once the guard, and what the redraw refers to (the prompt's writer), is gone.
  std::lock_guard lk(changedMu);
  for (const auto& c : changed()) setModes(c.fd, c.applied);
  for (const auto& c : changed()) {
    if (c.redraw) c.redraw();
  }
}

void OnResume(const TermiosGuard& guard, std::function<void()> redraw) {
  std::lock_guard lk(changedMu);
  if (Changed* c = find(&guard)) c->redraw = std::move(redraw);
}

TermiosGuard::TermiosGuard(int fd) : fd_(fd) {
  termios t{};
  if (::tcgetattr(fd, &t) == 0) saved_ = t;
}

TermiosGuard::~TermiosGuard() {
  Restore();
}

errs::Result<void> TermiosGuard::Apply(const termios& t, bool flush) {
  if (!saved_) return errs::fail(errs::error::plain("not a terminal"));
  {
    std::lock_guard lk(changedMu);
    if (Changed* c = find(this)) {
      c->applied = t;
    } else {
      changed().push_back(Changed{this, fd_, *saved_, t, {}});
    }
  }
  while (::tcsetattr(fd_, flush ? TCSAFLUSH : TCSANOW, &t) != 0) {
    if (errno == EINTR) continue;
    return errs::fail(util::OsError("tcsetattr", "terminal", errno));
  }
  return {};
}

void TermiosGuard::Restore() {
  if (!saved_ || restored_) return;
  restored_ = true;
  {
    std::lock_guard lk(changedMu);
    std::erase_if(changed(), [this](const Changed& c) { return c.guard == this; });
  }
  setModes(fd_, *saved_);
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
