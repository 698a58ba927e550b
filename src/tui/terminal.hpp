// Terminal basics shared by the password prompt, the spinner and the forms: mode changes that are
// always undone (RAII), a file descriptor that becomes readable when the invocation is cancelled,
// waiting for input together with that descriptor, and the terminal size.
#pragma once

#include <termios.h>
#include <functional>
#include <optional>
#include <stop_token>

#include "errs/errs.hpp"

namespace tamrix::tui {

// True when `fd` is a terminal (isatty).
bool IsTerminal(int fd);

// Saves the terminal settings of `fd` and restores them when destroyed (also on error paths).
// Call Apply to change them; does nothing when `fd` is not a terminal.
class TermiosGuard {
 public:
  explicit TermiosGuard(int fd);
  ~TermiosGuard();
  TermiosGuard(const TermiosGuard&) = delete;
  TermiosGuard& operator=(const TermiosGuard&) = delete;

  bool active() const { return saved_.has_value(); }
  // The settings in force when the guard was made.
  const termios* saved() const { return saved_ ? &*saved_ : nullptr; }
  // Applies `t` now (TCSAFLUSH when `flush`, else TCSANOW).
  errs::Result<void> Apply(const termios& t, bool flush = false);
  // Restores the saved settings now; the destructor then does nothing more.
  void Restore();

 private:
  int fd_;
  std::optional<termios> saved_;
  bool restored_ = false;
};

// What the signal watcher does around a stop or the end of the process, for every terminal a live
// TermiosGuard has changed: RestoreForSignal puts the saved modes back (and shows the cursor on a
// terminal standard error) and says whether there was anything to restore; ReapplyAfterResume
// sets the guards' modes again after SIGCONT and runs their resume callbacks (a prompt shows
// itself again). Both may run on any thread.
bool RestoreForSignal();
void ReapplyAfterResume();
// Runs `redraw` after the process was stopped and continued while `guard` is live. It runs with
// the guards' lock held (the guard's Restore waits for it), so it must not make or change guards.
void OnResume(const TermiosGuard& guard, std::function<void()> redraw);

// Settings for a no-echo line read: echo off, canonical input, signal keys and CR->NL on.
termios NoEchoMode(const termios& base);
// Settings for key-by-key input: no echo, no canonical mode, no signal keys (Ctrl+C is a key),
// no CR->NL translation, reads return after one byte. Output processing stays on.
termios RawKeysMode(const termios& base);

// An eventfd that becomes readable when the stop token is triggered. Poll it next to the input.
class WakeFd {
 public:
  explicit WakeFd(std::stop_token stop);
  ~WakeFd();
  WakeFd(const WakeFd&) = delete;
  WakeFd& operator=(const WakeFd&) = delete;

  int fd() const { return fd_; }
  // Makes the descriptor readable (for other wake-up reasons, e.g. a finished worker).
  void Signal();

 private:
  int fd_ = -1;
  std::optional<std::stop_callback<std::function<void()>>> cb_;
};

enum class WaitResult { Readable, Woken, Timeout, Error };

// Waits until `fd` is readable, `wakeFd` (may be -1) is readable, or `timeoutMs` passes (-1 waits
// for ever). EINTR is retried.
WaitResult WaitReadable(int fd, int wakeFd, int timeoutMs);

struct Size {
  int cols = 80;
  int rows = 24;
};
// The window size of the terminal on `fd`, or nothing when it cannot be read.
std::optional<Size> TerminalSize(int fd);

}  // namespace tamrix::tui
