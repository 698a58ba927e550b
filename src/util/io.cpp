#include "util/io.hpp"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include "util/fs.hpp"

namespace tamrix::util {

errs::Result<void> FdWriter::Write(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errs::fail(OsError("write", name_.empty() ? "fd " + std::to_string(fd_) : name_, errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

bool IsCharDevice(int fd) {
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  return S_ISCHR(st.st_mode);
}

bool IsCharDevice(const Writer& w) { return IsCharDevice(w.Fd()); }

Writer& Stdout() {
  static FdWriter w(1, "/dev/stdout");
  return w;
}

Writer& Stderr() {
  static FdWriter w(2, "/dev/stderr");
  return w;
}

}  // namespace tamrix::util
