/*
 * Keeps the environment's ledger that all batch runs share. Open checks the file, opens it
 * append-only, takes the file lock for one catch-up and replays every whole line into history_.
 * After that, Claim and Append each take the process mutex and then the file lock, so only one
 * writer adds a line at a time. Claim first catches up on whatever other runs appended past
 * readTo_ and then decides from the replayed history whether the step may go out. A run is named
 * "PID:START" from /proc, so a live run is told apart from a dead one whose process id was reused.
 */
#include "onboard/ledger.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include <fmt/format.h>

#include "onboard/manifest.hpp"
#include "util/private_file.hpp"
#include "util/strings.hpp"
#include "util/timeutil.hpp"

namespace tamrix::onboard {

namespace {

// The start time of process `pid` (field 22 of /proc/PID/stat), empty when it does not exist.
std::string startTimeOf(long pid) {
  // A process that has exited has no stat file, so the result is empty and LiveOtherRun counts
  // that run as not alive.
  auto stat = util::ReadFile(fmt::format("/proc/{}/stat", pid));
  if (!stat) return {};
  // The command name in parentheses may hold blanks: the fields that follow start after the last ')'.
  const std::size_t close = stat->rfind(')');
  if (close == std::string::npos) return {};
  std::vector<std::string_view> fields;
  std::string_view rest = std::string_view(*stat).substr(close + 1);
  // Splits on single spaces and skips runs of them; in " S 1 ..." after the ')' the "S" becomes
  // fields[0], which is field 3, so fields[19] is field 22.
  for (std::size_t at = 0; (at = rest.find_first_not_of(' ', at)) != std::string_view::npos;) {
    const std::size_t to = std::min(rest.find(' ', at), rest.size());
    fields.push_back(rest.substr(at, to - at));
    at = to;
  }
  // The first field after the name is field 3.
  return fields.size() > 19 ? std::string(fields[19]) : std::string();
}

// Whether record `a` was written later than record `b` (by the time of their lines).
bool laterThan(const StepRecord& a, const StepRecord& b) {
  auto ta = util::ParseRFC3339(a.time);
  auto tb = util::ParseRFC3339(b.time);
  // When a time does not parse, a record with a readable time counts as later than one without;
  // when neither parses, `a` is not later.
  if (!ta || !tb) return ta.has_value();
  return *tb < *ta;
}

// Every refusal says nothing was sent and advises moving the ledger aside, at the cost of losing
// what earlier runs recorded.
errs::error refusal(const std::string& path, std::string_view why) {
  return errs::WithHint(
      errs::UsageErrorf("the ledger of earlier runs {}: {}; nothing was sent", path, why),
      fmt::format("move {} away and run the same command again (runs then no longer know what earlier runs "
                  "did in this environment)",
                  path));
}

}  // namespace

errs::Result<std::string> LedgerPathFor(std::string_view env) {
  TRY_ASSIGN(const std::string state, util::UserStateDir());
  // An environment name is a plain word; anything else would not make a file name of its own.
  std::string name(env);
  // Every character other than an ASCII letter, a digit, '-' or '_' becomes '_', so "prod/eu"
  // names onboard-prod_eu.ledger and cannot reach another directory.
  std::ranges::replace_if(
      name, [](char c) { return !(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_'); },
      '_');
  return util::JoinPath(util::JoinPath(state, "tamrix"), fmt::format("onboard-{}.ledger", name));
}

const std::string& ThisRun() {
  // Built once per process; when /proc cannot be read the start is empty and the id is "PID:".
  static const std::string run = fmt::format("{}:{}", ::getpid(), startTimeOf(::getpid()));
  return run;
}

std::optional<long> LiveOtherRun(std::string_view run) {
  // A line without a run id, or one written by this process, never counts as another live run.
  if (run.empty() || run == ThisRun()) return std::nullopt;
  const std::size_t colon = run.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  long pid = 0;
  // Only the digits before the colon are the process id: "123:456" gives 123, and a non-numeric or
  // non-positive id gives no run.
  if (std::from_chars(run.data(), run.data() + colon, pid).ec != std::errc() || pid <= 0) return std::nullopt;
  const std::string start = startTimeOf(pid);
  // A reused process id has a different start time, so a dead run's id that now belongs to some
  // other process is not taken for the run.
  if (start.empty() || start != run.substr(colon + 1)) return std::nullopt;
  return pid;
}

std::optional<long> LiveClaimant(const RowHistory& h) {
  for (const StepRecord* s : {&h.document, &h.registration}) {
    // Only a step whose last line is "sending" holds a claim; a live run whose steps are all done
    // or failed blocks nothing.
    if (!s->inFlight) continue;
    if (auto pid = LiveOtherRun(s->run)) return pid;
  }
  return std::nullopt;
}

std::map<std::string, RowHistory> JoinHistories(std::map<std::string, RowHistory> journal,
                                                const std::map<std::string, RowHistory>& ledger,
                                                std::string_view manifest) {
  // The journal map is taken by value and updated in place, so tax ids found only in the ledger
  // are added to it.
  for (const auto& [key, fromLedger] : ledger) {
    RowHistory& known = journal[key];
    for (Step step : {Step::Document, Step::Register}) {
      const StepRecord& l = fromLedger.Of(step);
      StepRecord& j = known.Of(step);
      // A step the ledger never saw leaves the journal's record as it is.
      if (l.state == StepState::None) continue;
      // The ledger's record says the same as the journal's and more (which run, which manifest).
      if (j.state != StepState::None && j.state != l.state && laterThan(j, l)) continue;
      // The journal record is kept only when its state differs and its line is later; on the same
      // state the ledger wins, since it also says which run and manifest wrote it. Its fields are
      // saved here to fill in a ledger record that has none.
      std::map<std::string, std::string> fields = std::move(j.fields);
      j = l;
      if (j.fields.empty()) j.fields = std::move(fields);
      // A manifest equal to this run's is dropped, so a non-empty manifest on a record always
      // names another manifest.
      if (j.manifest == manifest) j.manifest.clear();
    }
  }
  return journal;
}

std::map<std::string, DocumentUse> DocumentUses(const std::map<std::string, RowHistory>& ledger) {
  std::map<std::string, DocumentUse> out;
  const std::string column(kColumnNames[kDocumentNumber]);
  for (const auto& [key, h] : ledger) {
    const StepRecord& d = h.document;
    // A step that is done or whose outcome is unknown counts as having used its number; failed or
    // never-sent steps do not.
    if (d.state != StepState::Done && d.state != StepState::Unknown) continue;
    auto number = d.fields.find(column);
    if (number == d.fields.end() || number->second.empty()) continue;
    // emplace keeps the first entry, so when two tax ids used the same number the one that sorts
    // first is reported. The date is the first ten characters of the RFC 3339 time, its date part.
    out.emplace(number->second,
                DocumentUse{key, d.time.substr(0, std::min<std::size_t>(10, d.time.size())), d.manifest});
  }
  return out;
}

errs::Result<Ledger> Ledger::Open(const std::string& path, std::string manifest, bool create,
                                  std::stop_token stop, std::vector<int>& damagedLines) {
  // The file's ownership and kind are checked before anything is created or opened.
  if (auto ok = util::CheckPrivateFile(path); !ok) return errs::fail(refusal(path, ok.error().text()));
  Ledger l(path, std::move(manifest), std::move(stop));
  // Without `create` a missing ledger gives an empty history and no descriptor, and write then
  // refuses with "not open for writing".
  if (!create && ::access(path.c_str(), F_OK) != 0 && errno == ENOENT) return l;
  if (create) TRY(util::MkdirAll(util::Dirname(path), 0700));
  // O_APPEND makes each write land at the current end even while other runs append to the same
  // file.
  auto fd = util::OpenRegularNoFollow(path, O_RDWR | O_APPEND | O_CLOEXEC | (create ? O_CREAT : 0), 0600);
  if (!fd) {
    // Covers the file vanishing between the access check and the open.
    if (!create && fd.error().sysErrno() == ENOENT) return l;
    if (util::IsNotRegularError(fd.error())) return errs::fail(refusal(path, fd.error().text()));
    return errs::fail(fd.error());
  }
  l.fd_ = std::move(*fd);
  struct stat st {};
  if (::fstat(l.fd_.fd, &st) != 0) return errs::fail(util::OsError("stat", path, errno));
  // Group and other permission bits are cleared so the ledger ends up 0600.
  if ((st.st_mode & 077) != 0) ::fchmod(l.fd_.fd, 0600);
  // The lock is a local, so it is held only for this first catch-up and released when Open
  // returns.
  TRY_ASSIGN(const util::FileLock lock, util::FileLock::Acquire(path, l.stop_));
  TRY(l.catchUp(damagedLines));
  // A last line a crash cut short is skipped; the next line written ends it first.
  if (::fstat(l.fd_.fd, &st) == 0 && static_cast<std::size_t>(st.st_size) > l.readTo_)
    damagedLines.push_back(l.lines_ + 1);
  return l;
}

// The mutex is not moved; the new ledger starts with a fresh one, so a ledger must not be moved
// while another thread is using it.
Ledger::Ledger(Ledger&& o) noexcept
    : path_(std::move(o.path_)),
      manifest_(std::move(o.manifest_)),
      stop_(std::move(o.stop_)),
      fd_(std::move(o.fd_)),
      readTo_(o.readTo_),
      lines_(o.lines_),
      history_(std::move(o.history_)) {}

errs::Result<void> Ledger::catchUp(std::vector<int>& damagedLines) {
  struct stat st {};
  if (::fstat(fd_.fd, &st) != 0) return errs::fail(util::OsError("stat", path_, errno));
  const auto size = static_cast<std::size_t>(st.st_size);
  // The size is checked on every catch-up, so a ledger another run grew past the limit is refused
  // at the next Claim as well.
  if (size > kMaxLedgerSize) {
    return errs::fail(refusal(
        path_, fmt::format("it is larger than {} ({} bytes)", util::FormatSize(kMaxLedgerSize), size)));
  }
  if (size <= readTo_) return {};
  std::string chunk(size - readTo_, '\0');
  std::size_t got = 0;
  while (got < chunk.size()) {
    // pread at readTo_ + got leaves the descriptor's offset alone; a zero read ends the loop early
    // if the file shrank meanwhile.
    const ssize_t n =
        ::pread(fd_.fd, chunk.data() + got, chunk.size() - got, static_cast<off_t>(readTo_ + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errs::fail(util::OsError("read", path_, errno));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  chunk.resize(got);
  // Only whole lines: a line without its end was cut short by a crash.
  const std::size_t end = chunk.rfind('\n');
  // readTo_ only advances past the last line feed, so an incomplete line is read again once
  // another run finishes it.
  if (end == std::string::npos) return {};
  chunk.resize(end + 1);
  // Line numbers continue from the lines already replayed, so warnings name lines of the whole
  // file.
  ReplayInto(chunk, history_, damagedLines, lines_ + 1);
  lines_ += static_cast<int>(std::ranges::count(chunk, '\n'));
  readTo_ += chunk.size();
  return {};
}

errs::Result<void> Ledger::write(JournalEntry e) {
  if (fd_.fd < 0) return errs::fail(errs::Errorf("ledger {} is not open for writing", path_));
  // The manifest and run id are stamped here and override whatever the caller set.
  e.manifest = manifest_;
  e.run = ThisRun();
  std::string line = EncodeEntry(e);
  struct stat st {};
  char last = '\n';
  // If the file's last byte is not a line feed, a crash cut a line short; a line feed is put first
  // so the new line starts on its own. If fstat or pread fails, the file is taken to end cleanly.
  if (::fstat(fd_.fd, &st) == 0 && st.st_size > 0 && ::pread(fd_.fd, &last, 1, st.st_size - 1) != 1)
    last = '\n';
  if (last != '\n') line.insert(line.begin(), '\n');
  if (!util::WriteAll(fd_.fd, line)) return errs::fail(util::OsError("write", path_, errno));
  return {};
}

errs::Result<ClaimAnswer> Ledger::Claim(const JournalEntry& e, StepState planned) {
  // Threads of this process queue on the mutex first, so only one of them at a time waits on the
  // file lock.
  std::lock_guard guard(mu_);
  TRY_ASSIGN(const util::FileLock lock, util::FileLock::Acquire(path_, stop_));
  // Damaged lines found here were reported when the ledger was opened or were left by a crash
  // since, so they are not passed on.
  std::vector<int> damaged;  // said when the ledger was opened, or cut short by a crash since
  TRY(catchUp(damaged));
  if (auto found = history_.find(e.key); found != history_.end()) {
    const RowHistory& h = found->second;
    const StepRecord& rec = h.Of(e.step);
    // Sending is allowed when the record is absent or failed, still matches what the run planned
    // by, or was last written by this run. For example, planned None but now Done from another run
    // means it is refused.
    const bool same = rec.state == StepState::None || rec.state == StepState::Failed ||
                      rec.state == planned || rec.run == ThisRun();
    // Even a matching record is refused while another live run has either step of the row in
    // flight.
    if (LiveClaimant(h) || !same) return ClaimAnswer{.granted = false, .found = h};
  }
  TRY(write(e));
  return ClaimAnswer{.granted = true};
}

errs::Result<void> Ledger::Append(const JournalEntry& e) {
  std::lock_guard guard(mu_);
  // An outcome is written after a stop as well: what was sent must be on record.
  TRY_ASSIGN(const util::FileLock lock, util::FileLock::Acquire(path_));
  return write(e);
}

errs::Result<void> Ledger::Sync() {
  // A ledger opened without a file has nothing to sync and succeeds.
  if (fd_.fd >= 0 && ::fsync(fd_.fd) != 0) return errs::fail(util::OsError("sync", path_, errno));
  return {};
}

}  // namespace tamrix::onboard
