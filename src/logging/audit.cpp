#include "logging/audit.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "util/fs.hpp"

namespace tamrix::logging {
namespace {

// The default log location, or the plain error when no state directory is known.
errs::Result<std::string> defaultPath() {
  std::string state = util::Getenv("XDG_STATE_HOME");
  if (state.empty()) {
    if (auto home = util::UserHomeDir(); home) {
      state = util::JoinPath(*home, ".local/state");
    } else if (auto cache = util::UserCacheDir(); cache) {
      state = *cache;
    } else {
      return errs::fail(errs::error::plain("cannot resolve user state directory"));
    }
  }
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
  // The encoder leaves "<", ">" and "&" alone; `replace` turns invalid UTF-8 into U+FFFD instead
  // of throwing, so dump cannot fail here.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

errs::Result<void> AuditLogger::Append(AuditEvent ev) {
  if (!enabled_) return {};
  if (ev.Time.IsZero()) ev.Time = util::Time::Now().UTC();
  const std::string line = EncodeAuditLine(ev);

  std::lock_guard lock(mu_);
  int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return errs::fail(util::OsError("open", path_, errno));
  // One write call: with O_APPEND the line lands whole at the end, whoever else is appending.
  ssize_t n = ::write(fd, line.data(), line.size());
  int err = errno;
  ::close(fd);
  if (n < 0) return errs::fail(util::OsError("write", path_, err));
  if (static_cast<std::size_t>(n) != line.size()) {
    return errs::fail(errs::Errorf("write {}: short write", path_));
  }
  return {};
}

errs::Result<std::shared_ptr<AuditLogger>> NewAuditLogger(bool enabled, const std::string& path) {
  if (!enabled) return std::make_shared<AuditLogger>();
  std::string p = path;
  if (p.empty()) {
    TRY_ASSIGN(p, defaultPath());
  }
  TRY(util::MkdirAll(util::Dirname(p), 0700));
  return std::make_shared<AuditLogger>(std::move(p));
}

errs::Result<void> Append(const std::shared_ptr<AuditLogger>& l, AuditEvent ev) {
  if (!l) return {};
  return l->Append(std::move(ev));
}

bool Enabled(const std::shared_ptr<AuditLogger>& l) { return l && l->Enabled(); }

std::string Path(const std::shared_ptr<AuditLogger>& l) { return l ? l->Path() : std::string(); }

}  // namespace tamrix::logging
