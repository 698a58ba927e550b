#include "onboard/batch.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "util/fs.hpp"
#include "util/strings.hpp"

namespace tamrix::onboard {

namespace {

void warn(const BatchEnv& env, const std::string& text) {
  if (env.warn) env.warn(util::EscapeControls(text) + "\n");
}

// "3, 7 and 9" for at most 20 lines, then "and N more".
std::string lineList(const std::vector<int>& lines) {
  std::vector<std::string> shown;
  for (std::size_t i = 0; i < lines.size() && i < kMaxListedProblems; ++i)
    shown.push_back(std::to_string(lines[i]));
  std::string out = fmt::format("{}", fmt::join(shown, ", "));
  if (lines.size() > shown.size()) out += fmt::format(" and {} more", lines.size() - shown.size());
  return out;
}

}  // namespace

errs::Result<RunResult> RunBatch(const BatchSettings& settings, const BatchEnv& env) {
  ReadOptions readOpts = settings.read;
  readOpts.stop = env.soft;
  TRY_ASSIGN(const ManifestSource manifest, ManifestSource::Open(settings.manifest, readOpts));
  if (manifest.FromStdin() && settings.journal.empty() && !settings.dryRun) {
    return errs::fail(errs::WithHint(
        errs::UsageErrorf("a manifest read from standard input needs --journal FILE; nothing was sent"),
        "pass --journal FILE, the journal that lets the same command run again continue where it stopped"));
  }
  if (settings.parallel < 1 || settings.parallel > 16) {
    return errs::fail(
        errs::UsageErrorf("--parallel must be a whole number from 1 to 16, not {}", settings.parallel));
  }
  ManifestChecker checker(settings);
  std::vector<ManifestRow> rows;
  auto read = [&](ManifestChecker& ch, bool keep) {
    return ReadManifest(
        manifest,
        [&](ManifestRow& row) {
          ch.Check(row);
          if (keep) rows.push_back(std::move(row));
        },
        [&](Problem p) { ch.Add(std::move(p)); });
  };
  TRY_ASSIGN(const ManifestInfo info, read(checker, !settings.dryRun));
  if (info.tooManyRows) {
    return errs::fail(errs::WithHint(errs::UsageErrorf("manifest {} has more than {} rows; nothing was sent",
                                                       manifest.Name(), kMaxManifestRows),
                                     "split it into files of at most 100000 rows and run each one"));
  }
  if (info.hasPasswordColumn) {
    if (!settings.credentialsOut.empty()) {
      return errs::fail(errs::WithHint(
          errs::UsageErrorf("the manifest has a password column and --credentials-out asks for generated "
                            "passwords"),
          "drop the password column to have passwords generated, or leave out --credentials-out"));
    }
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
    return errs::fail(errs::WithHint(
        errs::UsageErrorf("the partners' passwords have no source: the manifest has no password column and "
                          "--credentials-out is not given"),
        "add a password column (the manifest then must be mode 0600), or pass --credentials-out FILE to "
        "generate a password per partner into FILE"));
  }
  if (checker.ProblemCount() > 0) {
    if (env.warn) env.warn(checker.ProblemList());
    if (env.onProblems) env.onProblems(checker);
    return errs::fail(checker.Verdict(manifest.Name()));
  }
  if (!checker.UnknownJurisdictionLines().empty()) {
    warn(env, fmt::format("WARNING: the jurisdiction on the rows of line {} is not in {{BA,HR,RS,EU}}; the "
                          "server will silently fall back to BA defaults (UBL_2_1, 17%, BAM).",
                          lineList(checker.UnknownJurisdictionLines())));
  }
  const std::string journalPath = settings.JournalPath();
  struct stat manifestStat {
  }, journalStat{};
  if (::stat(settings.manifest.c_str(), &manifestStat) == 0 &&
      ::stat(journalPath.c_str(), &journalStat) == 0 && manifestStat.st_dev == journalStat.st_dev &&
      manifestStat.st_ino == journalStat.st_ino) {
    return errs::fail(errs::WithHint(
        errs::UsageErrorf("--journal {} is the manifest itself; nothing was written or sent", journalPath),
        fmt::format("leave out --journal to use {}.journal, or name a new file", settings.manifest)));
  }
  std::vector<int> damaged;
  auto reportDamage = [&](const Journal& j) {
    for (int line : damaged) {
      warn(env, fmt::format("WARNING: journal {} line {} is damaged (cut short by a crash?) and was ignored",
                            j.Path(), line));
    }
  };

  if (settings.dryRun) {
    if (env.checkSignIn) TRY(env.checkSignIn());
    // Standard input has no journal of its own: without --journal, every row is new.
    std::optional<Journal> journal;
    if (!manifest.FromStdin() || !settings.journal.empty()) {
      TRY_ASSIGN(Journal opened, Journal::Open(journalPath, false, env.soft, damaged));
      journal.emplace(std::move(opened));
      reportDamage(*journal);
    }
    const std::map<std::string, RowHistory> none;
    errs::Result<void> planned;
    TRY(ReadManifest(
        manifest,
        [&](ManifestRow& row) {
          if (!planned) return;
          std::string detail;
          const Outcome o = Foresee(row, journal ? journal->History() : none, settings.resendUnknown, detail);
          if (!env.onPlan) return;
          RowRequests req = BuildRequests(row, settings);
          planned =
              env.onPlan(PlanEntry{.row = row, .action = o, .detail = std::move(detail), .requests = req});
        },
        [](const Problem&) {}));
    TRY(planned);
    return RunResult{};
  }

  TRY_ASSIGN(const std::unique_ptr<StepExecutor> steps, env.prepare(rows.size()));
  TRY_ASSIGN(Journal journal, Journal::Open(journalPath, true, env.soft, damaged));
  reportDamage(journal);
  std::optional<CredentialsFile> creds;
  if (!settings.credentialsOut.empty()) {
    TRY_ASSIGN(CredentialsFile opened, CredentialsFile::Open(settings.credentialsOut));
    creds.emplace(std::move(opened));
  }
  const RunEnv run{.steps = steps.get(),
                   .credentials = creds ? &*creds : nullptr,
                   .pause = env.pause,
                   .soft = env.soft,
                   .hard = env.hard,
                   .onProgress = env.onProgress,
                   .onFirstStop = env.onFirstStop};
  return RunRows(rows, settings, journal, run);
}

}  // namespace tamrix::onboard
