// The audit log: one JSON line per gateway operation run from the command line, appended to a
// file that only the user can read. Never holds secrets or response bodies.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <utility>

#include "errs/errs.hpp"
#include "util/timeutil.hpp"

namespace tamrix::logging {

// One audited operation. Members are written in this order; those marked "when set" are left
// out when empty (or zero).
struct AuditEvent {
  util::Time Time{};        // "time": filled with the current time when zero; written in UTC
  std::string Command{};    // "command", always
  std::string Env{};        // "env", always
  std::string Username{};   // "username", when set
  std::string Method{};     // "method", when set
  std::string URL{};        // "url", when set: the API path only, never host or query
  int64_t HTTPStatus = 0;   // "httpStatus" (a number), when set
  std::string RequestID{};  // "requestId", when set
  std::string Outcome{};    // "outcome", always: "ok" or "error"
  std::string ErrorCode{};  // "errorCode", when set
  // What a batch step was about, so that "who onboarded partner X, when" is one search away.
  std::string TaxID{};           // "taxId", when set
  std::string DocumentNumber{};  // "documentNumber", when set
};

// The event as one JSON line ending in a line feed: "<", ">" and "&" unescaped, invalid UTF-8
// replaced by U+FFFD, time in UTC with trailing zeros of the fraction removed.
std::string EncodeAuditLine(const AuditEvent& ev);

// Appends events to the log file. Safe to share between threads.
class AuditLogger {
 public:
  // A disabled logger writes nothing.
  AuditLogger() = default;
  // A logger appending to `path`; `stop` ends a wait for the file's lock.
  explicit AuditLogger(std::string path, std::stop_token stop = {})
      : path_(std::move(path)), stop_(std::move(stop)), enabled_(true) {}

  // Writes one line with a single write() on the file opened in append mode (created with mode
  // 0600), under an advisory lock on the file, so lines never interleave, also between processes.
  // Every line stays a JSON object of its own: a line that an earlier writer left unfinished is
  // ended before ours starts, and when ours is cut short (a full disk) its part is taken off the
  // file again. The file is opened as util::OpenRegularNoFollow opens it: a symbolic link, a FIFO
  // or anything else that is not a regular file is refused, so the write never blocks. The lock
  // is waited for at most util::kLockWait, and a stop request ends the wait with
  // errs::error::canceled(). Does nothing when disabled. Other errors are plain errors.
  errs::Result<void> Append(AuditEvent ev);
  bool Enabled() const { return enabled_; }
  // The log file; empty when disabled.
  const std::string& Path() const { return path_; }

 private:
  std::mutex mu_;
  std::string path_;
  std::stop_token stop_;
  bool enabled_ = false;
};

// A logger for this invocation. Disabled: never fails and touches nothing. Enabled: the log is
// `path` when not empty (relative to the working directory), else <state dir>/tamrix/audit.log
// with the state directory from XDG_STATE_HOME, then $HOME/.local/state, then the user cache
// directory; none known is the plain error "cannot resolve user state directory". The log's
// directory is created now (mode 0700), the file on the first append. Something at the log's path
// that is not a regular file (a symbolic link, a FIFO, a directory) is refused now, with the plain
// error of util::CheckRegularOrAbsent (util::IsNotRegularError accepts it). `stop` ends the
// logger's lock waits.
errs::Result<std::shared_ptr<AuditLogger>> NewAuditLogger(bool enabled, const std::string& path,
                                                          std::stop_token stop = {});

// The same operations on a logger that may be absent: an absent logger is disabled.
errs::Result<void> Append(const std::shared_ptr<AuditLogger>& l, AuditEvent ev);
bool Enabled(const std::shared_ptr<AuditLogger>& l);
std::string Path(const std::shared_ptr<AuditLogger>& l);

}  // namespace tamrix::logging
