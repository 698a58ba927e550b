#include "util/private_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "util/fs.hpp"
#include "util/random.hpp"

namespace tamrix::util {

namespace {

// A token cache is a few kilobytes; anything near this is not one.
constexpr std::size_t kMaxPrivateFileSize = 8 << 20;

// A refusal: the file or directory is there but breaks a rule. EPERM marks it as such.
errs::error ruleError(std::string text) {
  return errs::error::plain(std::move(text), {}, EPERM);
}

errs::error notYours(const std::string& path, uid_t owner) {
  return ruleError(fmt::format("{} belongs to uid {}, not to you (uid {})", path, owner, ::geteuid()));
}

// Checks an open or looked-up file's status against the rules for a private file.
errs::Result<void> checkFileStatus(const std::string& path, const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return errs::fail(ruleError(fmt::format("{} is a symbolic link", path)));
  if (!S_ISREG(st.st_mode)) return errs::fail(ruleError(fmt::format("{} is not a regular file", path)));
  if (st.st_uid != ::geteuid()) return errs::fail(notYours(path, st.st_uid));
  return {};
}

// Gives the unnamed file `fd` the name `tmp`.
bool linkUnnamed(int fd, const std::string& tmp) {
  const std::string self = fmt::format("/proc/self/fd/{}", fd);
  if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, tmp.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
  // Without /proc, AT_EMPTY_PATH does the same where the process may use it.
  return errno == ENOENT && ::linkat(fd, "", AT_FDCWD, tmp.c_str(), AT_EMPTY_PATH) == 0;
}

}  // namespace

errs::Result<void> CheckPrivateDir(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return {};  // nothing can be stored there yet
    return errs::fail(OsError("stat", dir, errno));
  }
  if (!S_ISDIR(st.st_mode)) return errs::fail(ruleError(fmt::format("{} is not a directory", dir)));
  if (st.st_uid != ::geteuid()) return errs::fail(notYours(dir, st.st_uid));
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return errs::fail(ruleError(
        fmt::format("{} can be written by group or others (mode {:04o})", dir, st.st_mode & 07777)));
  }
  return {};
}

errs::Result<void> CheckPrivateFile(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return {};
    return errs::fail(OsError("stat", path, errno));
  }
  return checkFileStatus(path, st);
}

errs::Result<std::optional<std::string>> ReadPrivateFile(const std::string& path) {
  Fd f{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
  if (f.fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<std::string>{};
    if (errno == ELOOP) return errs::fail(ruleError(fmt::format("{} is a symbolic link", path)));
    return errs::fail(OsError("open", path, errno));
  }
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return errs::fail(OsError("stat", path, errno));
  TRY(checkFileStatus(path, st));
  const auto tooLarge = [&] {
    return errs::fail(ruleError(fmt::format("{} is larger than {} MiB", path, kMaxPrivateFileSize >> 20)));
  };
  if (static_cast<std::size_t>(st.st_size) > kMaxPrivateFileSize) return tooLarge();
  // The size is checked again while reading: the file may grow meanwhile.
  auto out = ReadAll(f.fd, path, static_cast<std::size_t>(st.st_size), kMaxPrivateFileSize);
  if (!out) return out.error().sysErrno() == EFBIG ? tooLarge() : errs::fail(out.error());
  return std::optional<std::string>{std::move(*out)};
}

bool IsPrivateFileRuleError(const errs::error& err) {
  return err.sysErrno() == EPERM;
}

void RemoveStaleTemps(std::string_view path) {
  DIR* d = ::opendir(Dirname(path).c_str());
  if (d == nullptr) return;
  const std::string name = Basename(PrivateTempPrefix(path));
  while (const struct dirent* e = ::readdir(d)) {
    if (std::string_view(e->d_name).starts_with(name)) ::unlinkat(::dirfd(d), e->d_name, 0);
  }
  ::closedir(d);
}

std::string PrivateTempPrefix(std::string_view path) {
  return JoinPath(Dirname(path), fmt::format(".{}.tmp-", Basename(path)));
}

errs::Result<void> WritePrivateFileAtomic(const std::string& path, std::string_view data) {
  const std::string dir = Dirname(path);
  const std::string prefix = PrivateTempPrefix(path);
  RemoveStaleTemps(path);

  std::string tmp;
  Fd f{::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600)};
  const bool unnamed = f.fd >= 0;
  // File systems without O_TMPFILE: a named file, created afresh under a name nobody else holds.
  for (int attempt = 0; attempt < 8 && f.fd < 0; ++attempt) {
    tmp = prefix + RandomHex(16);
    f.fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (f.fd < 0 && errno != EEXIST) break;
  }
  if (f.fd < 0) return errs::fail(OsError("create a file in", dir, errno));

  auto fail = [&](std::string_view op, int e) {
    if (!tmp.empty()) ::unlink(tmp.c_str());
    return errs::fail(OsError(op, path, e));
  };
  // The umask may have taken bits away at creation; the mode is exactly 0600.
  if (::fchmod(f.fd, 0600) != 0) return fail("chmod", errno);
  if (!WriteAll(f.fd, data)) return fail("write", errno);
  if (::fsync(f.fd) != 0) return fail("write", errno);
  if (unnamed) {
    bool linked = false;
    for (int attempt = 0; attempt < 8 && !linked; ++attempt) {
      tmp = prefix + RandomHex(16);
      linked = linkUnnamed(f.fd, tmp);
      if (!linked && errno != EEXIST) break;
    }
    if (!linked) {
      const int e = errno;
      tmp.clear();
      return fail("link", e);
    }
  }
  if (::close(f.fd) != 0) {
    f.fd = -1;
    return fail("write", errno);
  }
  f.fd = -1;
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail("rename", errno);
  // Make the rename itself durable.
  Fd d{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (d.fd >= 0) ::fsync(d.fd);
  return {};
}

}  // namespace tamrix::util
