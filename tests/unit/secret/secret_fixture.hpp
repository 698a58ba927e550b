// Helpers for the token store suites: a private temporary directory, environment overrides that
// are undone afterwards, and small file probes.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/scoped_env.hpp"
#include "util/fs.hpp"

namespace tamrix::secret::testing {

// A directory under $TMPDIR, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tamrix-secret-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const { return util::JoinPath(path_, name); }

 private:
  std::string path_;
};

using testsupport::ScopedEnv;

// The error of a result, or the absent error when it succeeded.
template <typename T>
errs::error ErrorOf(const errs::Result<T>& r) {
  return r ? errs::error{} : r.error();
}

// The file's bytes, or nullopt when it cannot be read.
inline std::optional<std::string> Slurp(const std::string& path) {
  auto text = util::ReadFile(path);
  if (!text) return std::nullopt;
  return *text;
}

inline void WriteText(const std::string& path, std::string_view text) {
  ASSERT_TRUE(util::MkdirAll(util::Dirname(path), 0700).has_value());
  ASSERT_TRUE(util::WriteFileAtomic(path, text, 0600).has_value());
}

inline bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Permission bits of a path, or -1 when it does not exist.
inline int ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

// Inode number: a rewrite through a temporary file and rename gives a new one.
inline ino_t InodeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_ino;
}

}  // namespace tamrix::secret::testing
