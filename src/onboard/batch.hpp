// A whole batch from the manifest to the report: read and check every row, then (unless a dry
// run) open the journal and the credentials file and run the rows.
#pragma once

#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "errs/errs.hpp"
#include "onboard/plan.hpp"
#include "onboard/run.hpp"
#include "util/io.hpp"

namespace tamrix::onboard {

// What the command line asked for.
struct BatchOptions {
  std::string manifest{};        // a path, or "-" for standard input
  ReadOptions read{};            // how to read it (its stop token is the batch's)
  std::string journal{};         // empty: MANIFEST.journal
  std::string credentialsOut{};  // empty: passwords come from the manifest
  int parallel = 4;
  bool dryRun = false;
  bool resendUnknown = false;
  PlanSettings settings{};  // the environment's part; the rest is filled in here
};

// What the batch needs from the command.
struct BatchEnv {
  util::Writer* err = nullptr;  // warnings
  std::stop_token soft{};
  // The run's gateway settings, asked for once every row passed its checks and before the
  // journal is touched (the token lookup fails here, before anything is sent).
  std::function<errs::Result<RunConfig>(std::size_t rows)> prepare{};
  // A dry run's plan, one entry per row in manifest order, without a line end: with planJSON a
  // JSON object on one line (row, companyName, taxId, documentNumber, action, detail, document,
  // partner), else the line "line N: ACTION (COMPANY, tax id T, document D): DETAIL".
  bool planJSON = false;
  std::function<errs::Result<void>(const std::string& entry)> onPlan{};
};

// The journal of a manifest unless --journal names one.
std::string DefaultJournalPath(const std::string& manifest);

// Runs the batch. Problems of the manifest or the flags are USAGE_ERRORs, with the list of the
// manifest's problems written to the error stream first; nothing is sent then. A dry run ends
// with an empty result after the plan went to onPlan.
errs::Result<RunResult> RunBatch(const BatchOptions& opts, const BatchEnv& env);

// The command's error for a finished run: absent when every row was registered or skipped;
// otherwise the summary line as the message, with the exit code of the first other row (130
// after an interrupt) and advice; `signIn` is the command that signs the run's admin in again.
errs::error BatchError(const RunResult& r, std::string_view signIn);

}  // namespace tamrix::onboard
