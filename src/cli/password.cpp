#include "cli/password.hpp"

#include <termios.h>
#include <unistd.h>
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <utility>

#include "tui/terminal.hpp"
#include "util/fs.hpp"
#include "util/strings.hpp"

namespace tamrix::cli {

void scrubEnv(const char* name) {
  const std::size_t len = std::strlen(name);
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (std::strncmp(*e, name, len) == 0 && (*e)[len] == '=') {
      char* value = *e + len + 1;
      util::SecureZero(value, std::strlen(value));
    }
  }
  ::unsetenv(name);
}

namespace {

// The values takeSecretEnv took, one slot per name of kSecretEnvVars.
using TakenValues = std::array<std::optional<SecretBuffer>, std::size(kSecretEnvVars)>;
TakenValues& takenValues() {
  static TakenValues values;
  return values;
}

}  // namespace

void takeSecretEnv() {
  TakenValues& taken = takenValues();
  for (std::size_t i = 0; i < std::size(kSecretEnvVars); ++i) {
    // Copied from the block in place, never through a std::string that would keep an unwiped copy.
    const char* value = ::getenv(kSecretEnvVars[i]);
    if (value == nullptr) continue;
    taken[i].emplace(value);
    scrubEnv(kSecretEnvVars[i]);
  }
}

std::string_view secretEnv(std::string_view name) {
  const TakenValues& taken = takenValues();
  for (std::size_t i = 0; i < std::size(kSecretEnvVars); ++i) {
    if (name == kSecretEnvVars[i] && taken[i]) return taken[i]->view();
  }
  const char* value = ::getenv(std::string(name).c_str());
  return value != nullptr ? std::string_view(value) : std::string_view();
}

void wipeSecretEnv() {
  for (auto& value : takenValues()) value.reset();
}

// ---- readPassword ----------------------------------------------------------------------------

namespace {

// A usage error whose message ends in the cause's text; the cause stays in the chain.
errs::error usageError(std::string_view prefix, const errs::error& cause) {
  auto record = std::make_shared<errs::Error>(
      *errs::New(errs::CatUsage, errs::Code::UsageError, std::string(prefix) + cause.text()));
  record->Cause = cause;
  return errs::ErrorPtr(std::move(record));
}

// Reads one byte at a time from a descriptor, waiting on it together with the stop token.
class ByteReader {
 public:
  enum class Got { Byte, End, Canceled, Failed };

  ByteReader(int fd, std::stop_token stop) : fd_(fd), wake_(std::move(stop)) {}

  Got next(char& c) {
    for (;;) {
      errno = 0;
      switch (tui::WaitReadable(fd_, wake_.fd(), -1)) {
        case tui::WaitResult::Woken:
          return Got::Canceled;
        case tui::WaitResult::Error:
          return failed(errno ? errno : EBADF);
        case tui::WaitResult::Timeout:
          continue;
        case tui::WaitResult::Readable:
          break;
      }
      ssize_t n = ::read(fd_, &c, 1);
      if (n == 1) return Got::Byte;
      if (n == 0) return Got::End;
      if (errno == EINTR || errno == EAGAIN) continue;
      return failed(errno);
    }
  }

  // The failure of the last read as "read /dev/stdin: <reason>".
  const errs::error& failure() const { return failure_; }

 private:
  Got failed(int err) {
    failure_ = util::OsError("read", "/dev/stdin", err);
    return Got::Failed;
  }

  int fd_;
  tui::WakeFd wake_;
  errs::error failure_;
};

// Wipes the one-byte read slot on every way out.
struct ByteSlot {
  char c = 0;
  ~ByteSlot() { util::SecureZero(&c, 1); }
};

}  // namespace

errs::Result<SecretBuffer> readSecretLine(int fd, std::stop_token stop) {
  ByteReader in(fd, std::move(stop));
  SecretBuffer line;
  ByteSlot slot;
  for (;;) {
    switch (in.next(slot.c)) {
      case ByteReader::Got::Byte:
        if (slot.c != '\n') {
          line.push_back(slot.c);
          continue;
        }
        return line;
      case ByteReader::Got::End:
        return line;
      case ByteReader::Got::Canceled:
        return errs::fail(errs::error::canceled());
      case ByteReader::Got::Failed:
        return errs::fail(in.failure());
    }
  }
}

namespace {

// Source 1: the first line of standard input, without the line end.
errs::Result<SecretBuffer> readStdinLine(int fd, std::stop_token stop) {
  auto line = readSecretLine(fd, std::move(stop));
  if (!line) {
    if (errs::IsCanceled(line.error())) return line;
    return errs::fail(usageError("read password from stdin: ", line.error()));
  }
  while (!line->empty() && (line->view().back() == '\r' || line->view().back() == '\n')) line->pop_back();
  return line;
}

// The line typed at the no-echo prompt, with our own backspace handling.
errs::Result<SecretBuffer> readTypedLine(int fd, std::stop_token stop) {
  ByteReader in(fd, std::move(stop));
  SecretBuffer line;
  ByteSlot slot;
  for (;;) {
    switch (in.next(slot.c)) {
      case ByteReader::Got::Byte:
        if (slot.c == '\n') return line;
        if (slot.c == '\b') {
          line.pop_back();
        } else if (slot.c != '\r') {
          line.push_back(slot.c);
        }
        continue;
      case ByteReader::Got::End:
        if (line.empty()) return errs::fail(usageError("read password: ", errs::error::plain("EOF")));
        return line;
      case ByteReader::Got::Canceled:
        return errs::fail(errs::error::canceled());
      case ByteReader::Got::Failed:
        return errs::fail(usageError("read password: ", in.failure()));
    }
  }
}

// Source 4: prompt, no-echo read, terminal restored, newline.
errs::Result<SecretBuffer> promptNoEcho(int fd, std::string_view prompt, util::Writer& out,
                                        std::stop_token stop) {
  // Echo goes off before the prompt shows: keys typed the moment it appears are never echoed.
  // A lost prompt does not stop the user from typing.
  errs::Result<SecretBuffer> result = [&]() -> errs::Result<SecretBuffer> {
    tui::TermiosGuard guard(fd);
    if (!guard.active()) {
      (void)out.Write(prompt);
      return errs::fail(usageError("read password: ", util::OsError("tcgetattr", "/dev/stdin", errno)));
    }
    if (auto applied = guard.Apply(tui::NoEchoMode(*guard.saved())); !applied) {
      (void)out.Write(prompt);
      return errs::fail(usageError("read password: ", applied.error()));
    }
    // Back from Ctrl+Z: the shell's output has moved the cursor, so ask again on a fresh line. Set
    // before the prompt shows, so a Ctrl+Z the moment it appears still brings it back.
    tui::OnResume(guard, [&out, prompt = std::string(prompt)] { (void)out.Write("\n" + prompt); });
    (void)out.Write(prompt);
    auto line = readTypedLine(fd, std::move(stop));
    // A half-typed password must not be left for the next reader of the terminal (the shell
    // would echo it).
    if (!line && errs::IsCanceled(line.error())) ::tcflush(fd, TCIFLUSH);
    return line;
  }();
  (void)out.Write("\n");
  return result;
}

}  // namespace

errs::Result<SecretBuffer> readPassword(bool fromStdin, std::string_view envName, std::string_view prompt,
                                        bool noPrompt, util::Writer& promptOut, int stdinFd,
                                        std::stop_token stop) {
  if (fromStdin) return readStdinLine(stdinFd, std::move(stop));

  if (!envName.empty()) {
    // Read in place rather than through a std::string, which would keep an unwiped copy.
    if (const std::string_view value = secretEnv(envName); !value.empty()) return SecretBuffer(value);
  }

  if (noPrompt) {
    return errs::fail(errs::UsageErrorf(
        "password required but --no-prompt is set; pipe via --password-stdin or export {}", envName));
  }

  if (tui::IsTerminal(stdinFd)) return promptNoEcho(stdinFd, prompt, promptOut, std::move(stop));

  return errs::fail(errs::UsageErrorf("stdin is not a terminal; pass --password-stdin or set {}", envName));
}

}  // namespace tamrix::cli
