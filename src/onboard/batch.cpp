/*
 * Reads one manifest and turns it into per-row results, refusing it before anything is written
 * when the flags, the rows, the password source or the journal path are wrong. RunBatch opens the
 * manifest and checks the flags, then takes one of three paths. status only reads the journal and
 * ledger histories and reports each row. A dry run reads the manifest again to foresee each row's
 * outcome and hand a plan entry to onPlan. A real run asks prepare for its executor, opens the
 * ledger, the journal and the credentials file in that order, and passes them to RunRows.
 */
#include "onboard/batch.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <filesystem>
#include <system_error>

#include "onboard/ledger.hpp"
#include "util/fs.hpp"
#include "util/strings.hpp"

namespace tamrix::onboard {

namespace {

// The text may carry manifest cells or paths, so control characters are escaped before it reaches
// warn; without a warn callback the text is dropped.
void warn(const BatchEnv& env, const std::string& text) {
  if (env.warn) env.warn(util::EscapeControls(text) + "\n");
}

// "3, 7 and 9" for at most 20 lines, then "and N more".
std::string lineList(const std::vector<int>& lines) {
  // Example: lines {3, 7, 9} give "3, 7, 9" when kMaxListedProblems is at least 3. With more lines
  // than the cap, only the first kMaxListedProblems are listed and " and N more" is appended,
  // where N is lines.size() minus the number shown.
  std::vector<std::string> shown;
  for (std::size_t i = 0; i < lines.size() && i < kMaxListedProblems; ++i)
    shown.push_back(std::to_string(lines[i]));
  std::string out = fmt::format("{}", fmt::join(shown, ", "));
  if (lines.size() > shown.size()) out += fmt::format(" and {} more", lines.size() - shown.size());
  return out;
}

// The manifest as the ledger names it: its absolute path, or standard input.
std::string ledgerName(const ManifestSource& manifest, const BatchSettings& settings) {
  if (manifest.FromStdin()) return "standard input";
  std::error_code ec;
  // If absolute() fails, the path is used as given. Otherwise the normalised absolute path makes
  // the same file, named relative to different working directories, carry one name in the ledger.
  const std::filesystem::path abs = std::filesystem::absolute(settings.manifest, ec);
  return ec ? settings.manifest : abs.lexically_normal().string();
}

void reportDamage(const BatchEnv& env, std::string_view what, const std::string& path,
                  const std::vector<int>& damaged) {
  // One warning per damaged line number; the damaged lines themselves were already skipped by the
  // reader.
  for (int line : damaged) {
    warn(env, fmt::format("WARNING: {} {} line {} is damaged (cut short by a crash?) and was ignored", what,
                          path, line));
  }
}

// The environment's ledger, opened to read it only (a missing one is empty, nothing is made).
errs::Result<std::optional<Ledger>> readLedger(const BatchSettings& settings, const std::string& name,
                                               const BatchEnv& env) {
  // Without a ledger path the result is an empty optional, not an error, and callers then use the
  // journal's history alone.
  if (settings.ledger.empty()) return std::optional<Ledger>();
  std::vector<int> damaged;
  // The false opens the ledger without writing, so a missing ledger is not created. damaged
  // receives the numbers of the lines Open could not use.
  TRY_ASSIGN(Ledger ledger, Ledger::Open(settings.ledger, name, false, env.soft, damaged));
  reportDamage(env, "ledger", settings.ledger, damaged);
  return std::optional<Ledger>(std::move(ledger));
}

// Where each row of the manifest stands, sending nothing and signing nothing in.
errs::Result<RunResult> status(const ManifestSource& manifest, const BatchSettings& settings,
                               const BatchEnv& env) {
  // The checker only collects reading problems here: rows are never passed to Check, so only the
  // manifest's shape can refuse a status request.
  ManifestChecker shape(settings);
  std::vector<ManifestRow> rows;
  TRY_ASSIGN(const ManifestInfo info, ReadManifest(
                                          manifest, [&](ManifestRow& row) { rows.push_back(std::move(row)); },
                                          [&](Problem p) { shape.Add(std::move(p)); }));
  if (info.tooManyRows) {
    return errs::fail(
        errs::UsageErrorf("manifest {} has more than {} rows", manifest.Name(), kMaxManifestRows));
  }
  if (shape.ProblemCount() > 0) {
    if (env.warn) env.warn(shape.ProblemList());
    return errs::fail(shape.Verdict(manifest.Name()));
  }
  std::map<std::string, RowHistory> history;
  // A manifest from standard input has no journal of its own, so its history is read only when
  // --journal names one.
  if (!manifest.FromStdin() || !settings.journal.empty()) {
    std::vector<int> damaged;
    TRY_ASSIGN(history, Journal::Read(settings.JournalPath(), damaged));
    reportDamage(env, "journal", settings.JournalPath(), damaged);
  }
  const std::string name = ledgerName(manifest, settings);
  TRY_ASSIGN(const std::optional<Ledger> ledger, readLedger(settings, name, env));
  // The ledger's history under other manifests is joined in, so a tax id handled by an earlier run
  // elsewhere shows that state too.
  if (ledger) history = JoinHistories(std::move(history), ledger->History(), name);
  RunResult out;
  out.rows.reserve(rows.size());
  // One status per row, in manifest order.
  for (const ManifestRow& row : rows) out.rows.push_back(StatusOf(row, history));
  return out;
}

}  // namespace

errs::Result<RunResult> RunBatch(const BatchSettings& settings, const BatchEnv& env) {
  ReadOptions readOpts = settings.read;
  // The soft stop token is handed to the manifest reader as its stop.
  readOpts.stop = env.soft;
  TRY_ASSIGN(const ManifestSource manifest, ManifestSource::Open(settings.manifest, readOpts));
  // A real run from standard input must have a journal to record progress in; dry runs and status
  // requests write no journal and pass.
  if (manifest.FromStdin() && settings.journal.empty() && !settings.dryRun && !settings.status) {
    return errs::fail(errs::WithHint(
        errs::UsageErrorf("a manifest read from standard input needs --journal FILE; nothing was sent"),
        "pass --journal FILE, the journal that lets the same command run again continue where it stopped"));
  }
  if (settings.parallel < 1 || settings.parallel > 16) {
    return errs::fail(
        errs::UsageErrorf("--parallel must be a whole number from 1 to 16, not {}", settings.parallel));
  }
  if (settings.status) return status(manifest, settings, env);
  ManifestChecker checker(settings);
  std::vector<ManifestRow> rows;
  // Every row goes through Check. Rows are kept in memory only when keep is true. A dry run passes
  // false and reads the manifest a second time at the plan step, row by row.
  auto read = [&](ManifestChecker& ch, bool keep) {
    return ReadManifest(
        manifest,
        [&](ManifestRow& row) {
          ch.Check(row);
          if (keep) rows.push_back(std::move(row));
        },
        [&](Problem p) { ch.Add(std::move(p)); });
  };
  // Reading and checking finish before any of the refusals below, so the problem list covers the
  // whole manifest.
  TRY_ASSIGN(const ManifestInfo info, read(checker, !settings.dryRun));
  if (info.tooManyRows) {
    return errs::fail(errs::WithHint(errs::UsageErrorf("manifest {} has more than {} rows; nothing was sent",
                                                       manifest.Name(), kMaxManifestRows),
                                     "split it into files of at most 100000 rows and run each one"));
  }
  // Passwords come from exactly one source: the manifest's password column or --credentials-out,
  // never both.
  if (info.hasPasswordColumn) {
    if (!settings.credentialsOut.empty()) {
      return errs::fail(errs::WithHint(
          errs::UsageErrorf("the manifest has a password column and --credentials-out asks for generated "
                            "passwords"),
          "drop the password column to have passwords generated, or leave out --credentials-out"));
    }
    // A manifest holding passwords must be a regular file owned by the effective user, with no
    // group or other permission bits. Example: mode 0644 gives 0644 & 077 = 044, which is
    // non-zero, so the manifest is refused; 0600 gives 0 and passes.
    if (!S_ISREG(info.mode) || info.owner != ::geteuid() || (info.mode & 077) != 0) {
      return errs::fail(errs::WithHint(
          errs::UsageErrorf(
              "manifest {} has a password column, but it is not a file of your own that only you "
              "can read (mode {:04o}); nothing was sent",
              settings.manifest, info.mode & 07777),
          fmt::format("`chmod 600 {}`, or drop the password column and use --credentials-out FILE",
                      settings.manifest)));
    }
  } else if (settings.credentialsOut.empty()) {
    // With neither source given, no partner would get a password.
    return errs::fail(errs::WithHint(
        errs::UsageErrorf("the partners' passwords have no source: the manifest has no password column and "
                          "--credentials-out is not given"),
        "add a password column (the manifest then must be mode 0600), or pass --credentials-out FILE to "
        "generate a password per partner into FILE"));
  }
  // The problem list goes to warn first, then onProblems sees the checker, and the verdict ends
  // the run before any file is opened.
  if (checker.ProblemCount() > 0) {
    if (env.warn) env.warn(checker.ProblemList());
    if (env.onProblems) env.onProblems(checker);
    return errs::fail(checker.Verdict(manifest.Name()));
  }
  // An unknown jurisdiction only warns: the rows are still planned or sent.
  if (!checker.UnknownJurisdictionLines().empty()) {
    warn(env, fmt::format("WARNING: the jurisdiction on the rows of line {} is not in {{BA,HR,RS,EU}}; the "
                          "server will silently fall back to BA defaults (UBL_2_1, 17%, BAM).",
                          lineList(checker.UnknownJurisdictionLines())));
  }
  const std::string journalPath = settings.JournalPath();
  // The check compares device and inode, so it also catches the manifest reached through another
  // name or a link. If either stat fails, for example because the journal does not exist yet, the
  // check is skipped.
  struct stat manifestStat {
  }, journalStat{};
  if (::stat(settings.manifest.c_str(), &manifestStat) == 0 &&
      ::stat(journalPath.c_str(), &journalStat) == 0 && manifestStat.st_dev == journalStat.st_dev &&
      manifestStat.st_ino == journalStat.st_ino) {
    return errs::fail(errs::WithHint(
        errs::UsageErrorf("--journal {} is the manifest itself; nothing was written or sent", journalPath),
        fmt::format("leave out --journal to use {}.journal, or name a new file", settings.manifest)));
  }
  // damaged is shared by the ledger and journal opens below, and is cleared between them.
  std::vector<int> damaged;
  const std::string name = ledgerName(manifest, settings);

  if (settings.dryRun) {
    // checkSignIn runs before any file is read, so a missing or expired sign-in fails the dry run
    // early.
    if (env.checkSignIn) TRY(env.checkSignIn());
    // Standard input has no journal of its own: without --journal, every row is new.
    std::optional<Journal> journal;
    if (!manifest.FromStdin() || !settings.journal.empty()) {
      // The false opens the journal without writing, so a dry run leaves no journal behind.
      TRY_ASSIGN(Journal opened, Journal::Open(journalPath, false, env.soft, damaged));
      journal.emplace(std::move(opened));
      reportDamage(env, "journal", journalPath, damaged);
    }
    TRY_ASSIGN(const std::optional<Ledger> ledger, readLedger(settings, name, env));
    std::map<std::string, RowHistory> known =
        journal ? journal->History() : std::map<std::string, RowHistory>();
    std::map<std::string, DocumentUse> used;
    if (ledger) {
      known = JoinHistories(std::move(known), ledger->History(), name);
      // Document uses come from the ledger alone; each maps a document number to the tax id, date
      // and manifest of its earlier use.
      used = DocumentUses(ledger->History());
    }
    // planned keeps the first onPlan error. Every later row is then skipped in the callback, and
    // the error is returned once the read ends.
    errs::Result<void> planned;
    TRY(ReadManifest(
        manifest,
        [&](ManifestRow& row) {
          if (!planned) return;
          std::string detail;
          const Outcome o = Foresee(row, known, settings.resendUnknown, detail);
          // The warning names the earlier manifest only when it is recorded and differs from this
          // one.
          if (auto use = used.find(row.cells[kDocumentNumber]);
              use != used.end() && use->second.taxId != row.cells[kTaxId]) {
            warn(env, fmt::format(
                          "WARNING: line {}: document number {} was used by an earlier run on {} for tax id "
                          "{}{}; the gateway will refuse it (409) unless that document is this partner's",
                          row.line, row.cells[kDocumentNumber], use->second.date, use->second.taxId,
                          use->second.manifest.empty() || use->second.manifest == name
                              ? std::string()
                              : " (manifest " + use->second.manifest + ")"));
          }
          if (!env.onPlan) return;
          // Requests are built only when someone will see the plan.
          RowRequests req = BuildRequests(row, settings);
          planned =
              env.onPlan(PlanEntry{.row = row, .action = o, .detail = std::move(detail), .requests = req});
        },
        [](const Problem&) {}));
    TRY(planned);
    return RunResult{};
  }

  // prepare comes before the ledger and the journal are opened, so a failed token lookup leaves
  // both untouched.
  TRY_ASSIGN(const std::unique_ptr<StepExecutor> steps, env.prepare(rows.size()));
  // The ledger first: one refused leaves no new journal behind.
  std::optional<Ledger> ledger;
  if (!settings.ledger.empty()) {
    // The true opens the ledger for writing, which creates it when it is missing.
    TRY_ASSIGN(Ledger opened, Ledger::Open(settings.ledger, name, true, env.soft, damaged));
    reportDamage(env, "ledger", settings.ledger, damaged);
    ledger.emplace(std::move(opened));
    // Cleared so the journal's report below does not repeat the ledger's damaged lines.
    damaged.clear();
  }
  TRY_ASSIGN(Journal journal, Journal::Open(journalPath, true, env.soft, damaged));
  reportDamage(env, "journal", journalPath, damaged);
  // What runs of other manifests and journals did to these tax ids counts as well.
  if (ledger) journal.ReplaceHistory(JoinHistories(journal.History(), ledger->History(), name));
  std::optional<CredentialsFile> creds;
  if (!settings.credentialsOut.empty()) {
    // The credentials file is opened last, after the journal. A refusal here returns before any
    // row runs.
    TRY_ASSIGN(CredentialsFile opened, CredentialsFile::Open(settings.credentialsOut));
    creds.emplace(std::move(opened));
  }
  // RunEnv only borrows steps, the credentials file and the ledger. They are locals of this
  // function and outlive RunRows.
  const RunEnv run{.steps = steps.get(),
                   .credentials = creds ? &*creds : nullptr,
                   .ledger = ledger ? &*ledger : nullptr,
                   .pause = env.pause,
                   .soft = env.soft,
                   .hard = env.hard,
                   .onProgress = env.onProgress,
                   .onFirstStop = env.onFirstStop};
  RunResult result = RunRows(rows, settings, journal, run);
  // At worst a crash loses the last lines here, which the journal holds as well.
  if (ledger) (void)ledger->Sync();
  return result;
}

}  // namespace tamrix::onboard
