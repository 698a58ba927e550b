/*
 * Makes random partner passwords and keeps the append-only file they are stored in.
 * GeneratePassword draws unbiased characters from four character sets and draws again until all
 * four appear. CredentialsFile::Open checks the file's type, owner, mode and size. It then either
 * writes the header into an empty file or reads the stored passwords back by tax id through
 * CsvReader. Append writes one CSV line per new tax id under a mutex, then waits for GroupSync to
 * report it durable. Password buffers are overwritten with SecureZero once they are done with.
 */
#include "onboard/credentials.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include <fmt/format.h>

#include "onboard/csv.hpp"
#include "util/random.hpp"
#include "util/strings.hpp"

namespace tamrix::onboard {

namespace {
// The letter sets lack I, O and l, and the digits lack 0 and 1.
constexpr std::string_view kUpper = "ABCDEFGHJKLMNPQRSTUVWXYZ";
constexpr std::string_view kLower = "abcdefghijkmnopqrstuvwxyz";
constexpr std::string_view kDigits = "23456789";
constexpr std::string_view kSymbols = "!#%+-.:=?@_~";
}  // namespace

errs::Result<std::string> GeneratePassword() {
  const std::string alphabet =
      std::string(kUpper) + std::string(kLower) + std::string(kDigits) + std::string(kSymbols);
  // The largest multiple of the alphabet's size below 256: bytes past it are drawn again, so
  // every character is equally likely.
  const unsigned limit = 256 - (256 % alphabet.size());
  for (;;) {
    std::string pw;
    // Bytes come 64 at a time; once the password is full, the rest of a draw is skipped.
    while (pw.size() < kGeneratedPasswordLength) {
      std::array<unsigned char, 64> bytes{};
      TRY(util::CryptoRandom(bytes.data(), bytes.size()));
      for (unsigned char b : bytes) {
        if (b >= limit || pw.size() == kGeneratedPasswordLength) continue;
        pw.push_back(alphabet[b % alphabet.size()]);
      }
    }
    auto has = [&](std::string_view set) { return pw.find_first_of(set) != std::string::npos; };
    // A password lacking any of the four sets is wiped and a whole new one is drawn.
    if (has(kUpper) && has(kLower) && has(kDigits) && has(kSymbols)) return pw;
    util::SecureZero(pw.data(), pw.size());
  }
}

// Example: a"b becomes "a""b" with the inner quote doubled; a field with no comma, quote or line
// break is returned as it is.
std::string CsvField(std::string_view s) {
  if (s.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(s);
  std::string out = "\"";
  for (char c : s) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  return out + "\"";
}

namespace {

// The largest credentials file read back: about half a million partners' lines.
constexpr std::size_t kMaxCredentialsFileSize = std::size_t{64} << 20;

// The passwords by tax id of a credentials file's text; the first line of a tax id counts (a
// later one was never written by this program).
errs::Result<std::map<std::string, std::string, std::less<>>> readPasswords(std::string_view text) {
  std::map<std::string, std::string, std::less<>> out;
  CsvReader reader = CsvReader::FromText(text);
  CsvRecord rec;
  std::optional<std::size_t> taxCol, pwCol;
  // The first record is the header; every later one is a data line.
  for (bool header = true;; header = false) {
    TRY_ASSIGN(const bool more, reader.Next(rec));
    if (!more) break;
    if (header) {
      for (std::size_t i = 0; i < rec.fields.size(); ++i) {
        // Names match regardless of case. If a name appears twice, the later column is used.
        if (util::ToLower(rec.fields[i]) == "taxid") taxCol = i;
        if (util::ToLower(rec.fields[i]) == "password") pwCol = i;
      }
      if (!taxCol || !pwCol)
        return errs::fail(errs::error::plain("its first line is not a header naming taxId and password"));
      continue;
    }
    // A line must reach both chosen columns; extra fields are allowed.
    if (rec.fields.size() <= std::max(*taxCol, *pwCol)) {
      return errs::fail(
          errs::Errorf("line {} has {} fields, fewer than the header", rec.line, rec.fields.size()));
    }
    // try_emplace keeps the first password seen for a tax id and ignores later ones.
    out.try_emplace(rec.fields[*taxCol], rec.fields[*pwCol]);
  }
  for (std::string& f : rec.fields) util::SecureZero(f.data(), f.size());
  return out;
}

}  // namespace

errs::Result<CredentialsFile> CredentialsFile::Open(const std::string& path) {
  auto refuse = [&](std::string why) {
    return errs::fail(errs::WithHint(errs::UsageErrorf("--credentials-out {}: {}", path, why),
                                     fmt::format("it receives passwords: `chmod 600 {}` if it is yours, or "
                                                 "name a new file",
                                                 path)));
  };
  // O_NOFOLLOW makes a symbolic link fail with ELOOP. O_NONBLOCK keeps the open from waiting on a
  // FIFO, which the regular-file check below then refuses. O_APPEND puts every write at the end.
  // 0600 applies only when the file is created.
  const int fd =
      ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) {
    if (errno == ELOOP) return refuse("is a symbolic link");
    return errs::fail(errs::UsageErrorf("--credentials-out: {}", util::OsError("open", path, errno).text()));
  }
  // owned closes the descriptor on every early return below.
  util::Fd owned(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errs::fail(util::OsError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return refuse("is not a regular file");
  if (st.st_uid != ::geteuid()) return refuse("belongs to another user");
  if ((st.st_mode & 077) != 0) {
    return refuse(fmt::format("group or others may access it (mode {:04o})", st.st_mode & 07777));
  }
  // The size is checked before anything is read, so an oversized file is refused without being
  // loaded.
  if (static_cast<std::size_t>(st.st_size) > kMaxCredentialsFileSize) {
    return errs::fail(
        errs::WithHint(errs::UsageErrorf("--credentials-out {} is larger than {} MiB; it is not read", path,
                                         kMaxCredentialsFileSize >> 20),
                       "name the credentials file of this batch; a file per batch keeps each one small"));
  }
  CredentialsFile out(path, std::move(owned));
  // A new or empty file gets the header line, fsynced, so a later Open finds the taxId and
  // password columns.
  if (st.st_size == 0) {
    if (!util::WriteAll(fd, std::string(kCredentialsHeader) + "\n") || ::fsync(fd) != 0) {
      return errs::fail(util::OsError("write", path, errno));
    }
    return out;
  }
  TRY_ASSIGN(std::string text, util::ReadAll(fd, path, static_cast<std::size_t>(st.st_size)));
  auto passwords = readPasswords(text);
  // Recorded before the text is wiped, since the wiped buffer no longer shows its last byte.
  const bool endsWithNewline = !text.empty() && text.back() == '\n';
  util::SecureZero(text.data(), text.size());
  if (!passwords) {
    return errs::fail(errs::WithHint(errs::UsageErrorf("--credentials-out {} is not a credentials file: {}",
                                                       path, passwords.error().text()),
                                     "name the file an earlier run wrote its passwords to, or a new file"));
  }
  out.passwords_ = std::move(*passwords);
  // A line a crash left unfinished is ended, so that the next one stays a line of its own.
  if (!endsWithNewline && (!util::WriteAll(out.fd_.fd, "\n") || ::fsync(out.fd_.fd) != 0)) {
    return errs::fail(util::OsError("write", path, errno));
  }
  return out;
}

// mu_ and sync_ are not moved; the new object starts with fresh ones of its own.
CredentialsFile::CredentialsFile(CredentialsFile&& o) noexcept
    : path_(std::move(o.path_)), fd_(std::move(o.fd_)), passwords_(std::move(o.passwords_)) {}

CredentialsFile::~CredentialsFile() {
  // Stored passwords are wiped before the map frees them.
  for (auto& [taxId, pw] : passwords_) util::SecureZero(pw.data(), pw.size());
}

std::optional<std::string> CredentialsFile::PasswordOf(std::string_view taxId) const {
  // Returns a copy taken under the lock, since Append may change the map from another thread.
  std::lock_guard lock(mu_);
  auto it = passwords_.find(taxId);
  if (it == passwords_.end()) return std::nullopt;
  return it->second;
}

// The line is built outside the lock. The duplicate check, the write and the map update all happen
// under one lock, so two threads cannot both write a line for one tax id.
errs::Result<void> CredentialsFile::Append(const CredentialsLine& l) {
  std::string line = CsvField(l.taxId) + "," + CsvField(l.userName) + "," + CsvField(l.email) + "," +
                     CsvField(l.companyName) + "," + CsvField(l.password) + "\n";
  std::uint64_t ticket = 0;
  {
    std::lock_guard lock(mu_);
    if (passwords_.contains(l.taxId)) {
      util::SecureZero(line.data(), line.size());
      return errs::fail(errs::Errorf("{} already holds a password for tax id {}", path_, l.taxId));
    }
    const bool ok = util::WriteAll(fd_.fd, line);
    // errno is taken right after the write, before SecureZero and the other calls that follow.
    const int err = errno;
    util::SecureZero(line.data(), line.size());
    if (!ok) return errs::fail(util::OsError("write", path_, err));
    // The map gains the password only after its line was written.
    passwords_.emplace(std::string(l.taxId), std::string(l.password));
    ticket = sync_.Wrote();
  }
  // The wait runs outside the lock, so other threads can append meanwhile and one fsync can cover
  // all their lines.
  return sync_.WaitDurable(fd_.fd, path_, ticket);
}

}  // namespace tamrix::onboard
