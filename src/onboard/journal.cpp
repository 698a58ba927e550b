/*
 * Keeps an append-only JSON Lines journal of each row's steps and rebuilds each row's history from
 * it. Open checks the file's permissions and first line, takes a non-blocking lock, opens the file
 * for appending and replays what is already there into history_. Read replays without a lock and
 * drops an unfinished last line. ReplayInto applies lines in order, so the last line for a key and
 * step wins. Append writes a line under mu_ and may wait for an fsync that GroupSync shares among
 * writers.
 */
#include "onboard/journal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/sysmacros.h>

#include <cerrno>
#include <charconv>
#include <chrono>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "util/fs.hpp"
#include "util/private_file.hpp"
#include "util/strings.hpp"
#include "util/timeutil.hpp"

namespace tamrix::onboard {

namespace {

// Indexed by StepState's value.
constexpr std::string_view kStates[] = {"none", "sending", "done", "failed", "unknown"};

// The loop starts at 1, so "none" is never accepted from a journal line; an unknown name gives
// nothing.
std::optional<StepState> stateFrom(std::string_view s) {
  for (int i = 1; i < 5; ++i) {
    if (kStates[i] == s) return static_cast<StepState>(i);
  }
  return std::nullopt;
}

// The most of a file read to tell whether it is a journal: longer than any first line of ours.
constexpr std::size_t kFirstLineLimit = std::size_t{1} << 20;

// Whether `text` can be a journal: empty, or its first line is a whole journal line.
bool isJournalText(std::string_view text) {
  // Leading blank space is skipped before the first line is judged.
  const std::size_t start = text.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos) return true;
  const std::size_t end = text.find('\n', start);
  // A first line a crash cut short (or longer than what was read) is still ours.
  if (end == std::string_view::npos) return text.substr(start).starts_with("{\"time\":");
  std::vector<int> damaged;
  (void)Replay(text.substr(start, end - start), damaged);
  return damaged.empty();
}

// Refuses an existing file whose first line is not a journal line.
errs::Result<void> checkFirstLine(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return {};  // missing, or refused with its reason when opened for the run
  util::Fd owned(fd);
  struct stat st {};
  // A file fstat cannot read, or one that is not regular, passes here; the caller's own open
  // judges it.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return {};
  // One pread of at most kFirstLineLimit bytes from offset 0; a shorter read only means less text
  // to judge. O_NONBLOCK keeps the open of a FIFO from waiting for a writer.
  std::string head(kFirstLineLimit, '\0');
  const ssize_t n = ::pread(fd, head.data(), head.size(), 0);
  if (n < 0) return errs::fail(util::OsError("read", path, errno));
  head.resize(static_cast<std::size_t>(n));
  if (isJournalText(head)) return {};
  return errs::fail(errs::WithHint(
      errs::UsageErrorf(
          "{} is not a journal (its first line is not a journal line); nothing was written or sent", path),
      "give --journal a new file or the journal of an earlier run of this manifest"));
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
  // The time is when the line is encoded.
  j["time"] = util::FormatRFC3339Nano(util::Time::Now().UTC());
  j["key"] = e.key;
  j["line"] = e.line;
  j["step"] = StepName(e.step);
  j["state"] = StateName(e.state);
  // Empty values are left out of the line; ReplayInto's textOf reads a missing key as "".
  if (!e.fields.empty()) j["fields"] = e.fields;
  if (!e.credentials.empty()) j["credentials"] = e.credentials;
  if (!e.documentId.empty()) j["documentId"] = e.documentId;
  if (!e.requestId.empty()) j["requestId"] = e.requestId;
  if (!e.errorCode.empty()) j["errorCode"] = e.errorCode;
  // An httpStatus of 0 means none and is not written.
  if (e.httpStatus != 0) j["httpStatus"] = e.httpStatus;
  if (!e.message.empty()) j["message"] = e.message;
  if (!e.manifest.empty()) j["manifest"] = e.manifest;
  if (!e.run.empty()) j["run"] = e.run;
  // Compact, so one entry is one line; replace makes invalid UTF-8 in a value into replacement
  // characters instead of throwing.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::map<std::string, RowHistory> Replay(std::string_view text, std::vector<int>& damagedLines) {
  std::map<std::string, RowHistory> out;
  ReplayInto(text, out, damagedLines);
  return out;
}

void ReplayInto(std::string_view text, std::map<std::string, RowHistory>& out, std::vector<int>& damagedLines,
                int firstLine) {
  // Numbers in damagedLines count from firstLine, so a replayed tail of a file reports line
  // numbers of the whole file.
  int lineNo = firstLine - 1;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    // npos as the length takes the rest of the text, for a last line with no line feed.
    const std::string_view line = text.substr(start, nl == std::string_view::npos ? nl : nl - start);
    start = nl == std::string_view::npos ? text.size() : nl + 1;
    ++lineNo;
    // Blank lines still advance lineNo but are not damage.
    if (util::TrimSpace(line).empty()) continue;
    // With exceptions off, bad JSON parses to a discarded value, which fails is_object below.
    auto j = nlohmann::json::parse(line, nullptr, false);
    std::optional<StepState> state;
    bool ok = j.is_object() && j.contains("key") && j["key"].is_string() && j.contains("step") &&
              j["step"].is_string() && j.contains("state") && j["state"].is_string();
    if (ok) {
      state = stateFrom(j["state"].get<std::string>());
      const std::string step = j["step"].get<std::string>();
      // "none", an unknown state or an unknown step makes the line damaged.
      ok = state && *state != StepState::None && (step == "document" || step == "register");
    }
    if (!ok) {
      damagedLines.push_back(lineNo);
      continue;
    }
    // The first line for a key creates its history.
    RowHistory& h = out[j["key"].get<std::string>()];
    StepRecord& rec = h.Of(j["step"] == "document" ? Step::Document : Step::Register);
    auto textOf = [&](const char* k) {
      auto it = j.find(k);
      return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    rec.state = *state;
    rec.inFlight = *state == StepState::Sending;
    rec.time = textOf("time");
    rec.manifest = textOf("manifest");
    rec.run = textOf("run");
    if (*state == StepState::Sending) {
      // Each sending line replaces the fields of the earlier attempt; credentials are kept from an
      // earlier line when this one has none.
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
      // These are reset from every accepted line: a done line without errorCode clears the code of
      // an earlier failure.
      rec.documentId = textOf("documentId");
      rec.requestId = textOf("requestId");
      rec.errorCode = textOf("errorCode");
      rec.message = textOf("message");
      auto hs = j.find("httpStatus");
      // A status that is missing or not an integer reads as 0.
      rec.httpStatus = hs != j.end() && hs->is_number_integer() ? hs->get<int>() : 0;
    }
  }
  // A step whose last line is still "sending" never recorded an end, so its result is unknown;
  // inFlight still marks that it was sent.
  for (auto& [key, h] : out) {
    for (StepRecord* r : {&h.document, &h.registration}) {
      if (r->state == StepState::Sending) r->state = StepState::Unknown;
    }
  }
}

errs::Result<Journal> Journal::Open(const std::string& path, bool create, std::stop_token stop,
                                    std::vector<int>& damagedLines) {
  if (auto ok = util::CheckPrivateFile(path); !ok) {
    return errs::fail(errs::WithHint(errs::UsageErrorf("journal {}: {}", path, ok.error().text()),
                                     "give another file with --journal, or move this one away"));
  }
  Journal j(path);
  // A missing file without `create` gives a journal with no fd: Append fails and Sync does
  // nothing.
  if (!create && ::access(path.c_str(), F_OK) != 0 && errno == ENOENT) return j;
  // Another file given by mistake (the manifest, a report) is left exactly as it is, without even
  // a lock file beside it.
  TRY(checkFirstLine(path));
  // A journal belongs to one run at a time: a second run is told at once who holds it.
  auto lock = util::FileLock::Acquire(path, stop, std::chrono::milliseconds(0));
  if (!lock) {
    if (lock.error().sysErrno() != EWOULDBLOCK) return errs::fail(lock.error());
    // The process is looked up from the lock file only to name it in the message.
    const std::optional<long> holder = LockHolder(path + ".lock");
    return errs::fail(errs::WithHint(
        errs::New(errs::CatBusy, errs::Code::JournalBusy,
                  fmt::format("another run{} is using journal {}; nothing was sent",
                              holder ? fmt::format(" (process {})", *holder) : std::string(), path)),
        "wait for that run to end, then run the same command again (it goes on where that run stopped)"));
  }
  // The lock lives as long as the Journal and is released with it.
  j.lock_.emplace(std::move(*lock));
  int flags = O_RDWR | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
  if (create) flags |= O_CREAT;
  const int fd = ::open(path.c_str(), flags, 0600);
  if (fd < 0) {
    // The file vanished between access and open.
    if (errno == ENOENT && !create) return j;
    return errs::fail(util::OsError("open", path, errno));
  }
  j.fd_ = util::Fd(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errs::fail(util::OsError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return errs::fail(errs::UsageErrorf("journal {} is not a regular file", path));
  TRY_ASSIGN(const std::string text, util::ReadAll(fd, path, static_cast<std::size_t>(st.st_size)));
  // Group or other permission bits are cleared to 0600; a failed fchmod is ignored.
  if ((st.st_mode & 077) != 0) ::fchmod(fd, 0600);
  // Append uses this to end a line that a crash left cut short.
  j.endsWithNewline_ = text.empty() || text.back() == '\n';
  j.history_ = Replay(text, damagedLines);
  return j;
}

errs::Result<std::map<std::string, RowHistory>> Journal::Read(const std::string& path,
                                                              std::vector<int>& damagedLines) {
  if (auto ok = util::CheckPrivateFile(path); !ok) {
    return errs::fail(errs::WithHint(errs::UsageErrorf("journal {}: {}", path, ok.error().text()),
                                     "give another file with --journal, or move this one away"));
  }
  TRY(checkFirstLine(path));
  auto fd = util::OpenRegularNoFollow(path, O_RDONLY | O_CLOEXEC);
  if (!fd) {
    if (fd.error().sysErrno() == ENOENT) return std::map<std::string, RowHistory>{};
    return errs::fail(errs::WithHint(errs::UsageErrorf("journal {}: {}", path, fd.error().text()),
                                     "give another file with --journal, or move this one away"));
  }
  TRY_ASSIGN(std::string text, util::ReadAll(fd->fd, path));
  // A run may be writing its next line: a last line without its end is not damage.
  if (!text.empty() && text.back() != '\n') text.erase(text.find_last_of('\n') + 1);
  return Replay(text, damagedLines);
}

std::optional<long> LockHolder(const std::string& lockPath) {
  struct stat st {};
  if (::stat(lockPath.c_str(), &st) != 0) return std::nullopt;
  auto locks = util::ReadFile("/proc/locks");
  if (!locks) return std::nullopt;
  // "1: FLOCK  ADVISORY  WRITE 4242 08:01:1234567 0 EOF": the device's major and minor in hex.
  const std::string dev = fmt::format("{:02x}:{:02x}:{}", major(st.st_dev), minor(st.st_dev), st.st_ino);
  for (const std::string& line : util::Split(*locks, '\n')) {
    std::vector<std::string_view> fields;
    for (std::size_t at = 0; (at = line.find_first_not_of(' ', at)) != std::string::npos;) {
      const std::size_t to = std::min(line.find(' ', at), line.size());
      fields.push_back(std::string_view(line).substr(at, to - at));
      at = to;
    }
    // Field 1 is the lock type, 4 the process id and 5 the device and inode; only flock locks on
    // this file count.
    if (fields.size() < 6 || fields[1] != "FLOCK" || fields[5] != dev) continue;
    long pid = 0;
    // The first matching line's process id is returned.
    if (std::from_chars(fields[4].data(), fields[4].data() + fields[4].size(), pid).ec == std::errc())
      return pid;
  }
  return std::nullopt;
}

// mu_ and sync_ are not moved: the new journal starts with fresh ones, so it must not be moved
// while another thread appends or waits.
Journal::Journal(Journal&& o) noexcept
    : path_(std::move(o.path_)),
      lock_(std::move(o.lock_)),
      fd_(std::move(o.fd_)),
      endsWithNewline_(o.endsWithNewline_),
      history_(std::move(o.history_)) {}

errs::Result<void> Journal::Append(const JournalEntry& e, bool durable) {
  std::string line = EncodeEntry(e);
  std::uint64_t ticket = 0;
  {
    std::lock_guard lock(mu_);
    if (fd_.fd < 0) return errs::fail(errs::Errorf("journal {} is not open for writing", path_));
    // A line a crash left unfinished is ended first, so that ours stays a line of its own.
    if (!endsWithNewline_) line.insert(line.begin(), '\n');
    if (!util::WriteAll(fd_.fd, line)) return errs::fail(util::OsError("write", path_, errno));
    endsWithNewline_ = true;
    // The ticket is taken under mu_ after the write, so tickets follow the order of the lines in
    // the file.
    ticket = sync_.Wrote();
  }
  if (!durable) return {};
  // The wait is outside mu_, so other appends go on while this one waits for the fsync.
  return sync_.WaitDurable(fd_.fd, path_, ticket);
}

errs::Result<void> Journal::Sync() {
  // A journal opened without a file has nothing to sync.
  if (fd_.fd < 0) return {};
  return sync_.SyncAll(fd_.fd, path_);
}

}  // namespace tamrix::onboard
