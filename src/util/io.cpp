/*
 * Implements the descriptor writer, the terminal tests and how IoStreams is built and measured.
 * The descriptor-based constructor decides terminals and colour once, from fstat, isatty and
 * NO_COLOR. The Setup constructor takes every decision as given. The width getters return a fixed
 * width or ask the kernel for the columns of the error or output terminal.
 */
#include "util/io.hpp"

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

#include "util/fs.hpp"

namespace tamrix::util {

errs::Result<void> FdWriter::Write(std::string_view data) {
  if (!WriteAll(fd_, data)) {
    // A writer without a name is reported by its descriptor, for example "fd 5".
    return errs::fail(OsError("write", name_.empty() ? "fd " + std::to_string(fd_) : name_, errno));
  }
  return {};
}

bool IsCharDevice(int fd) {
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  return S_ISCHR(st.st_mode);
}

bool IsCharDevice(const Writer& w) {
  return IsCharDevice(w.Fd());
}

bool IsTerminalFd(int fd) {
  return fd >= 0 && ::isatty(fd) == 1;
}

namespace {
bool noColorSet() {
  return !Getenv("NO_COLOR").empty();
}
}  // namespace

IoStreams::IoStreams(const Setup& s)
    : in_(s.in),
      out_(s.out != nullptr ? s.out : &Stdout()),
      err_(s.err != nullptr ? s.err : &Stderr()),
      inKeys_(s.inKeys),
      inTerminal_(s.inTerminal),
      outTerminal_(s.outTerminal),
      errTerminal_(s.errTerminal),
      color_(s.color),
      width_(s.width),
      widthGiven_(true) {}

IoStreams::IoStreams() : IoStreams(0, Stdout(), Stderr()) {}

IoStreams::IoStreams(int in, Writer& out, Writer& err)
    : in_(in),
      out_(&out),
      err_(&err),
      inKeys_(IsTerminalFd(in)),
      inTerminal_(IsCharDevice(in)),
      outTerminal_(IsCharDevice(out)),
      errTerminal_(IsCharDevice(err)),
      color_(!noColorSet()) {}

namespace {

// The columns of the terminal behind `w`, if it is one and says.
std::optional<int> columnsOf(const Writer* w) {
  winsize ws{};
  if (w == nullptr || w->Fd() < 0 || ::ioctl(w->Fd(), TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0) {
    return std::nullopt;
  }
  return ws.ws_col;
}

}  // namespace

std::optional<int> IoStreams::TerminalWidth() const {
  // Only the Setup constructor sets widthGiven_, and the given width wins even when it is empty,
  // so tests never see the real terminal's size.
  if (widthGiven_) return width_;
  return columnsOf(err_);
}

std::optional<int> IoStreams::OutTerminalWidth() const {
  if (widthGiven_) return width_;
  return columnsOf(out_);
}

Writer& Stdout() {
  // Function-local statics are built on first use and shared by every IoStreams that falls back to
  // them.
  static FdWriter w(1, "/dev/stdout");
  return w;
}

Writer& Stderr() {
  static FdWriter w(2, "/dev/stderr");
  return w;
}

}  // namespace tamrix::util
