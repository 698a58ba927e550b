/*
 * Provides pseudo-terminal helpers for tests. PtyPair opens a master/slave pair inside this
 * process, and PtyProcess uses forkpty to put a child on a new terminal. Both add everything read
 * from the master to `out_` through readInto, which does one bounded poll and read. WaitFor and
 * ReadFor repeat it against a steady-clock deadline from remainingMs. PtyProcess sets `closed_`
 * once the master reports end of file or EIO and `exit_` once waitpid reaps the child, and its
 * destructor kills and reaps a child not yet reaped.
 */
#include "support/pty.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace tamrix::testsupport {

namespace {

using Clock = std::chrono::steady_clock;

// Adds FD_CLOEXEC while keeping the descriptor's other flags, so programs exec'd later do not
// inherit the descriptor.
void setCloexec(int fd) {
  ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
}

// Short writes advance through remove_prefix until every byte is out; EINTR retries, and any other
// error drops the unwritten rest without a report.
void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Waits up to `timeoutMs` for output on `fd` and appends one read of it to `out`. Returns false
// when the other side is gone (EIO / end of file).
bool readInto(int fd, std::string& out, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  int r = ::poll(&p, 1, timeoutMs);
  // r == 0 is a timeout and r < 0 a poll error; both count as still open, so the caller's deadline
  // loop decides when to stop.
  if (r <= 0) return true;
  char buf[4096];
  ssize_t n = ::read(fd, buf, sizeof buf);
  if (n > 0) {
    out.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  // n == 0 or an error such as EIO, which the master reports once the slave side is gone, returns
  // false; EINTR and EAGAIN are transient.
  return n < 0 && (errno == EINTR || errno == EAGAIN);
}

// duration_cast truncates, so a deadline 0.9 ms away already gives 0, which callers treat as
// expired; negative values clamp to 0.
int remainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// Runs in the forked child before `child()`, so only the child's environment changes. Entries
// apply in order, so {"TERM=xterm-256color", "TERM"} ends with TERM unset.
void applyEnv(const std::vector<std::string>& env) {
  for (const auto& e : env) {
    auto eq = e.find('=');
    if (eq == std::string::npos) {
      ::unsetenv(e.c_str());
    } else {
      ::setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
    }
  }
}

}  // namespace

// ---- PtyPair ---------------------------------------------------------------------------------

errs::Result<PtyPair> PtyPair::Open(int cols, int rows) {
  int m = -1;
  int s = -1;
  winsize ws{};
  ws.ws_col = static_cast<unsigned short>(cols);
  ws.ws_row = static_cast<unsigned short>(rows);
  // Null termios leaves the slave with the kernel's default modes; only the window size is set.
  if (::openpty(&m, &s, nullptr, nullptr, &ws) != 0) {
    return errs::fail(errs::Errorf("openpty: {}", std::strerror(errno)));
  }
  setCloexec(m);
  setCloexec(s);
  return PtyPair(m, s);
}

// The moved-from pair gets -1 for both descriptors, so its destructor closes nothing.
PtyPair::PtyPair(PtyPair&& other) noexcept
    : master_(std::exchange(other.master_, -1)),
      slave_(std::exchange(other.slave_, -1)),
      out_(std::move(other.out_)) {}

PtyPair::~PtyPair() {
  if (slave_ >= 0) ::close(slave_);
  if (master_ >= 0) ::close(master_);
}

void PtyPair::Write(std::string_view keys) {
  writeAll(master_, keys);
}

// Searches all of `out_` on each pass, so text split across reads, or already read before the
// call, still matches.
bool PtyPair::WaitFor(std::string_view text, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (out_.find(text) == std::string::npos) {
    int left = remainingMs(deadline);
    if (left == 0) return false;
    readInto(master_, out_, left);
  }
  return true;
}

void PtyPair::ReadFor(std::chrono::milliseconds window) {
  auto deadline = Clock::now() + window;
  while (int left = remainingMs(deadline)) readInto(master_, out_, left);
}

// A failing tcgetattr leaves the zero-initialised termios as the result.
termios PtyPair::Modes() const {
  termios t{};
  ::tcgetattr(slave_, &t);
  return t;
}

// ---- PtyProcess ------------------------------------------------------------------------------

errs::Result<PtyProcess> PtyProcess::start(const std::function<void()>& child, const Options& opts) {
  int master = -1;
  winsize ws{};
  ws.ws_col = static_cast<unsigned short>(opts.cols);
  ws.ws_row = static_cast<unsigned short>(opts.rows);
  // forkpty makes the slave the child's controlling terminal and its standard input, output and
  // error.
  pid_t pid = ::forkpty(&master, nullptr, nullptr, &ws);
  if (pid < 0) return errs::fail(errs::Errorf("forkpty: {}", std::strerror(errno)));
  if (pid == 0) {
    // The signal mask is inherited across fork and exec, so the child starts with nothing blocked
    // even when the test process blocks signals.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    applyEnv(opts.env);
    child();
    ::_exit(127);
  }
  setCloexec(master);
  return PtyProcess(pid, master);
}

errs::Result<PtyProcess> PtyProcess::Spawn(const std::vector<std::string>& argv, Options opts) {
  if (argv.empty()) return errs::fail(errs::error::plain("PtyProcess::Spawn: empty argv"));
  // Built before the fork so the child only execs.
  std::vector<char*> args;
  // The pointers refer to `argv`'s strings. The lambda's reference to `args` is valid because the
  // child runs it inside start, before Spawn returns.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  return start(
      [&args] {
        ::execv(args[0], args.data());
        // execv only returns on failure. The message goes to fd 2, the pty slave, so the test sees
        // it in output(); start then calls _exit(127).
        std::string msg = std::string("exec ") + args[0] + ": " + std::strerror(errno) + "\n";
        writeAll(2, msg);
      },
      opts);
}

errs::Result<PtyProcess> PtyProcess::Fork(std::function<int()> body, Options opts) {
  // The body's result becomes the exit status. Wait reports only its low 8 bits, so 256 reads as
  // 0.
  return start([&body] { ::_exit(body()); }, opts);
}

PtyProcess::PtyProcess(PtyProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      master_(std::exchange(other.master_, -1)),
      closed_(other.closed_),
      exit_(other.exit_),
      out_(std::move(other.out_)) {}

PtyProcess::~PtyProcess() {
  // Only a child not yet reaped by Wait is killed. waitpid retries on EINTR so no zombie is left.
  if (pid_ > 0 && !exit_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (master_ >= 0) ::close(master_);
}

void PtyProcess::Write(std::string_view keys) {
  writeAll(master_, keys);
}

bool PtyProcess::readOnce(int timeoutMs) {
  if (closed_) return false;
  if (!readInto(master_, out_, timeoutMs)) closed_ = true;
  return !closed_;
}

bool PtyProcess::WaitFor(std::string_view text, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (out_.find(text) == std::string::npos) {
    int left = remainingMs(deadline);
    // When the terminal closes, `out_` is checked again because the last read may have added the
    // text.
    if (left == 0 || !readOnce(left)) return out_.find(text) != std::string::npos;
  }
  return true;
}

void PtyProcess::ReadFor(std::chrono::milliseconds window) {
  auto deadline = Clock::now() + window;
  while (int left = remainingMs(deadline)) {
    if (!readOnce(left)) return;
  }
}

void PtyProcess::Signal(int sig) {
  // Skipped after reaping, because the pid may then belong to another process.
  if (pid_ > 0 && !exit_) ::kill(pid_, sig);
}

std::optional<int> PtyProcess::Wait(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (!exit_) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // An exit(3) gives 3; death by SIGKILL (9) gives 137.
      exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    // r == 0 means still running; an error such as ECHILD gives nullopt.
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (remainingMs(deadline) == 0) return std::nullopt;
    // Keep draining the screen so a child that writes a lot never blocks on a full terminal.
    if (!readOnce(20)) ::usleep(5000);
  }
  // What the child wrote just before it ended.
  while (!closed_) {
    // After the exit, zero-timeout reads continue until one adds nothing or the terminal closes.
    std::size_t before = out_.size();
    readOnce(0);
    if (out_.size() == before) break;
  }
  return exit_;
}

termios PtyProcess::Modes() const {
  termios t{};
  ::tcgetattr(master_, &t);
  return t;
}

// ---- helpers ---------------------------------------------------------------------------------

bool SameModes(const termios& a, const termios& b) {
  // Only the four flag words and c_cc are compared; speeds and other fields are ignored.
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

Pipe::Pipe() {
  int fds[2];
  // On failure both ends stay -1, and the Close calls do nothing.
  if (::pipe2(fds, O_CLOEXEC) == 0) {
    r = fds[0];
    w = fds[1];
  }
}

Pipe::~Pipe() {
  CloseRead();
  CloseWrite();
}

void Pipe::CloseRead() {
  // std::exchange stores -1 before closing, so a repeated call or the destructor closes nothing
  // twice.
  if (r >= 0) ::close(std::exchange(r, -1));
}

void Pipe::CloseWrite() {
  if (w >= 0) ::close(std::exchange(w, -1));
}

}  // namespace tamrix::testsupport
