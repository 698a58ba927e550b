#include "onboard/credentials.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include <fmt/format.h>

#include "util/random.hpp"
#include "util/strings.hpp"

namespace tamrix::onboard {

namespace {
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
    while (pw.size() < kGeneratedPasswordLength) {
      std::array<unsigned char, 64> bytes{};
      TRY(util::CryptoRandom(bytes.data(), bytes.size()));
      for (unsigned char b : bytes) {
        if (b >= limit || pw.size() == kGeneratedPasswordLength) continue;
        pw.push_back(alphabet[b % alphabet.size()]);
      }
    }
    auto has = [&](std::string_view set) { return pw.find_first_of(set) != std::string::npos; };
    if (has(kUpper) && has(kLower) && has(kDigits) && has(kSymbols)) return pw;
    util::SecureZero(pw.data(), pw.size());
  }
}

std::string CsvField(std::string_view s) {
  if (s.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(s);
  std::string out = "\"";
  for (char c : s) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  return out + "\"";
}

errs::Result<CredentialsFile> CredentialsFile::Open(const std::string& path) {
  auto refuse = [&](std::string why) {
    return errs::fail(errs::WithHint(errs::UsageErrorf("--credentials-out {}: {}", path, why),
                                     fmt::format("it receives passwords: `chmod 600 {}` if it is yours, or "
                                                 "name a new file",
                                                 path)));
  };
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) {
    if (errno == ELOOP) return refuse("is a symbolic link");
    return errs::fail(errs::UsageErrorf("--credentials-out: {}", util::OsError("open", path, errno).text()));
  }
  util::Fd owned(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errs::fail(util::OsError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return refuse("is not a regular file");
  if (st.st_uid != ::geteuid()) return refuse("belongs to another user");
  if ((st.st_mode & 077) != 0) {
    return refuse(fmt::format("group or others may access it (mode {:04o})", st.st_mode & 07777));
  }
  if (st.st_size == 0) {
    if (!util::WriteAll(fd, "taxId,userName,password\n") || ::fsync(fd) != 0) {
      return errs::fail(util::OsError("write", path, errno));
    }
  }
  return CredentialsFile(path, std::move(owned));
}

errs::Result<void> CredentialsFile::Append(std::string_view taxId, std::string_view userName,
                                           std::string_view password) {
  std::string line = CsvField(taxId) + "," + CsvField(userName) + "," + CsvField(password) + "\n";
  std::lock_guard lock(mu_);
  const bool ok = util::WriteAll(fd_.fd, line) && ::fsync(fd_.fd) == 0;
  const int err = errno;
  util::SecureZero(line.data(), line.size());
  if (!ok) return errs::fail(util::OsError("write", path_, err));
  return {};
}

}  // namespace tamrix::onboard
