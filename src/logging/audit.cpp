#include "logging/audit.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

#include <nlohmann/json.hpp>

#include "util/fs.hpp"

namespace tamrix::logging {
namespace {

// The default log location, or the plain error when no state directory is known.
errs::Result<std::string> defaultPath() {
  TRY_ASSIGN(const std::string state, util::UserStateDir());
  return util::JoinPath(util::JoinPath(state, "tamrix"), "audit.log");
}

}  // namespace

std::string EncodeAuditLine(const AuditEvent& ev) {
  nlohmann::ordered_json j;
  j["time"] = util::FormatRFC3339Nano(ev.Time.UTC());
  j["command"] = ev.Command;
  j["env"] = ev.Env;
  if (!ev.Username.empty()) j["username"] = ev.Username;
  if (!ev.Method.empty()) j["method"] = ev.Method;
  if (!ev.URL.empty()) j["url"] = ev.URL;
  if (ev.HTTPStatus != 0) j["httpStatus"] = ev.HTTPStatus;
  if (!ev.RequestID.empty()) j["requestId"] = ev.RequestID;
  j["outcome"] = ev.Outcome;
  if (!ev.ErrorCode.empty()) j["errorCode"] = ev.ErrorCode;
  if (!ev.TaxID.empty()) j["taxId"] = ev.TaxID;
  if (!ev.DocumentNumber.empty()) j["documentNumber"] = ev.DocumentNumber;
  // The encoder leaves "<", ">" and "&" alone; `replace` turns invalid UTF-8 into U+FFFD instead
  // of throwing, so dump cannot fail here.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

errs::Result<void> AuditLogger::Append(AuditEvent ev) {
  if (!enabled_) return {};
  if (ev.Time.IsZero()) ev.Time = util::Time::Now().UTC();
  const std::string line = EncodeAuditLine(ev);

  std::lock_guard lock(mu_);
  auto opened = util::OpenRegularNoFollow(path_, O_RDWR | O_APPEND | O_CREAT, 0600);
  // A log we may append to but not read: the last byte stays unknown.
  if (!opened && opened.error().sysErrno() == EACCES) {
    opened = util::OpenRegularNoFollow(path_, O_WRONLY | O_APPEND);
  }
  if (!opened) return errs::fail(opened.error());
  const util::Fd f = std::move(*opened);
  // Other tamrix processes wait here, so the look at the last byte, the write and a repair are
  // one step. Without the lock (a file system that has none) the line is still written whole.
  if (auto locked = util::LockExclusive(f.fd, path_, stop_); !locked) {
    const int err = locked.error().sysErrno();
    if (errs::IsCanceled(locked.error()) || err == EWOULDBLOCK) return errs::fail(locked.error());
  }
  struct stat st {};
  const off_t end = ::fstat(f.fd, &st) == 0 ? st.st_size : 0;
  std::string out;
  char last = '\n';
  if (end > 0 && ::pread(f.fd, &last, 1, end - 1) == 1 && last != '\n') out = "\n";
  out += line;
  // One write call: with O_APPEND the line lands whole at the end, whoever else is appending.
  const ssize_t n = ::write(f.fd, out.data(), out.size());
  const int err = errno;
  if (n >= 0 && static_cast<std::size_t>(n) == out.size()) return {};
  if (n > 0 && ::ftruncate(f.fd, end) != 0) {
    return errs::fail(
        errs::Errorf("write {}: short write, and the partial line could not be removed", path_));
  }
  if (n < 0) return errs::fail(util::OsError("write", path_, err));
  return errs::fail(
      errs::Errorf("write {}: short write (no space left?); the partial line was removed", path_));
}

errs::Result<std::shared_ptr<AuditLogger>> NewAuditLogger(bool enabled, const std::string& path,
                                                          std::stop_token stop) {
  if (!enabled) return std::make_shared<AuditLogger>();
  std::string p = path;
  if (p.empty()) {
    TRY_ASSIGN(p, defaultPath());
  }
  // Refused before anything is created or sent; Append looks again when it opens the file.
  TRY(util::CheckRegularOrAbsent(p));
  TRY(util::MkdirAll(util::Dirname(p), 0700));
  return std::make_shared<AuditLogger>(std::move(p), std::move(stop));
}

errs::Result<void> Append(const std::shared_ptr<AuditLogger>& l, AuditEvent ev) {
  if (!l) return {};
  return l->Append(std::move(ev));
}

bool Enabled(const std::shared_ptr<AuditLogger>& l) {
  return l && l->Enabled();
}

std::string Path(const std::shared_ptr<AuditLogger>& l) {
  return l ? l->Path() : std::string();
}

}  // namespace tamrix::logging
