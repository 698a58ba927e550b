#include "onboard/journal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "util/private_file.hpp"
#include "util/strings.hpp"
#include "util/timeutil.hpp"

namespace tamrix::onboard {

namespace {

constexpr std::string_view kStates[] = {"none", "sending", "done", "failed", "unknown"};

std::optional<StepState> stateFrom(std::string_view s) {
  for (int i = 1; i < 5; ++i) {
    if (kStates[i] == s) return static_cast<StepState>(i);
  }
  return std::nullopt;
}

}  // namespace

std::string_view StepName(Step s) {
  return s == Step::Document ? "document" : "register";
}

std::string_view StateName(StepState s) {
  return kStates[static_cast<int>(s)];
}

std::string EncodeEntry(const JournalEntry& e) {
  nlohmann::ordered_json j;
  j["time"] = util::FormatRFC3339Nano(util::Time::Now().UTC());
  j["key"] = e.key;
  j["line"] = e.line;
  j["step"] = StepName(e.step);
  j["state"] = StateName(e.state);
  if (!e.fields.empty()) j["fields"] = e.fields;
  if (!e.credentials.empty()) j["credentials"] = e.credentials;
  if (!e.documentId.empty()) j["documentId"] = e.documentId;
  if (!e.requestId.empty()) j["requestId"] = e.requestId;
  if (!e.errorCode.empty()) j["errorCode"] = e.errorCode;
  if (e.httpStatus != 0) j["httpStatus"] = e.httpStatus;
  if (!e.message.empty()) j["message"] = e.message;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::map<std::string, RowHistory> Replay(std::string_view text, std::vector<int>& damagedLines) {
  std::map<std::string, RowHistory> out;
  int lineNo = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    const std::string_view line = text.substr(start, nl == std::string_view::npos ? nl : nl - start);
    start = nl == std::string_view::npos ? text.size() : nl + 1;
    ++lineNo;
    if (util::TrimSpace(line).empty()) continue;
    auto j = nlohmann::json::parse(line, nullptr, false);
    std::optional<StepState> state;
    bool ok = j.is_object() && j.contains("key") && j["key"].is_string() && j.contains("step") &&
              j["step"].is_string() && j.contains("state") && j["state"].is_string();
    if (ok) {
      state = stateFrom(j["state"].get<std::string>());
      const std::string step = j["step"].get<std::string>();
      ok = state && *state != StepState::None && (step == "document" || step == "register");
    }
    if (!ok) {
      damagedLines.push_back(lineNo);
      continue;
    }
    RowHistory& h = out[j["key"].get<std::string>()];
    StepRecord& rec = h.Of(j["step"] == "document" ? Step::Document : Step::Register);
    auto textOf = [&](const char* k) {
      auto it = j.find(k);
      return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    rec.state = *state;
    rec.time = textOf("time");
    if (*state == StepState::Sending) {
      rec.fields.clear();
      if (std::string c = textOf("credentials"); !c.empty()) rec.credentials = std::move(c);
      if (auto f = j.find("fields"); f != j.end() && f->is_object()) {
        for (const auto& [k, v] : f->items()) {
          if (v.is_string()) rec.fields[k] = v.get<std::string>();
        }
      }
    }
    if (*state == StepState::Sending || *state == StepState::Done || *state == StepState::Failed ||
        *state == StepState::Unknown) {
      rec.documentId = textOf("documentId");
      rec.requestId = textOf("requestId");
      rec.errorCode = textOf("errorCode");
      rec.message = textOf("message");
      auto hs = j.find("httpStatus");
      rec.httpStatus = hs != j.end() && hs->is_number_integer() ? hs->get<int>() : 0;
    }
  }
  for (auto& [key, h] : out) {
    for (StepRecord* r : {&h.document, &h.registration}) {
      if (r->state == StepState::Sending) r->state = StepState::Unknown;
    }
  }
  return out;
}

errs::Result<Journal> Journal::Open(const std::string& path, bool create, std::stop_token stop,
                                    std::vector<int>& damagedLines) {
  if (auto ok = util::CheckPrivateFile(path); !ok) {
    return errs::fail(errs::WithHint(errs::UsageErrorf("journal {}: {}", path, ok.error().text()),
                                     "give another file with --journal, or move this one away"));
  }
  Journal j(path);
  if (!create && ::access(path.c_str(), F_OK) != 0 && errno == ENOENT) return j;
  TRY_ASSIGN(util::FileLock lock, util::FileLock::Acquire(path, stop));
  j.lock_.emplace(std::move(lock));
  int flags = O_RDWR | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
  if (create) flags |= O_CREAT;
  const int fd = ::open(path.c_str(), flags, 0600);
  if (fd < 0) {
    if (errno == ENOENT && !create) return j;
    return errs::fail(util::OsError("open", path, errno));
  }
  j.fd_ = util::Fd(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errs::fail(util::OsError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return errs::fail(errs::UsageErrorf("journal {} is not a regular file", path));
  if ((st.st_mode & 077) != 0) ::fchmod(fd, 0600);
  TRY_ASSIGN(const std::string text, util::ReadAll(fd, path, static_cast<std::size_t>(st.st_size)));
  j.endsWithNewline_ = text.empty() || text.back() == '\n';
  j.history_ = Replay(text, damagedLines);
  return j;
}

Journal::Journal(Journal&& o) noexcept
    : path_(std::move(o.path_)),
      lock_(std::move(o.lock_)),
      fd_(std::move(o.fd_)),
      endsWithNewline_(o.endsWithNewline_),
      history_(std::move(o.history_)) {}

errs::Result<void> Journal::Append(const JournalEntry& e) {
  std::string line = EncodeEntry(e);
  std::lock_guard lock(mu_);
  if (fd_.fd < 0) return errs::fail(errs::Errorf("journal {} is not open for writing", path_));
  // A line a crash left unfinished is ended first, so that ours stays a line of its own.
  if (!endsWithNewline_) line.insert(line.begin(), '\n');
  if (!util::WriteAll(fd_.fd, line) || ::fsync(fd_.fd) != 0) {
    return errs::fail(util::OsError("write", path_, errno));
  }
  endsWithNewline_ = true;
  return {};
}

}  // namespace tamrix::onboard
