// Generated partner passwords and the file they are kept in.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "errs/errs.hpp"
#include "util/fs.hpp"

namespace tamrix::onboard {

// Length of a generated password.
inline constexpr std::size_t kGeneratedPasswordLength = 24;

// A password of kGeneratedPasswordLength characters from the cryptographic random source, with
// at least one upper-case letter, one lower-case letter, one digit and one symbol.
errs::Result<std::string> GeneratePassword();

// The --credentials-out file: CSV lines "taxId,userName,password", only ever appended to, each
// line fsynced before Append returns.
class CredentialsFile {
 public:
  // Opens `path` for appending: created 0600 when missing (with a header line); an existing file
  // must be a regular file of the user's own that group and others cannot read, else a
  // USAGE_ERROR with advice, and the file is left as it was.
  static errs::Result<CredentialsFile> Open(const std::string& path);
  CredentialsFile(CredentialsFile&& o) noexcept : path_(std::move(o.path_)), fd_(std::move(o.fd_)) {}
  CredentialsFile& operator=(CredentialsFile&&) = delete;

  // Appends one partner's line and fsyncs it. Safe to call from several threads.
  errs::Result<void> Append(std::string_view taxId, std::string_view userName, std::string_view password);
  const std::string& Path() const { return path_; }

 private:
  CredentialsFile(std::string path, util::Fd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  std::string path_;
  util::Fd fd_;
  std::mutex mu_;
};

// A CSV field: as it is, or in double quotes (quotes doubled) when it holds a comma, a quote or a
// line break.
std::string CsvField(std::string_view s);

}  // namespace tamrix::onboard
