// The private files of the token cache, tokens.json and the index beside it: reading and replacing
// them under the private-file rules, their locks, their directory, and the SECRET_ERROR records
// (with their hints) that both backends report.
#pragma once

#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "errs/errs.hpp"
#include "secret/entry.hpp"
#include "util/fs.hpp"

namespace tamrix::secret::detail {

inline constexpr std::string_view kBrokenFileHint =
    "the file is left as it is: repair it, or move it aside and sign in again with \"tamrix admin auth "
    "login\"";
inline constexpr std::string_view kKeyringHint =
    "check that the Secret Service (gnome-keyring) is running and its login collection is unlocked, then "
    "retry";

// A SECRET_ERROR record "<what>: <cause>" that keeps the cause, with an optional hint.
errs::ErrorPtr SecretError(std::string_view what, const errs::error& cause, std::string_view hint = {});

// Checks the directory of a token file against the private-file rules (absent is fine):
// SECRET_ERROR "unsafe token cache directory: ..." with a hint when it breaks one.
errs::Result<void> CheckTokenDir(const std::string& path);

// The text of a token file for a read (`forWrite` false) or for a read-modify-write. A directory
// or file that breaks the private-file rules is refused either way. A missing file is empty text;
// so is one that cannot be read, for a read only: a write would replace every entry it could not
// see.
errs::Result<std::string> ReadTokenFile(const std::string& path, bool forWrite);

// Replaces a token file; the caller holds its lock.
errs::Result<void> WriteTokenFile(const std::string& path, std::string_view text);

// The lock of a token file, held across a read-modify-write so that concurrent processes lose no
// change; SECRET_ERROR when it cannot be had ("unsafe token file" when the lock file is a
// symbolic link or not a regular file), and the cancellation itself on a stop request.
errs::Result<util::FileLock> LockTokenFile(const std::string& path, std::stop_token stop);

// What a read-modify-write of a token file would refuse, looked up without opening, locking or
// creating anything: the directory (CheckTokenDir), the file itself and its lock file, each a
// SECRET_ERROR "unsafe token ..." with the hint a write would give. Absent files are fine.
errs::Result<void> CheckTokenFileForWrite(const std::string& path);

// Checks the directory of a token file as CheckTokenDir does, then creates it (0700) when it is
// missing; a failure to create it is a SECRET_ERROR "<what>: <reason>".
errs::Result<void> EnsureTokenDir(const std::string& path, std::string_view what);

// The object under `member` of the top-level object; nullptr when the document or the member is
// null or the member is missing.
errs::Result<const nlohmann::json*> ObjectMember(const nlohmann::json& doc, const char* member);

// RFC 3339 text covers the years 0 to 9999 only; an expiry outside them could not be read back, so
// storing it would make the whole cache unreadable. A plain error naming expiresAt.
errs::Result<void> CheckEncodable(const Entry& e);

}  // namespace tamrix::secret::detail
