/*
 * Builds and runs the admin onboard command: newAdminOnboardCmd binds the flags into
 * AdminOnboardOptions, and runAdminOnboard completes the batch settings from the resolved config
 * and the state directory, then hands them to onboard::RunBatch. RunBatch is steered through a
 * BatchEnv of callbacks. Plan entries go to a PlanWriter, progress goes to a progress line, and
 * the gateway executor is built lazily in prepare, after sign-in, together with the progress line.
 * One shared pause and one adaptive rate limiter are attached to the gateway client of the run.
 * Afterwards a dry run only closes its plan, --status prints the report and a status line, and a
 * real run prints the report, optionally writes the failed rows, then returns the batch error or
 * prints a summary.
 */
#include "cli/cmd/admin_onboard.hpp"

#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "api/pause.hpp"
#include "api/rate.hpp"
#include "cli/cmd/onboard_report.hpp"
#include "cli/complete_values.hpp"
#include "cli/context.hpp"
#include "cli/ops.hpp"
#include "onboard/batch.hpp"
#include "onboard/failed_out.hpp"
#include "onboard/ledger.hpp"
#include "onboard/problems.hpp"
#include "onboard/row_trace.hpp"
#include "output/output.hpp"
#include "tui/progress.hpp"
#include "util/strings.hpp"

namespace tamrix::cli {

namespace {

// Writes a dry run's plan as it is made: a JSON array, CSV (a line per row with what it will
// do; the requests themselves are in the JSON form), or a line of text per row.
class PlanWriter {
 public:
  // json_ and csv_ are fixed here from the output format; any other format (table, text and the
  // like) falls to the one-line-per-row text form.
  PlanWriter(const Factory& f, std::string_view format)
      : f_(f), json_(format == "json"), csv_(format == "csv") {}

  // count_ decides whether this entry opens the output, so the JSON bracket or CSV header is
  // written once whatever follows; e.g. three JSON entries write "[\n  A", ",\n  B", ",\n  C".
  errs::Result<void> Add(const onboard::PlanEntry& e) {
    if (json_) {
      TRY(f_.io.Out().Write((count_ == 0 ? "[\n  " : ",\n  ") + PlanJSON(e)));
    } else if (csv_) {
      TRY(f_.io.Out().Write((count_ == 0 ? PlanCSVHeader() : std::string()) + PlanCSV(e)));
    } else {
      TRY(f_.io.Out().Write(PlanText(e) + "\n"));
    }
    // Reached only after a successful write, since TRY returns early, so a failed write does not
    // count as an opening.
    ++count_;
    return {};
  }

  // Must run once after the last Add: an empty CSV plan still gets its header, an empty JSON plan
  // becomes "[]", a non-empty array gets its closing bracket, and text needs nothing.
  errs::Result<void> Close() {
    if (csv_ && count_ == 0) return f_.io.Out().Write(PlanCSVHeader());
    if (!json_) return {};
    return f_.io.Out().Write(count_ == 0 ? "[]\n" : "\n]\n");
  }

 private:
  const Factory& f_;
  bool json_;
  bool csv_;
  std::size_t count_ = 0;
};

// The report as a table on a terminal: the columns a reader scans, the message wrapped to fit.
output::TableOptions reportTableOptions(const Factory& f) {
  // Colour only when enabled and standard output is a terminal, so piped or redirected tables
  // carry no escape codes.
  output::TableOptions t{.color = f.io.ColorEnabled() && f.io.OutIsTerminal(),
                         .columns = {"row", "companyName", "taxId", "outcome", "message"},
                         .wrap = "message"};
  // The width is set only when the terminal reports a positive one; otherwise the TableOptions
  // default stands.
  if (const auto width = f.io.OutTerminalWidth(); width && *width > 0)
    t.width = static_cast<std::size_t>(*width);
  return t;
}

// The report of the rows in `format`; a table on a terminal fits its width.
errs::Result<void> renderReport(Factory& f, const std::string& format, const onboard::RunResult& result) {
  const output::Value report = ReportValue(result.rows);
  // Only the table form goes through the columns renderer with the message wrapped; every other
  // format is rendered by renderAs from the same report value.
  if (format == "table") return output::NewColumnsRenderer(f.io.Out(), reportTableOptions(f))->Render(report);
  return renderAs(f, format, report);
}

// Writes the rows to fix to `path` and says where they are.
errs::Result<void> writeFailedOut(const Factory& f, const std::string& path,
                                  const onboard::BatchSettings& batch, const onboard::RunResult& result) {
  // WriteFailedOut returns how many data rows it wrote; the note after it goes to standard error
  // with control characters escaped, and its own write result is ignored so a failed note never
  // fails the run.
  TRY_ASSIGN(const std::size_t count, onboard::WriteFailedOut(path, batch.manifest, batch.read, result.rows));
  if (!f.io.Quiet()) {
    (void)f.io.Err().Write(
        util::EscapeControls(count == 0 ? fmt::format("No rows to fix: {} holds only the header line.", path)
                                        : fmt::format("{} row{} to fix and run again: {}", count,
                                                      count == 1 ? "" : "s", path)) +
        "\n");
  }
  return {};
}

}  // namespace

// Empty means no fixed cap, so the rate follows the gateway. The text is checked before std::stod
// so stod never sees a sign, exponent, "inf" or "nan", and the 12-digit limit on each side keeps
// it from throwing out_of_range. "0.5" passes as "0" and "5"; ".5", "5." and "1e3" are refused;
// "0.05" passes the digit test but is refused below kMinMaxRate.
errs::Result<std::optional<double>> ParseMaxRate(std::string_view text) {
  if (text.empty()) return std::optional<double>();
  const auto refuse = [text] {
    return errs::fail(errs::WithHint(
        errs::UsageErrorf("--max-rate must be a number of requests per second from {} to {}, not {}",
                          api::kMinMaxRate, api::kMaxMaxRate, util::Quote(text)),
        "write it as digits with an optional decimal point (--max-rate 5, --max-rate 0.5), or leave it "
        "out to follow the gateway's own limit"));
  };
  // Digits with an optional fraction: no sign, exponent, "inf" or "nan".
  const auto dot = text.find('.');
  const auto isDigits = [](std::string_view d) {
    return !d.empty() && d.size() <= 12 && d.find_first_not_of("0123456789") == std::string_view::npos;
  };
  if (!isDigits(text.substr(0, dot)) || (dot != std::string_view::npos && !isDigits(text.substr(dot + 1)))) {
    return refuse();
  }
  const double rate = std::stod(std::string(text));
  if (rate < api::kMinMaxRate || rate > api::kMaxMaxRate) return refuse();
  return rate;
}

std::unique_ptr<Command> newAdminOnboardCmd(Factory& f, RunFunc<AdminOnboardOptions> runF) {
  auto cmd =
      std::make_unique<Command>("onboard MANIFEST", "Onboard many partners from one manifest, resumably");
  cmd->Long =
      "For every row of MANIFEST: create the verification document (as \"admin documents\n"
      "create\"), then register the partner naming it (as \"partner register\").\n\n"
      "MANIFEST is CSV with a header row (.csv, .tsv; the delimiter, \",\" \";\" or tab, is found\n"
      "from the header line), JSON Lines (.jsonl, .ndjson), a YAML list of mappings (.yaml,\n"
      ".yml) or a JSON list of objects (.json); \"-\" reads standard input, and --format names\n"
      "the format of any other name. UTF-8 (with or without a byte order mark) and UTF-16 with\n"
      "a byte order mark are read as they are; --encoding names any other code page. Columns,\n"
      "matched ignoring letter case, blanks, \"-\", \"_\" and \".\": companyname, email, taxid,\n"
      "countrycode, jurisdiction, username, useremail, name, surname, phonenumber, address,\n"
      "websiteurl, documentnumber, documenttype, validuntil (RFC 3339, or a date alone for the\n"
      "end of that day in UTC), file (relative to the manifest's folder) and password; also\n"
      "First name, Given name, Last name, Family name, Company, Country, Phone, Telephone and\n"
      "Website. --ignore-column NAME leaves a column out; outcome and message, the columns\n"
      "--failed-out adds, are always left out. Passwords come from a password column (the\n"
      "manifest must then be mode 0600) or are generated into --credentials-out FILE.\n\n"
      "Every row is checked before anything is sent. Each step is written to a journal\n"
      "(MANIFEST.journal unless --journal says otherwise) before its request goes out, so\n"
      "running the same command again continues where the last run stopped and never sends\n"
      "a step twice. A step whose answer never arrived is reported unknown and sent again\n"
      "only with --resend-unknown. Every run also records each step in the environment's ledger in the\n"
      "state directory, so a row whose tax id an earlier run registered is not sent again, whatever\n"
      "the manifest is called, and two runs at once never send the same tax id. A document number the\n"
      "gateway already holds fails its row unless --adopt-existing-documents takes it as the row's\n"
      "document. --status shows where each row stands, sending nothing and without signing in.\n\n"
      "The report lists every row with its outcome: registered, skipped, failed, unknown,\n"
      "changed or not-started. The first Ctrl+C starts no new row and lets the requests in\n"
      "flight finish; a second one cancels them.\n\n"
      "When the gateway answers 429 (or 503 with Retry-After), every worker waits as it asks,\n"
      "and the run sends more slowly from then on, climbing back as answers come without one;\n"
      "--max-rate N holds the whole run to at most N requests a second from the start.";
  // Exactly one argument, which is what lets runAdminOnboard read opts.args.at(0) without a check.
  cmd->Args = ExactArgs(1);
  cmd->ArgsAreFiles = true;
  auto opts = NewOptions<AdminOnboardOptions>(f);
  FlagSet& fl = cmd->Flags();
  fl.String("username", "Cached-token owner (overrides config)", "", 0, &opts->username);
  fl.Int("parallel", "Rows run at once, 1 to 16", 4, 0, &opts->batch.parallel);
  fl.String("max-rate", "Send at most this many requests a second, whole run (0.1 to 1000)", "", 0,
            &opts->maxRate);
  fl.String("journal", "Journal file (default: MANIFEST.journal)", "", 0, &opts->batch.journal);
  fl.Bool("dry-run", "Check the manifest and print the plan; send nothing", 0, &opts->batch.dryRun);
  fl.Bool("resend-unknown", "Send again the steps whose outcome is unknown", 0, &opts->batch.resendUnknown);
  fl.Bool("adopt-existing-documents",
          "Take a document number the gateway already holds (409) as the row's document", 0,
          &opts->batch.adoptExistingDocuments);
  fl.Bool("status", "Show where each row stands (journal and earlier runs); send nothing, no sign-in", 0,
          &opts->batch.status);
  fl.String("credentials-out", "Generate each partner's password and append it to this file (0600)", "", 0,
            &opts->batch.credentialsOut);
  fl.String("failed-out",
            "Write the rows that did not end registered to this file, to fix and run again (0600)", "", 0,
            &opts->failedOut);
  fl.String("format", "What MANIFEST is when its name does not say: csv, jsonl, yaml or json", "", 0,
            &opts->format);
  fl.String("delimiter", "The CSV field delimiter (default: found from the header line; .tsv: tab)", "", 0,
            &opts->batch.read.delimiter);
  fl.String("encoding", "The code page of a CSV saved without UTF-8, such as windows-1250", "", 0,
            &opts->batch.read.encoding);
  fl.StringList("ignore-column", "Leave this manifest column out of the run (repeatable)",
                &opts->batch.read.ignoreColumns);
  fl.SetValues("format", {"csv", "jsonl", "yaml", "json"});
  fl.SetValues("delimiter", {",", ";", "tab"});
  fl.SetValues("encoding", {"utf-8", "windows-1250", "windows-1252", "iso-8859-2", "iso-8859-1"});
  fl.MarkFilename("journal");
  fl.MarkFilename("credentials-out");
  fl.MarkFilename("failed-out");
  completeUsernames(f, *cmd);
  // A caller may pass its own run function in place of runAdminOnboard; the options are still
  // built and bound here.
  BindRun(*cmd, opts, runF ? std::move(runF) : runAdminOnboard);
  return cmd;
}

errs::Result<void> runAdminOnboard(AdminOnboardOptions& opts) {
  Factory& f = *opts.f;
  TRY_ASSIGN(rootContext * ctx, f.Context());
  const config::Resolved& r = ctx->resolved;
  // A format fixed by the caller in opts.output wins; otherwise the configured output is resolved
  // for whether standard output is a terminal.
  const std::string format =
      opts.output.empty() ? output::Resolve(r.Output, f.io.OutIsTerminal()) : opts.output;

  onboard::BatchSettings& batch = opts.batch;
  // Both flag values are parsed before the manifest is touched, so a bad --max-rate or --format
  // fails with nothing read or sent.
  TRY_ASSIGN(const std::optional<double> maxRate, ParseMaxRate(opts.maxRate));
  if (!opts.format.empty()) {
    TRY_ASSIGN(batch.read.format, onboard::ParseFormat(opts.format));
  }
  // Config defaults are copied into the batch settings here, since RunBatch reads them only from
  // batch.
  batch.manifest = opts.args.at(0);
  batch.defaultDocumentType = r.DefaultDocumentType;
  batch.maxFileSize = r.MaxFileSize;
  batch.strictJurisdiction = r.StrictJurisdiction;
  // The two modes cannot be combined; the hint names the flag to drop.
  if (batch.status && batch.dryRun) {
    return errs::fail(errs::WithHint(errs::UsageErrorf("--status and --dry-run cannot be used together"),
                                     "--status already sends nothing: leave out --dry-run"));
  }
  {
    // The ledger of earlier runs is required, not optional: without a state directory the run
    // stops with a config error before anything is read or sent.
    auto ledger = onboard::LedgerPathFor(r.Env);
    if (!ledger) {
      return errs::fail(errs::WithHint(
          errs::ConfigErrorf("no state directory for the record of earlier runs: {}", ledger.error().text()),
          "set HOME or XDG_STATE_HOME and run the same command again"));
    }
    batch.ledger = std::move(*ledger);
  }
  // Empty until prepare emplaces it; onProgress dereferences it without a check, so it relies on
  // prepare having run first, while onFirstStop checks because a stop can come earlier.
  std::optional<tui::ProgressLine> progress;
  PlanWriter plan(f, format);
  onboard::BatchEnv env;
  // Warnings go to standard error and a failed write is ignored, so a warning never stops the
  // batch.
  env.warn = [&f](std::string_view text) { (void)f.io.Err().Write(text); };
  // soft is the first Ctrl+C (no new row starts) and hard the second (requests in flight are
  // cancelled).
  env.soft = f.stop;
  env.hard = f.stopAgain;
  env.onPlan = [&](const onboard::PlanEntry& entry) { return plan.Add(entry); };
  // Programs get the manifest's problems as a document too; the exit status stays the refusal's.
  if (format == "json") {
    env.onProblems = [&](const onboard::ManifestChecker& checker) {
      (void)renderAs(f, format, output::Value::Of(onboard::ProblemsJSON(batch.manifest, checker)));
    };
  }
  // A 429 or 503 with Retry-After seen by one worker pauses them all, for up to five minutes, and
  // slows them all down from then on.
  env.pause = std::make_shared<api::SharedPause>();
  // A nullopt maxRate leaves the rate with no fixed ceiling; it then adapts only to what the
  // gateway answers.
  const auto rate = std::make_shared<api::AdaptiveRate>(api::RealClock(), maxRate);
  env.onProgress = [&progress](const onboard::Progress& p) {
    progress->Update({.total = p.total,
                      .finished = p.finished,
                      .failed = p.failed,
                      .unknown = p.unknown,
                      .earlier = p.earlier});
  };
  // The wording follows the count: 1 gives "1 row in flight is finishing ... cancel it: its
  // steps", 3 gives "3 rows in flight are finishing ... cancel them: their steps".
  env.onFirstStop = [&progress](std::size_t inFlight) {
    if (!progress) return;
    progress->Notice(fmt::format(
        "stopping: no new row starts; {} row{} in flight {} finishing (press Ctrl+C again to cancel {}: {} "
        "steps become unknown)\n",
        inFlight, inFlight == 1 ? "" : "s", inFlight == 1 ? "is" : "are", inFlight == 1 ? "it" : "them",
        inFlight == 1 ? "its" : "their"));
  };
  // Filled in prepare and passed to BatchError afterwards, so a sign-in that expires mid-run is
  // reported with the command that renews it.
  std::string signInAgain;                        // the advice when the sign-in expires during the run
  onboard::RowTaggedWriter traceOut(f.io.Err());  // JSON trace lines name their row and tax id
  std::string username;
  // Resolves the username into the outer variable as a side effect, so the advice in signInAgain
  // and the executor both use the name actually signed in with.
  auto signedIn = [&]() -> errs::Result<secret::Entry> {
    TRY_ASSIGN(username, resolveUsername(*ctx, opts.username,
                                         "--username is required to look up the cached token (or set "
                                         "environments.{}.auth.username in config)"));
    return cachedSignIn(f, *ctx, username);
  };
  // Checks the sign-in without building a client or progress line; prepare repeats the lookup when
  // it really builds the executor.
  env.checkSignIn = [&]() -> errs::Result<void> {
    TRY(signedIn());
    return {};
  };
  // Called with the number of rows to run. Sign-in comes first so a missing token fails before a
  // client or progress line exists.
  env.prepare = [&](std::size_t rows) -> errs::Result<std::unique_ptr<onboard::StepExecutor>> {
    TRY_ASSIGN(const secret::Entry signIn, signedIn());
    signInAgain = signInCommand(*ctx, username);
    TRY_ASSIGN(const api::Client single, f.gatewayClient(*ctx, true));
    // Off when progress is not allowed, a live line when standard error is a terminal, plain lines
    // otherwise.
    const tui::ProgressMode mode = !f.io.ProgressAllowed() ? tui::ProgressMode::Off
                                   : f.io.ErrIsTerminal()  ? tui::ProgressMode::Terminal
                                                           : tui::ProgressMode::Plain;
    // The width is passed as a function so it is read when the line is drawn, not fixed at
    // creation.
    progress.emplace(f.io.Err(), mode, rows, [&f] { return f.io.TerminalWidth(); });
    // The client is layered: Retry-After waits capped at kRetryAfterCapBatch and shared through
    // env.pause, then the adaptive rate, then waits that a first Ctrl+C ends.
    return onboard::NewGatewayExecutor(
        {.client =
             single.WithRetryAfter(api::kRetryAfterCapBatch, env.pause).WithRate(rate).WithWaitStop(f.stop),
         .tracer = f.httpTracer ? newHTTPTracer(f, *ctx, traceOut) : nullptr,
         .token = signIn.AccessToken,
         .username = username,
         .audit = [&f](logging::AuditEvent ev) { auditEvent(f, std::move(ev)); }});
  };

  // The failed-out path is checked before the run against the manifest, journal and credentials
  // file; a dry run writes no such file, so it is not checked.
  if (!opts.failedOut.empty() && !batch.dryRun) {
    TRY(onboard::CheckFailedOutPath(opts.failedOut, batch.manifest,
                                    {batch.JournalPath(), batch.credentialsOut}));
  }
  TRY_ASSIGN(const onboard::RunResult result, onboard::RunBatch(batch, env));
  // A dry run ends with its plan; it renders no report and writes no failed rows.
  if (batch.dryRun) return plan.Close();
  if (batch.status) {
    TRY(renderReport(f, format, result));
    (void)f.io.Err().Write(StatusLine(result, batch.manifest) + "\n");
    return {};
  }
  // The progress line is finished before the report so the two do not interleave on the terminal.
  if (progress) progress->Finish();

  TRY(renderReport(f, format, result));
  // The batch error is taken before the failed-out file is written, so it decides which failure is
  // returned.
  errs::error err = BatchError(result, signInAgain);
  if (!opts.failedOut.empty()) {
    // Written even when the batch failed, since those are the rows to fix.
    auto written = writeFailedOut(f, opts.failedOut, batch, result);
    // The run's own failure says more about the run; the file's failure is not lost with it.
    if (!written && !err) return written;
    // Both failed: the batch error is returned and the file's failure survives as a warning.
    if (!written) (void)f.io.Err().Write("WARNING: " + output::ErrorText(written.error()) + "\n");
  }
  // The summary line is written only when the batch had no error.
  if (err) return errs::fail(err);
  (void)f.io.Err().Write(SummaryLine(result) + "\n");
  return {};
}

}  // namespace tamrix::cli
