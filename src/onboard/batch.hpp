// A whole batch from the manifest to the row results: read and check every row, then (unless a
// dry run) open the journal and the credentials file and run the rows. It returns data; the
// command renders the plan, the report and the summary.
#pragma once

#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "errs/errs.hpp"
#include "onboard/plan.hpp"
#include "onboard/run.hpp"

namespace tamrix::onboard {

// What a dry run will do to one row.
struct PlanEntry {
  const ManifestRow& row;
  Outcome action;               // NotStarted: send; Skipped, Changed or Unknown: not sent
  std::string detail;           // what will happen, in words
  const RowRequests& requests;  // the row's requests (the password left empty)
};

// What the batch needs from the command.
struct BatchEnv {
  // A warning or the list of the manifest's problems, as lines ending in a line feed.
  std::function<void(std::string_view text)> warn{};
  std::stop_token soft{};  // start no new row
  std::stop_token hard{};  // cancel the requests in flight
  // The run's way to the gateway, asked for once every row passed its checks and before the
  // journal is touched (the token lookup fails here, before anything is sent).
  std::function<errs::Result<std::unique_ptr<StepExecutor>>(std::size_t rows)> prepare{};
  // A dry run's look at the sign-in the real run would use, once the rows passed their checks:
  // a missing or expired one fails the dry run as it would fail the run.
  std::function<errs::Result<void>()> checkSignIn{};
  std::shared_ptr<api::SharedPause> pause{};
  std::function<void(const Progress&)> onProgress{};
  std::function<void(std::size_t inFlight)> onFirstStop{};
  // A dry run's plan, one entry per row in manifest order.
  std::function<errs::Result<void>(const PlanEntry& entry)> onPlan{};
  // The manifest's problems when it is refused for them, after their list went to warn.
  std::function<void(const ManifestChecker& checker)> onProblems{};
};

// Runs the batch. Problems of the manifest or the flags are USAGE_ERRORs, with the list of the
// manifest's problems given to warn first; nothing is sent then. A dry run ends with an empty
// result after the plan went to onPlan. With `status`, the rows say where they stand by the
// journal and the ledger; nothing is sent and prepare and checkSignIn are not called.
errs::Result<RunResult> RunBatch(const BatchSettings& settings, const BatchEnv& env);

}  // namespace tamrix::onboard
