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
  if (env.err != nullptr) (void)env.err->Write(util::EscapeControls(text) + "\n");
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

// One row of the plan, written directly: a plan can have a hundred thousand rows, and building a
// JSON document per row would cost more than reading and checking the manifest.
std::string planEntry(const ManifestRow& row, const PlanSettings& settings, Outcome foreseen,
                      const std::string& detail, bool json) {
  std::string_view action = "send";
  if (foreseen == Outcome::Skipped) action = "skip";
  if (foreseen == Outcome::Changed) action = "changed";
  if (foreseen == Outcome::Unknown) action = "unknown";
  if (!json) {
    return util::EscapeControls(fmt::format("line {}: {} ({}, tax id {}, document {}): {}", row.line, action,
                                            row.cells[kCompanyName], row.cells[kTaxId],
                                            row.cells[kDocumentNumber], detail));
  }
  const RowRequests req = BuildRequests(row, settings);
  std::string out;
  out.reserve(1024);
  // A member follows a comma unless it opens its object.
  auto member = [&out](std::string_view key, std::string_view value) {
    if (out.back() != '{') out += ',';
    util::AppendJSONString(out, key);
    out += ':';
    util::AppendJSONString(out, value);
  };
  out += "{\"row\":" + std::to_string(row.line);
  member("companyName", row.cells[kCompanyName]);
  member("taxId", row.cells[kTaxId]);
  member("documentNumber", row.cells[kDocumentNumber]);
  member("action", action);
  member("detail", detail);
  out += ",\"document\":{";
  member("DocumentNumber", req.document.DocumentNumber);
  member("TaxId", req.document.TaxID);
  member("DocumentType", req.document.DocumentType);
  if (req.document.ValidUntil) member("ValidUntil", util::FormatRFC3339(*req.document.ValidUntil));
  if (!req.document.FilePath.empty()) member("File", req.document.FilePath);
  out += "},\"partner\":{";
  for (const api::PartnerField& f : api::kPartnerFields) {
    if (f.member != &api::RegisterPartnerRequest::Password) member(f.jsonKey, req.partner.*(f.member));
  }
  out += "}}";
  return out;
}

}  // namespace

std::string DefaultJournalPath(const std::string& manifest) {
  return manifest + ".journal";
}

errs::Result<RunResult> RunBatch(const BatchOptions& opts, const BatchEnv& env) {
  ReadOptions readOpts = opts.read;
  readOpts.stop = env.soft;
  TRY_ASSIGN(const ManifestSource manifest, ManifestSource::Open(opts.manifest, readOpts));
  if (manifest.FromStdin() && opts.journal.empty() && !opts.dryRun) {
    return errs::fail(errs::WithHint(
        errs::UsageErrorf("a manifest read from standard input needs --journal FILE; nothing was sent"),
        "pass --journal FILE, the journal that lets the same command run again continue where it stopped"));
  }
  if (opts.parallel < 1 || opts.parallel > 16) {
    return errs::fail(
        errs::UsageErrorf("--parallel must be a whole number from 1 to 16, not {}", opts.parallel));
  }
  PlanSettings settings = opts.settings;
  settings.manifestDir = util::Dirname(opts.manifest);
  // Whether the manifest carries passwords is known once it is read; the checks of the first
  // pass only need to know whether one is missing where the column exists.
  settings.passwordsFromManifest = opts.credentialsOut.empty();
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
  TRY_ASSIGN(const ManifestInfo info, read(checker, !opts.dryRun));
  if (info.tooManyRows) {
    return errs::fail(errs::WithHint(errs::UsageErrorf("manifest {} has more than {} rows; nothing was sent",
                                                       manifest.Name(), kMaxManifestRows),
                                     "split it into files of at most 100000 rows and run each one"));
  }
  if (info.hasPasswordColumn) {
    if (!opts.credentialsOut.empty()) {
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
              opts.manifest, info.mode & 07777),
          fmt::format("`chmod 600 {}`, or drop the password column and use --credentials-out FILE",
                      opts.manifest)));
    }
  } else if (opts.credentialsOut.empty()) {
    return errs::fail(errs::WithHint(
        errs::UsageErrorf("the partners' passwords have no source: the manifest has no password column and "
                          "--credentials-out is not given"),
        "add a password column (the manifest then must be mode 0600), or pass --credentials-out FILE to "
        "generate a password per partner into FILE"));
  }
  if (checker.ProblemCount() > 0) {
    if (env.err != nullptr) (void)env.err->Write(checker.ProblemList());
    return errs::fail(checker.Verdict(manifest.Name()));
  }
  if (!checker.UnknownJurisdictionLines().empty()) {
    warn(env, fmt::format("WARNING: the jurisdiction on the rows of line {} is not in {{BA,HR,RS,EU}}; the "
                          "server will silently fall back to BA defaults (UBL_2_1, 17%, BAM).",
                          lineList(checker.UnknownJurisdictionLines())));
  }
  const std::string journalPath = opts.journal.empty() ? DefaultJournalPath(opts.manifest) : opts.journal;
  std::vector<int> damaged;
  auto reportDamage = [&](const Journal& j) {
    for (int line : damaged) {
      warn(env, fmt::format("WARNING: journal {} line {} is damaged (cut short by a crash?) and was ignored",
                            j.Path(), line));
    }
  };

  if (opts.dryRun) {
    // Standard input has no journal of its own: without --journal, every row is new.
    std::optional<Journal> journal;
    if (!manifest.FromStdin() || !opts.journal.empty()) {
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
          const Outcome o = Foresee(row, journal ? journal->History() : none, opts.resendUnknown, detail);
          if (env.onPlan) planned = env.onPlan(planEntry(row, settings, o, detail, env.planJSON));
        },
        [](const Problem&) {}));
    TRY(planned);
    return RunResult{};
  }

  TRY_ASSIGN(RunConfig cfg, env.prepare(rows.size()));
  TRY_ASSIGN(Journal journal, Journal::Open(journalPath, true, env.soft, damaged));
  reportDamage(journal);
  std::optional<CredentialsFile> creds;
  if (!opts.credentialsOut.empty()) {
    TRY_ASSIGN(CredentialsFile opened, CredentialsFile::Open(opts.credentialsOut));
    creds.emplace(std::move(opened));
    cfg.credentials = &*creds;
  }
  cfg.parallel = opts.parallel;
  cfg.resendUnknown = opts.resendUnknown;
  return RunRows(rows, settings, journal, cfg);
}

errs::error BatchError(const RunResult& r, std::string_view signIn) {
  const std::string summary = SummaryLine(r);
  if (r.interrupted) return errs::error::plain(summary, errs::error::canceled());
  const RowResult* first = nullptr;
  bool unknown = false;
  for (const RowResult& row : r.rows) {
    unknown = unknown || row.outcome == Outcome::Unknown;
    if (first == nullptr && row.exitCode != 0) first = &row;
  }
  if (first == nullptr) return {};
  std::string hint = "rerun the same command to retry the rows that did not finish";
  if (r.authExpired) {
    hint = fmt::format(
        "the sign-in expired during the run: sign in again (`{}`) and rerun the same command; nothing is "
        "lost",
        signIn);
  } else if (unknown) {
    hint =
        "check on the gateway whether the rows reported unknown took effect, then rerun with "
        "--resend-unknown to send them again";
  }
  const int code = first->exitCode;
  const auto cat = code >= errs::CatInternal && code <= errs::CatSecret ? static_cast<errs::Category>(code)
                                                                        : errs::CatInternal;
  std::string errorCode = first->errorCode.empty() ? "BATCH_INCOMPLETE" : first->errorCode;
  return errs::WithHint(errs::New(cat, errorCode, summary), hint);
}

}  // namespace tamrix::onboard
