// Output streams that the invocation context carries, so tests can capture what a command writes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "errs/errs.hpp"

namespace tamrix::util {

// Where text goes. A writer backed by an operating-system file reports its descriptor.
class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of `data`; returns the error of the failed write.
  virtual errs::Result<void> Write(std::string_view data) = 0;
  // The file descriptor behind this writer, or -1 when it is not an OS file.
  virtual int Fd() const { return -1; }
};

// Writes straight to a file descriptor (no buffering), retrying short writes.
class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd, std::string name = {}) : fd_(fd), name_(std::move(name)) {}
  errs::Result<void> Write(std::string_view data) override;
  int Fd() const override { return fd_; }

 private:
  int fd_;
  std::string name_;
};

// Collects everything in memory.
class StringWriter final : public Writer {
 public:
  errs::Result<void> Write(std::string_view data) override {
    data_.append(data);
    return {};
  }
  const std::string& str() const { return data_; }
  void clear() { data_.clear(); }

 private:
  std::string data_;
};

// True when `fd` is open and its file mode marks a character device (a terminal, /dev/null).
bool IsCharDevice(int fd);
// True when `fd` is a terminal a user types at (isatty).
bool IsTerminalFd(int fd);

// The streams of one invocation and every decision that depends on them: which one is a terminal,
// whether colours are wanted, whether the user may be asked for input, and how wide the terminal
// is. Renderers, the spinner, the forms and the prompts ask it; nothing else looks at the
// descriptors or at NO_COLOR.
//
// A stream counts as a terminal when it is a character device (a terminal, or the null device):
// that decides between a table and JSON, whether the spinner draws and whether the bare command
// opens the menu. Reading keys (prompts, forms, the spinner's Ctrl+C) needs more: standard input
// must be a terminal a user types at (isatty).
class IoStreams {
 public:
  // Every decision given (tests); a writer left out is the process's own.
  struct Setup {
    int in = -1;
    Writer* out = nullptr;
    Writer* err = nullptr;
    bool inKeys = false;
    bool inTerminal = false;
    bool outTerminal = false;
    bool errTerminal = false;
    bool color = true;
    std::optional<int> width;  // columns of the terminal; nothing when unknown
  };
  explicit IoStreams(const Setup& s);
  // The process's standard streams, judged from descriptors 0, 1 and 2 and NO_COLOR.
  IoStreams();
  // `in`, `out` and `err`, judged from their descriptors (a writer without one is no terminal),
  // colours as NO_COLOR says.
  IoStreams(int in, Writer& out, Writer& err);

  int In() const { return in_; }
  Writer& Out() const { return *out_; }
  Writer& Err() const { return *err_; }

  bool InIsTerminal() const { return inTerminal_; }
  bool InAcceptsKeys() const { return inKeys_; }
  bool OutIsTerminal() const { return outTerminal_; }
  bool ErrIsTerminal() const { return errTerminal_; }

  // Colours wanted: NO_COLOR unset or empty, and not switched off by the command line.
  bool ColorEnabled() const { return color_; }
  void DisableColor() { color_ = false; }

  // Whether the user may be asked for a value at all (off with --no-prompt); a prompt also needs
  // standard input to be a terminal.
  bool PromptsAllowed() const { return prompts_; }
  void DisablePrompts() { prompts_ = false; }

  // Quiet: no progress display and no informational lines; results, errors, hints and
  // warnings are never held back.
  bool Quiet() const { return quiet_; }
  void SetQuiet() { quiet_ = true; }

  // Whether a progress display may be drawn: not when quiet, nor once something else writes to
  // the error stream while an operation runs (the HTTP trace).
  bool ProgressAllowed() const { return !quiet_ && progress_; }
  void DisableProgress() { progress_ = false; }

  // Columns of the terminal behind standard error (where prompts, forms and the spinner draw).
  std::optional<int> TerminalWidth() const;
  // Columns of the terminal behind standard output (where tables are printed); nothing when it
  // is not a terminal.
  std::optional<int> OutTerminalWidth() const;

 private:
  int in_ = 0;
  Writer* out_ = nullptr;
  Writer* err_ = nullptr;
  bool inKeys_ = false;
  bool inTerminal_ = false;
  bool outTerminal_ = false;
  bool errTerminal_ = false;
  bool color_ = true;
  bool prompts_ = true;
  bool quiet_ = false;
  bool progress_ = true;
  std::optional<int> width_;
  bool widthGiven_ = false;
};

// Process-wide writers on descriptors 1 and 2.
Writer& Stdout();
Writer& Stderr();

}  // namespace tamrix::util
