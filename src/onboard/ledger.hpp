// The environment's ledger: what every batch run on this machine did to each tax id in one
// environment, whatever its manifest and journal. Journal lines (the same format, with the run's
// manifest and run id added), mode 0600, only ever appended to, under a lock beside it that is
// held only while a line is added. Planning reads it so that a renamed or re-exported manifest is
// recognised, and a run claims a tax id in it before the row's first request goes out, so that two
// runs at once never send the same tax id. It never holds a password or a token.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "errs/errs.hpp"
#include "onboard/journal.hpp"
#include "util/fs.hpp"

namespace tamrix::onboard {

// The largest ledger read; a larger one is refused with advice.
inline constexpr std::size_t kMaxLedgerSize = std::size_t{256} << 20;

// The ledger of environment `env` in the user's state directory: <state>/tamrix/onboard-ENV.ledger.
errs::Result<std::string> LedgerPathFor(std::string_view env);

// This process as a run id, "PID:START" (the start time from /proc makes a reused process id a
// different run).
const std::string& ThisRun();
// The process id of `run` when that process is alive and is not this one.
std::optional<long> LiveOtherRun(std::string_view run);
// The live other run that has a step of `h` in flight (its last line "sending"), if any.
std::optional<long> LiveClaimant(const RowHistory& h);

// `journal` joined with `ledger`: for each step the later record (the ledger's when both tell the
// same); a ledger record's manifest is kept only when it is not `manifest`.
std::map<std::string, RowHistory> JoinHistories(std::map<std::string, RowHistory> journal,
                                                const std::map<std::string, RowHistory>& ledger,
                                                std::string_view manifest);

// Where an earlier run used a document number: the tax id, the date and the manifest.
struct DocumentUse {
  std::string taxId, date, manifest;
};
// The document numbers of the ledger's document steps that were done or may have been.
std::map<std::string, DocumentUse> DocumentUses(const std::map<std::string, RowHistory>& ledger);

// What a claim found.
struct ClaimAnswer {
  bool granted = false;
  RowHistory found{};  // the tax id's record in the ledger when it was refused
};

class Ledger {
 public:
  // Opens the ledger at `path` for a run of `manifest` (its directory is made 0700 when missing;
  // the file 0600 when `create`) and reads it. Something at the path other than a regular file of
  // the user's own, or a file larger than kMaxLedgerSize, is a USAGE_ERROR with advice, the file
  // untouched. Without `create` a missing ledger is empty and nothing is made. Damaged lines are
  // named in `damagedLines`.
  static errs::Result<Ledger> Open(const std::string& path, std::string manifest, bool create,
                                   std::stop_token stop, std::vector<int>& damagedLines);
  Ledger(Ledger&& o) noexcept;
  Ledger& operator=(Ledger&&) = delete;
  Ledger(const Ledger&) = delete;
  Ledger& operator=(const Ledger&) = delete;
  ~Ledger() = default;

  const std::map<std::string, RowHistory>& History() const { return history_; }
  const std::string& Path() const { return path_; }

  // Claims the step of `e` (a "sending" entry) for this run: under the lock, reads what other runs
  // added meanwhile and appends `e` unless the tax id is taken. It is taken when another live run
  // has one of its steps in flight, or when the step's record changed to anything but "failed"
  // since `planned` (the state the run planned by). Safe to call from several threads.
  errs::Result<ClaimAnswer> Claim(const JournalEntry& e, StepState planned);
  // Appends `e` (an outcome) under the lock. Safe to call from several threads.
  errs::Result<void> Append(const JournalEntry& e);
  // Makes every line written so far durable.
  errs::Result<void> Sync();

 private:
  Ledger(std::string path, std::string manifest, std::stop_token stop)
      : path_(std::move(path)), manifest_(std::move(manifest)), stop_(std::move(stop)) {}
  // Reads what was appended since the last read (the lock held).
  errs::Result<void> catchUp(std::vector<int>& damagedLines);
  // Writes `e` as this run's line (the lock held).
  errs::Result<void> write(JournalEntry e);

  std::string path_{}, manifest_{};
  std::stop_token stop_{};
  util::Fd fd_;
  std::size_t readTo_ = 0;  // bytes replayed so far
  int lines_ = 0;           // lines replayed so far
  std::map<std::string, RowHistory> history_{};
  std::mutex mu_;
};

}  // namespace tamrix::onboard
