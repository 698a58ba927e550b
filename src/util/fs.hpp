// File-system helpers: reads and writes with modes, atomic replacement under an advisory lock,
// directory creation, and the per-user XDG directories.
#pragma once

#include <sys/types.h>
#include <unistd.h>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "errs/errs.hpp"

namespace tamrix::util {

// An operating-system failure as a plain error "<op> <path>: <reason>" carrying errno.
errs::error OsError(std::string_view op, std::string_view path, int err);

// Reads a whole file. Failures are plain errors with errno set (ENOENT, EACCES, EISDIR, ...).
errs::Result<std::string> ReadFile(const std::string& path);

// Reads `fd` to its end ("read <path>: ..." errors with errno set). More than `limit` bytes is
// the error "read <path>: larger than <limit> bytes" with errno EFBIG, read no further.
errs::Result<std::string> ReadAll(int fd, const std::string& path, std::size_t sizeHint = 0,
                                  std::size_t limit = SIZE_MAX);

// Creates `path` and missing ancestors with `mode` (subject to the umask). Existing directories
// keep their mode.
errs::Result<void> MkdirAll(const std::string& path, mode_t mode = 0700);

// Directory part of a path ("." when there is none).
std::string Dirname(std::string_view path);
// Last element of a path.
std::string Basename(std::string_view path);
// a + "/" + b, without doubling the slash.
std::string JoinPath(std::string_view a, std::string_view b);

// A file descriptor closed when the object goes out of scope (-1: none).
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd, o.fd);
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// A file the user named as input, open for reading.
struct InputFile {
  Fd fd;
  std::size_t size = 0;
};

// Opens a file the user named as input (an attachment, a partner file, a configuration file)
// without ever blocking: the open does not wait for a FIFO's writer, and only a regular file of
// at most `limit` bytes is accepted. Plain errors that name the path: the system's ("open <path>:
// no such file or directory", errno set), "<path> is not a regular file" (errno EINVAL) and
// "<path> is larger than <limit> (<size> bytes)" (errno EFBIG).
errs::Result<InputFile> OpenInputFile(const std::string& path, std::size_t limit);
// OpenInputFile, then the whole content; a file that grows past `limit` meanwhile fails as too large.
errs::Result<std::string> ReadInputFile(const std::string& path, std::size_t limit);

// Opens a file of our own (a log, a lock file) with `flags` (and `mode` when it is created) so that
// no one can make us use another: a symbolic link as the last element is never followed, the open
// never waits (for a FIFO's other end, for instance), and only a regular file is accepted. Plain
// errors naming the path: the system's ("open <path>: permission denied", errno set), "<path> is a
// symbolic link" (errno ELOOP) and "<path> is not a regular file but a FIFO" (errno EINVAL).
errs::Result<Fd> OpenRegularNoFollow(const std::string& path, int flags, mode_t mode = 0600);
// Succeeds when nothing is at `path` (nor, possibly, its directory) or a regular file is; otherwise the
// errors of OpenRegularNoFollow, looked up without opening anything.
errs::Result<void> CheckRegularOrAbsent(const std::string& path);
// Whether an error of the two functions above says that something other than a regular file is
// at the path (a symbolic link, a FIFO, a directory...), as opposed to a failure to open it.
bool IsNotRegularError(const errs::error& err);

// A byte count for messages: "50 MiB", "512 KiB", or "1234 bytes" when it is not a whole number of
// either.
std::string FormatSize(std::size_t bytes);

// Writes all of `data`, going on after short writes and EINTR; false with errno set on failure.
bool WriteAll(int fd, std::string_view data);

// How long a lock wait lasts before it gives up.
inline constexpr std::chrono::milliseconds kLockWait{10000};

// Takes an exclusive advisory lock (flock) on `fd`, the open file `path`. Waits at most `bound`; then
// fails with the plain error "another tamrix process holds <path> (waited 10s); try again when it
// has finished" (errno EWOULDBLOCK). A stop request ends the wait at once with
// errs::error::canceled().
errs::Result<void> LockExclusive(int fd, const std::string& path, std::stop_token stop = {},
                                 std::chrono::milliseconds bound = kLockWait);

// An advisory lock (flock) on "<path>.lock" beside a file, held for the object's lifetime.
class FileLock {
 public:
  // Opens (or creates, mode 0600) the lock file as OpenRegularNoFollow does, so a symbolic link
  // planted in its place is refused, never followed; then waits for the lock as LockExclusive.
  static errs::Result<FileLock> Acquire(const std::string& path, std::stop_token stop = {},
                                        std::chrono::milliseconds bound = kLockWait);
  FileLock(FileLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  FileLock& operator=(FileLock&& o) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// What WriteFileAtomic does with a symbolic link at the path it replaces.
enum class Links {
  Follow,   // write the link's target, so the link stays a link
  Replace,  // replace the link itself with the new file; its target is never touched
};

// Replaces the content of `path` atomically: writes a temporary file in the same directory,
// fsyncs it and renames it over the target. A symbolic link at `path` is followed or replaced as
// `links` says; an existing regular file keeps its mode, a new one gets `mode` (subject to the
// umask). The caller holds a FileLock when the write is part of a read-modify-write. Failures are
// plain errors.
errs::Result<void> WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode = 0600,
                                   Links links = Links::Follow);

// Per-user directories following the XDG rules. Errors are plain errors with the reason.
errs::Result<std::string> UserHomeDir();
errs::Result<std::string> UserConfigDir();  // $XDG_CONFIG_HOME (absolute) or $HOME/.config
errs::Result<std::string> UserCacheDir();   // $XDG_CACHE_HOME (absolute) or $HOME/.cache
// $XDG_STATE_HOME, then $HOME/.local/state, then the user cache directory; none known is the
// plain error "cannot resolve user state directory".
errs::Result<std::string> UserStateDir();

// Environment lookup: the value, or empty when unset.
std::string Getenv(const char* name);

}  // namespace tamrix::util
