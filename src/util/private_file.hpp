// Files that hold secrets, kept as ssh keeps its keys: a regular file of the user's own (never a
// symbolic link), mode 0600 after every write, in a directory that belongs to the user and that
// nobody else can write to. A write never leaves a named partial copy behind.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "errs/errs.hpp"

namespace tamrix::util {

// Succeeds when `dir` is absent, or is a directory owned by the effective user that neither group
// nor others can write to. The plain error says which rule the directory breaks.
errs::Result<void> CheckPrivateDir(const std::string& dir);

// Succeeds when `path` is absent, or is a regular file (not a symbolic link) owned by the
// effective user. The plain error says which rule the file breaks.
errs::Result<void> CheckPrivateFile(const std::string& path);

// The content of `path`, or nullopt when it does not exist (nor its directory). The file is opened without
// following a symbolic link and without blocking. Anything but a regular file of the user's own, or one
// larger than any secret file could be, fails with an error that IsPrivateFileRuleError accepts;
// a read error (EACCES, EIO, ...) fails as a plain error carrying the system's errno.
errs::Result<std::optional<std::string>> ReadPrivateFile(const std::string& path);

// Whether an error of the functions above says that a file or directory breaks the rules (as
// opposed to an operating-system failure to read it); such errors carry errno EPERM.
bool IsPrivateFileRuleError(const errs::error& err);

// Replaces `path` with `data`, mode 0600 whatever the umask, atomically: the data goes into an
// unnamed file (O_TMPFILE) in the same directory, which is fsynced, linked under a temporary name
// and renamed over `path` (a symbolic link at `path` is replaced, never followed). Where the file
// system has no unnamed files a named temporary file is used instead. Temporary files that an
// earlier writer left behind when it was killed are removed first, so the caller must hold the
// FileLock of `path`. Failures are plain errors carrying errno.
errs::Result<void> WritePrivateFileAtomic(const std::string& path, std::string_view data);

// Removes the temporary files that writers of `path` (WritePrivateFileAtomic, WriteFileAtomic)
// left beside it when they were killed before their rename. The caller holds the FileLock of
// `path`, so no live writer is using any of them.
void RemoveStaleTemps(std::string_view path);

// The prefix of the temporary names WritePrivateFileAtomic and WriteFileAtomic use beside `path`.
std::string PrivateTempPrefix(std::string_view path);

}  // namespace tamrix::util
