/*
 * Wraps POSIX file calls so that failures become plain errors of the form "<op> <path>: <reason>"
 * that keep errno, which callers test (EFBIG, IsNotRegularError). User input files are opened
 * without blocking and are checked to be regular and within a limit, and ReadAll enforces the same
 * limit while reading. Files of our own go through OpenRegularNoFollow, which FileLock::Acquire
 * uses for its ".lock" file before it polls flock in LockExclusive. WriteFileAtomic writes a
 * randomly named temporary file beside the target, fsyncs it, renames it over the target and
 * fsyncs the directory.
 */
#include "util/fs.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "util/random.hpp"

namespace tamrix::util {

namespace {

// Makes strerror's capitalised text read mid-sentence, as in "open /x: no such file or directory".
std::string lowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

// The errno values that mark a refusal of something other than a regular file.
constexpr int kNotRegularErrno = EINVAL;
// IsNotRegularError looks only at errno, so these two values are what mark the refusals.
constexpr int kSymlinkErrno = ELOOP;

// "<path> is not a regular file but a FIFO", for what `mode` says is at the path.
errs::error notRegular(const std::string& path, mode_t mode) {
  // Only reached for a mode that is not a regular file; any other type is "a special file".
  const char* what = S_ISDIR(mode)    ? "a directory"
                     : S_ISFIFO(mode) ? "a FIFO"
                     : S_ISCHR(mode)  ? "a character device"
                     : S_ISBLK(mode)  ? "a block device"
                     : S_ISSOCK(mode) ? "a socket"
                                      : "a special file";
  return errs::error::plain(fmt::format("{} is not a regular file but {}", path, what), {}, kNotRegularErrno);
}

errs::error symlinkError(const std::string& path) {
  return errs::error::plain(fmt::format("{} is a symbolic link", path), {}, kSymlinkErrno);
}

}  // namespace

// After a short write of n bytes, only the rest is written again. On failure, errno is left from
// the failing write.
bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

errs::error OsError(std::string_view op, std::string_view path, int err) {
  return errs::error::plain(fmt::format("{} {}: {}", op, path, lowerFirst(std::strerror(err))), {}, err);
}

errs::Result<std::string> ReadFile(const std::string& path) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return errs::fail(OsError("open", path, errno));
  struct stat st {};
  // A directory opens fine read-only, so it is refused here with EISDIR. If fstat fails, st stays
  // zeroed and the size hint is 0.
  if (::fstat(f.fd, &st) == 0 && S_ISDIR(st.st_mode)) return errs::fail(OsError("read", path, EISDIR));
  return ReadAll(f.fd, path, static_cast<std::size_t>(std::max<off_t>(st.st_size, 0)));
}

// out.size() never exceeds limit, so limit - out.size() cannot wrap. With limit 100, 90 bytes read
// and a read of 20, 20 > 10 fails before the append. A file of exactly limit bytes still succeeds.
errs::Result<std::string> ReadAll(int fd, const std::string& path, std::size_t sizeHint, std::size_t limit) {
  std::string out;
  out.reserve(std::min(sizeHint, limit));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errs::fail(OsError("read", path, errno));
    }
    if (n == 0) break;
    if (static_cast<std::size_t>(n) > limit - out.size()) {
      return errs::fail(
          errs::error::plain(fmt::format("read {}: larger than {} bytes", path, limit), {}, EFBIG));
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// 1048576 gives "1 MiB", 2048 gives "2 KiB", 1536 gives "1536 bytes" (1536 % 1024 is 512), and 0
// gives "0 bytes".
std::string FormatSize(std::size_t bytes) {
  constexpr std::size_t kKiB = 1024, kMiB = kKiB * 1024;
  if (bytes >= kMiB && bytes % kMiB == 0) return fmt::format("{} MiB", bytes / kMiB);
  if (bytes >= kKiB && bytes % kKiB == 0) return fmt::format("{} KiB", bytes / kKiB);
  return fmt::format("{} bytes", bytes);
}

errs::Result<InputFile> OpenInputFile(const std::string& path, std::size_t limit) {
  // O_NONBLOCK keeps the open from waiting for a FIFO's writer, and O_NOCTTY keeps a terminal
  // device from becoming the controlling terminal.
  Fd f{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)};
  if (f.fd < 0) return errs::fail(OsError("open", path, errno));
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return errs::fail(OsError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return errs::fail(notRegular(path, st.st_mode));
  const auto size = static_cast<std::size_t>(std::max<off_t>(st.st_size, 0));
  if (size > limit) {
    return errs::fail(errs::error::plain(
        fmt::format("{} is larger than {} ({} bytes)", path, FormatSize(limit), size), {}, EFBIG));
  }
  // The size seen here becomes ReadInputFile's reserve hint.
  return InputFile{std::move(f), size};
}

errs::Result<Fd> OpenRegularNoFollow(const std::string& path, int flags, mode_t mode) {
  // O_NOFOLLOW makes a symbolic link as the last element fail the open instead of being followed.
  Fd f{::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, mode)};
  if (f.fd < 0) {
    // What is there decides the message: a link (ELOOP), a directory opened for writing
    // (EISDIR), a FIFO without a reader opened for writing only (ENXIO).
    const int err = errno;
    struct stat st {};
    // errno was saved first because lstat can overwrite it. A regular file that fails to open, for
    // example with permission denied, falls through to the system's message.
    if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
      return errs::fail(S_ISLNK(st.st_mode) ? symlinkError(path) : notRegular(path, st.st_mode));
    }
    return errs::fail(OsError("open", path, err));
  }
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return errs::fail(OsError("stat", path, errno));
  // Checks what was actually opened: a FIFO opened non-blocking for reading succeeds and is
  // refused only here.
  if (!S_ISREG(st.st_mode)) return errs::fail(notRegular(path, st.st_mode));
  return f;
}

// lstat looks at a link itself, not at its target, matching the O_NOFOLLOW open.
errs::Result<void> CheckRegularOrAbsent(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return {};  // nothing there, nor (yet) a directory
    return errs::fail(OsError("stat", path, errno));
  }
  if (S_ISLNK(st.st_mode)) return errs::fail(symlinkError(path));
  if (!S_ISREG(st.st_mode)) return errs::fail(notRegular(path, st.st_mode));
  return {};
}

bool IsNotRegularError(const errs::error& err) {
  return err.sysErrno() == kNotRegularErrno || err.sysErrno() == kSymlinkErrno;
}

errs::Result<std::string> ReadInputFile(const std::string& path, std::size_t limit) {
  TRY_ASSIGN(InputFile in, OpenInputFile(path, limit));
  auto text = ReadAll(in.fd.fd, path, in.size, limit);
  // Turns ReadAll's "read <path>: larger than" error into the same shape as OpenInputFile's,
  // without the byte count, since the read stopped early. Other errors pass through unchanged.
  if (!text && text.error().sysErrno() == EFBIG) {
    return errs::fail(
        errs::error::plain(fmt::format("{} is larger than {}", path, FormatSize(limit)), {}, EFBIG));
  }
  return text;
}

errs::Result<void> MkdirAll(const std::string& path, mode_t mode) {
  if (path.empty()) return {};
  struct stat st {};
  // stat follows links, so a link to a directory counts as an existing directory.
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return errs::fail(OsError("mkdir", path, ENOTDIR));
  }
  std::string parent = Dirname(path);
  // Recurses up to the first element: "a/b/c" makes "a" and then "a/b" before "a/b/c", stopping at
  // "." or "/".
  if (parent != path && parent != "." && parent != "/") {
    TRY(MkdirAll(parent, mode));
  }
  // EEXIST is accepted, so a directory made by someone else between the stat and here is not an
  // error.
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
    return errs::fail(OsError("mkdir", path, errno));
  }
  return {};
}

// "a/b/" gives "a", "a//b" gives "a", "/a" gives "/", and "a" gives ".".
std::string Dirname(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto pos = path.rfind('/');
  if (pos == std::string_view::npos) return ".";
  if (pos == 0) return "/";
  std::string_view d = path.substr(0, pos);
  while (d.size() > 1 && d.back() == '/') d.remove_suffix(1);
  return std::string(d);
}

std::string Basename(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto pos = path.rfind('/');
  if (pos == std::string_view::npos) return std::string(path);
  return std::string(path.substr(pos + 1));
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (a.back() == '/') return std::string(a) + std::string(b);
  return std::string(a) + "/" + std::string(b);
}

// Closing our own descriptor first releases any flock it held before the other lock is taken over.
FileLock& FileLock::operator=(FileLock&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);  // closing releases the flock
}

errs::Result<void> LockExclusive(int fd, const std::string& path, std::stop_token stop,
                                 std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    // The lock is tried before the stop and the deadline are checked, so a free lock is taken even
    // after a stop request, and a zero bound still makes one attempt.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return {};
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return errs::fail(OsError("lock", path, errno));
    if (stop.stop_requested()) return errs::fail(errs::error::canceled());
    if (std::chrono::steady_clock::now() >= deadline) {
      return errs::fail(errs::error::plain(
          fmt::format("another tamrix process holds {} (waited {}s); try again when it has finished", path,
                      std::chrono::duration_cast<std::chrono::seconds>(bound).count()),
          {}, EWOULDBLOCK));
    }
    // flock has no timeout: look again shortly, waking at once on a stop request.
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lk(m);
    // Nothing notifies cv and the predicate is always false, so this sleeps 25 ms unless the stop
    // token fires.
    cv.wait_for(lk, stop, std::chrono::milliseconds(25), [] { return false; });
  }
}

errs::Result<FileLock> FileLock::Acquire(const std::string& path, std::stop_token stop,
                                         std::chrono::milliseconds bound) {
  // The lock file sits beside the file, for example "config.toml.lock".
  std::string lockPath = path + ".lock";
  TRY_ASSIGN(Fd f, OpenRegularNoFollow(lockPath, O_RDWR | O_CREAT, 0600));
  TRY(LockExclusive(f.fd, lockPath, std::move(stop), bound));
  FileLock lock(f.fd);
  // The descriptor now belongs to the lock; clearing it keeps Fd's destructor from closing it,
  // which would drop the flock.
  f.fd = -1;
  return lock;
}

errs::Result<void> WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode, Links links) {
  // Follow a symlink so that the link itself stays in place, or replace the link itself.
  std::string target = path;
  char resolved[PATH_MAX];
  struct stat lst {};
  const bool isLink = ::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode);
  if (isLink && links == Links::Follow) {
    if (::realpath(path.c_str(), resolved) != nullptr) {
      target = resolved;
    } else {
      // Dangling link: write where it points.
      ssize_t n = ::readlink(path.c_str(), resolved, sizeof resolved - 1);
      if (n > 0) {
        resolved[n] = '\0';
        std::string link(resolved);
        // A relative link is resolved against the link's own directory: "/home/u/.cfg" pointing to
        // "dotfiles/cfg" gives "/home/u/dotfiles/cfg".
        target = link[0] == '/' ? link : JoinPath(Dirname(path), link);
      }
    }
  }
  bool keepMode = false;
  struct stat st {};
  // When links are replaced, what is at the path is looked at, never what a link there points to:
  // a link planted after the first look must not lend its target's mode either.
  const int found = links == Links::Replace ? ::lstat(target.c_str(), &st) : ::stat(target.c_str(), &st);
  if (found == 0 && S_ISDIR(st.st_mode)) return errs::fail(OsError("open", target, EISDIR));
  // Under Replace, a link found here leaves keepMode false, so the new file gets `mode` and not
  // the link's. Under Follow, stat never reports a link.
  if (found == 0 && !S_ISLNK(st.st_mode)) keepMode = true;
  std::string dir = Dirname(target);
  // The name comes from the kernel's random source, which a fork does not duplicate; a name taken
  // by a writer that died mid-write is skipped.
  std::string tmp;
  Fd f;
  // Up to 8 random names are tried; only EEXIST moves on to a new name, and any other open failure
  // stops at once.
  for (int attempt = 0; attempt < 8 && f.fd < 0; ++attempt) {
    tmp = JoinPath(dir, fmt::format(".{}.tmp-{}", Basename(target), RandomHex(16)));
    // When the mode is kept, the file starts as 0600 and fchmod then sets the old mode exactly,
    // since fchmod is not subject to the umask.
    f.fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, keepMode ? 0600 : mode);
    if (f.fd < 0 && errno != EEXIST) break;
  }
  // If all 8 names were taken, errno here is EEXIST.
  if (f.fd < 0) return errs::fail(OsError("open", target, errno));
  // The errno is passed in before unlink runs, so unlink cannot change the error that is reported.
  auto cleanup = [&](int e) {
    ::unlink(tmp.c_str());
    return errs::fail(OsError("write", target, e));
  };
  if (keepMode && ::fchmod(f.fd, st.st_mode & 07777) != 0) return cleanup(errno);
  if (!WriteAll(f.fd, data)) return cleanup(errno);
  if (::fsync(f.fd) != 0) return cleanup(errno);
  // close can report a deferred write error. fd is cleared before cleanup so that Fd does not
  // close it a second time.
  if (::close(f.fd) != 0) {
    f.fd = -1;
    return cleanup(errno);
  }
  f.fd = -1;
  // rename replaces whatever is at target in one step; under Replace that is the link itself.
  if (::rename(tmp.c_str(), target.c_str()) != 0) return cleanup(errno);
  // Make the rename itself durable.
  Fd d{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  // A failure to sync the directory is ignored, because the new content is already in place.
  if (d.fd >= 0) ::fsync(d.fd);
  return {};
}

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  // An unset variable and an empty one both give the empty string.
  return v ? std::string(v) : std::string();
}

errs::Result<std::string> UserHomeDir() {
  std::string home = Getenv("HOME");
  if (home.empty()) return errs::fail(errs::error::plain("$HOME is not defined"));
  return home;
}

errs::Result<std::string> UserConfigDir() {
  std::string dir = Getenv("XDG_CONFIG_HOME");
  if (!dir.empty()) {
    // A relative value is an error rather than a reason to fall back to $HOME.
    if (dir[0] != '/') return errs::fail(errs::error::plain("path in $XDG_CONFIG_HOME is relative"));
    return dir;
  }
  std::string home = Getenv("HOME");
  if (home.empty()) return errs::fail(errs::error::plain("neither $XDG_CONFIG_HOME nor $HOME are defined"));
  return home + "/.config";
}

errs::Result<std::string> UserCacheDir() {
  std::string dir = Getenv("XDG_CACHE_HOME");
  if (!dir.empty()) {
    if (dir[0] != '/') return errs::fail(errs::error::plain("path in $XDG_CACHE_HOME is relative"));
    return dir;
  }
  std::string home = Getenv("HOME");
  if (home.empty()) return errs::fail(errs::error::plain("neither $XDG_CACHE_HOME nor $HOME are defined"));
  return home + "/.cache";
}

errs::Result<std::string> UserStateDir() {
  // An empty $XDG_STATE_HOME counts as unset.
  if (std::string state = Getenv("XDG_STATE_HOME"); !state.empty()) return state;
  if (auto home = UserHomeDir(); home) return JoinPath(*home, ".local/state");
  // UserHomeDir fails only when $HOME is empty, so this branch can succeed only through an
  // absolute $XDG_CACHE_HOME.
  if (auto cache = UserCacheDir(); cache) return *cache;
  return errs::fail(errs::error::plain("cannot resolve user state directory"));
}

}  // namespace tamrix::util
