// Generated partner passwords and the file they are kept in.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "errs/errs.hpp"
#include "onboard/group_sync.hpp"
#include "util/fs.hpp"

namespace tamrix::onboard {

// Length of a generated password.
inline constexpr std::size_t kGeneratedPasswordLength = 24;

// A password of kGeneratedPasswordLength characters from the cryptographic random source, with
// at least one upper-case letter, one lower-case letter, one digit and one symbol.
errs::Result<std::string> GeneratePassword();

// The header line of a credentials file (without its line feed).
inline constexpr std::string_view kCredentialsHeader = "taxId,userName,email,companyName,password";

// One partner's line of the credentials file.
struct CredentialsLine {
  std::string_view taxId, userName, email, companyName, password;
};

// The --credentials-out file: CSV with a header, one line per tax id ever, only ever appended
// to, each line fsynced before Append returns. It is the one place a generated password lives:
// a partner's later sends read it back from here.
class CredentialsFile {
 public:
  // Opens `path` for appending: created 0600 when missing (with the header line); an existing file
  // must be a regular file of the user's own that group and others cannot read, and a
  // credentials file (its header names taxId and password), else a USAGE_ERROR with advice, and
  // the file is left as it was. The passwords it holds are read in.
  static errs::Result<CredentialsFile> Open(const std::string& path);
  CredentialsFile(CredentialsFile&& o) noexcept;
  CredentialsFile& operator=(CredentialsFile&&) = delete;
  ~CredentialsFile();

  // The password kept for `taxId`, if the file holds one.
  std::optional<std::string> PasswordOf(std::string_view taxId) const;
  // Appends one partner's line and returns once it is on disk (one fsync serves the lines several
  // threads appended meanwhile); a tax id the file already holds is an error (its line stays the
  // only one). Safe to call from several threads.
  errs::Result<void> Append(const CredentialsLine& line);
  const std::string& Path() const { return path_; }

 private:
  CredentialsFile(std::string path, util::Fd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  std::string path_;
  util::Fd fd_;
  std::map<std::string, std::string, std::less<>> passwords_;  // by tax id
  mutable std::mutex mu_;
  GroupSync sync_;
};

// A CSV field: as it is, or in double quotes (quotes doubled) when it holds a comma, a quote or a
// line break.
std::string CsvField(std::string_view s);

}  // namespace tamrix::onboard
