// Pseudo-terminals for tests of terminal behaviour (prompts, the spinner, menus and forms).
//
// Two tools:
//  - PtyPair: a master/slave pair inside the test process. Hand the slave descriptor to the code
//    under test (as its writer or input), play the user on the master.
//  - PtyProcess: a child process whose standard input, output and error are the slave of a new
//    pseudo-terminal that is also its controlling terminal (so Ctrl+C typed on it raises SIGINT in
//    the child). The child is either a program (Spawn, execv) or a function run in a forked copy
//    of the test process (Fork). The test writes keys to the master, waits for text on the screen
//    output, sends signals, reads the terminal modes and collects the exit code.
//
// Output processing of the terminal stays as the kernel sets it up, so a "\n" written by the child
// reads as "\r\n" on the master. Every wait takes a generous timeout that only detects hangs.
#pragma once

#include <sys/types.h>
#include <termios.h>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errs/errs.hpp"

namespace tamrix::testsupport {

using namespace std::chrono_literals;

// The default timeout of the waits below; long enough for a loaded machine, short enough to
// report a hang instead of stalling the suite.
inline constexpr std::chrono::milliseconds kPtyTimeout = 10s;

// A master/slave pseudo-terminal pair in this process.
class PtyPair {
 public:
  // Opens a pair with the given window size; the slave keeps the kernel's default modes.
  static errs::Result<PtyPair> Open(int cols = 80, int rows = 24);
  PtyPair(PtyPair&& other) noexcept;
  PtyPair& operator=(PtyPair&&) = delete;
  ~PtyPair();

  int master() const { return master_; }
  int slave() const { return slave_; }

  // Types `keys` on the terminal (writes them to the master).
  void Write(std::string_view keys);
  // Reads screen output until `text` has appeared in everything read so far (true) or `timeout`
  // passes (false).
  bool WaitFor(std::string_view text, std::chrono::milliseconds timeout = kPtyTimeout);
  // Reads whatever arrives within `window` (also used to drain before a check).
  void ReadFor(std::chrono::milliseconds window);
  // Everything read from the master so far.
  const std::string& output() const { return out_; }
  void ClearOutput() { out_.clear(); }
  // The terminal modes now in force on the slave.
  termios Modes() const;

 private:
  PtyPair(int master, int slave) : master_(master), slave_(slave) {}
  int master_ = -1;
  int slave_ = -1;
  std::string out_;
};

// How a PtyProcess starts.
struct PtyOptions {
  // Environment changes in the child: "NAME=value" sets, "NAME" alone unsets.
  std::vector<std::string> env = {"TERM=xterm-256color"};
  int cols = 80;
  int rows = 24;
};

// A child process on its own pseudo-terminal.
class PtyProcess {
 public:
  using Options = PtyOptions;

  // Starts the program at path argv[0] (PATH is not searched) with `argv`.
  static errs::Result<PtyProcess> Spawn(const std::vector<std::string>& argv, Options opts = {});
  // Forks the test process; the child runs `body` on the terminal and exits (_exit) with its
  // result. The body must not use test assertions; it reports through its output or exit code.
  static errs::Result<PtyProcess> Fork(std::function<int()> body, Options opts = {});

  PtyProcess(PtyProcess&& other) noexcept;
  PtyProcess& operator=(PtyProcess&&) = delete;
  // Kills (SIGKILL) and reaps a child that is still running, then closes the master.
  ~PtyProcess();

  pid_t pid() const { return pid_; }
  int master() const { return master_; }

  // Types `keys` on the terminal.
  void Write(std::string_view keys);
  // Reads screen output until `text` has appeared in everything read so far (true), the child
  // closed the terminal, or `timeout` passes (false).
  bool WaitFor(std::string_view text, std::chrono::milliseconds timeout = kPtyTimeout);
  // Reads whatever arrives within `window`.
  void ReadFor(std::chrono::milliseconds window);
  // Everything read from the terminal so far.
  const std::string& output() const { return out_; }
  // Output read after position `from` of output().
  std::string OutputSince(std::size_t from) const { return from < out_.size() ? out_.substr(from) : ""; }

  // Sends `sig` to the child.
  void Signal(int sig);
  // Reads output until the child exits; returns its exit code (128 + signal number when a signal
  // ended it), or nothing on timeout.
  std::optional<int> Wait(std::chrono::milliseconds timeout = kPtyTimeout);
  // The terminal modes now in force on the child's terminal (read through the master).
  termios Modes() const;

 private:
  PtyProcess(pid_t pid, int master) : pid_(pid), master_(master) {}
  static errs::Result<PtyProcess> start(const std::function<void()>& child, const Options& opts);
  // One read from the master, waiting at most `timeoutMs`; false once the terminal is closed.
  bool readOnce(int timeoutMs);

  pid_t pid_ = -1;
  int master_ = -1;
  bool closed_ = false;
  std::optional<int> exit_;
  std::string out_;
};

// Whether two sets of terminal modes are the same (flags and control characters).
bool SameModes(const termios& a, const termios& b);

// A pipe, both ends close-on-exec; closes what is still open when destroyed.
struct Pipe {
  int r = -1;
  int w = -1;
  Pipe();
  ~Pipe();
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  void CloseRead();
  void CloseWrite();
};

}  // namespace tamrix::testsupport
