// The write-ahead journal of a batch: JSON Lines, mode 0600, one line per step event; a step's
// "sending" line is on disk before its request leaves, its outcome line may ride on a later fsync.
// Replaying it says, for every row (by its tax id) and step, what is known to have happened.
// It never holds a password or a token.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "errs/errs.hpp"
#include "onboard/group_sync.hpp"
#include "util/fs.hpp"

namespace tamrix::onboard {

// The two steps of a row, in the order they run.
enum class Step { Document, Register };
std::string_view StepName(Step s);

// What is known of a step.
enum class StepState {
  None,     // never sent
  Sending,  // sent without a recorded outcome (replay turns a last "sending" into Unknown)
  Done,
  Failed,   // the gateway answered no, or the request surely never left: may be sent again
  Unknown,  // the request may have reached the gateway without a complete answer
};
std::string_view StateName(StepState s);

// One journal line.
struct JournalEntry {
  std::string key{};  // the row's tax id
  int line = 0;       // the row's first line in the manifest
  Step step = Step::Document;
  StepState state = StepState::Sending;
  std::map<std::string, std::string> fields{};  // the row's values (with "sending" only)
  std::string credentials{};  // the file holding the password sent (a registration's "sending")
  std::string documentId{};
  std::string requestId{};
  std::string errorCode{};
  int httpStatus = 0;
  std::string message{};
  std::string manifest{};  // the manifest of the run (the environment's ledger only)
  std::string run{};       // the run that wrote the line, "PID:START" (the ledger only)
};

// A step as the journal last described it.
struct StepRecord {
  StepState state = StepState::None;
  std::map<std::string, std::string> fields{};  // as sent the last time
  std::string credentials{};                    // the file that held the password sent
  std::string time{};                           // of the last line (RFC 3339)
  std::string documentId{}, requestId{}, errorCode{}, message{};
  int httpStatus = 0;
  std::string manifest{};  // of the run that wrote the last line, when the line says
  std::string run{};       // the run that wrote the last line, when the line says
  bool inFlight = false;   // the last line is "sending" (replayed as Unknown)
};

// Every step of one row.
struct RowHistory {
  StepRecord document;
  StepRecord registration;
  StepRecord& Of(Step s) { return s == Step::Document ? document : registration; }
  const StepRecord& Of(Step s) const { return s == Step::Document ? document : registration; }
};

// The journal line of an entry (with a line feed).
std::string EncodeEntry(const JournalEntry& e);

// Replays journal text: the history of each row by key. A line that is not a journal entry (cut
// short by a crash, say) is skipped and named in `warnings` ("line N"); a step whose last line is
// "sending" counts as Unknown.
std::map<std::string, RowHistory> Replay(std::string_view text, std::vector<int>& damagedLines);
// The same, adding to `history` what `text` says after it; `firstLine` is the number of the
// text's first line in its file.
void ReplayInto(std::string_view text, std::map<std::string, RowHistory>& history,
                std::vector<int>& damagedLines, int firstLine = 1);

// The process id holding the flock on `lockPath`, when the system tells (from /proc/locks).
std::optional<long> LockHolder(const std::string& lockPath);

// The open journal of a run, locked against other runs for its lifetime.
class Journal {
 public:
  // Locks `path` (held by another run: a BUSY error naming its process), reads and replays what it
  // holds. A missing journal is created (mode 0600) when `create`, else left absent (and not
  // locked). An existing journal must be a regular file of the user's own whose first line is a
  // journal line (else a USAGE_ERROR, the file untouched). Damaged lines are reported through
  // `damagedLines`.
  static errs::Result<Journal> Open(const std::string& path, bool create, std::stop_token stop,
                                    std::vector<int>& damagedLines);
  // The history of the journal at `path` without taking its lock (a run may be using it), for
  // looking only: absent is empty; the rules on the file are those of Open.
  static errs::Result<std::map<std::string, RowHistory>> Read(const std::string& path,
                                                              std::vector<int>& damagedLines);
  Journal(Journal&& o) noexcept;
  Journal& operator=(Journal&&) = delete;
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;
  ~Journal() = default;

  const std::map<std::string, RowHistory>& History() const { return history_; }
  // Replaces what the run goes by: the journal's history joined with what else is known (the
  // environment's ledger).
  void ReplaceHistory(std::map<std::string, RowHistory> h) { history_ = std::move(h); }
  const std::string& Path() const { return path_; }

  // Appends the entry; when `durable`, returns once it is on disk (one fsync serves the lines
  // several threads wrote meanwhile). Safe to call from several threads.
  errs::Result<void> Append(const JournalEntry& e, bool durable = true);
  // Makes every line written so far durable.
  errs::Result<void> Sync();

 private:
  explicit Journal(std::string path) : path_(std::move(path)) {}
  std::string path_{};
  std::optional<util::FileLock> lock_;
  util::Fd fd_;
  bool endsWithNewline_ = true;
  std::map<std::string, RowHistory> history_{};
  std::mutex mu_;
  GroupSync sync_;
};

}  // namespace tamrix::onboard
