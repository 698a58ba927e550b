// Running the rows of a checked manifest: up to N rows at once, the two steps of a row in order,
// every step written to the journal before and after its request, one shared pause, two levels
// of stopping (no new rows; cancel what is in flight).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/client.hpp"
#include "api/pause.hpp"
#include "api/trace.hpp"
#include "errs/errs.hpp"
#include "logging/audit.hpp"
#include "onboard/credentials.hpp"
#include "onboard/journal.hpp"
#include "onboard/manifest.hpp"
#include "onboard/plan.hpp"

namespace tamrix::onboard {

// How a row ended.
enum class Outcome { NotStarted, Registered, Skipped, Failed, Unknown, Changed };
// "not-started", "registered", "skipped", "failed", "unknown", "changed".
std::string_view OutcomeName(Outcome o);

// One row of the report.
struct RowResult {
  int line = 0;
  std::string companyName{}, taxId{}, documentNumber{}, documentId{};
  Outcome outcome = Outcome::NotStarted;
  std::string errorCode{}, message{}, requestId{};
  int exitCode = 0;  // what the row would make the command exit with (0: fine)
  bool unknownHint = false;
};

// Counts for the progress display.
struct Progress {
  std::size_t total = 0, finished = 0, failed = 0, unknown = 0;
};

// What the run needs from outside.
struct RunConfig {
  api::Client client;                     // the invocation's gateway client
  std::shared_ptr<api::Tracer> tracer{};  // the -v trace, may be null
  std::string token{};                    // the admin's access token
  std::string username{};                 // the admin, for the audit log
  int parallel = 4;
  bool resendUnknown = false;
  CredentialsFile* credentials = nullptr;  // passwords are generated when set
  std::shared_ptr<api::SharedPause> pause{};
  std::stop_token soft{};  // start no new row
  std::stop_token hard{};  // cancel the requests in flight
  // One audit line per gateway operation.
  std::function<void(logging::AuditEvent)> audit{};
  // Called (from any worker, serialised) whenever a row ends.
  std::function<void(const Progress&)> onProgress{};
};

// The end of a run.
struct RunResult {
  std::vector<RowResult> rows{};  // manifest order
  bool interrupted = false;       // a stop request ended the scheduling
  errs::error authExpired{};      // a 401 in the middle of the run
};

// What the journal says will happen to `row` (for the plan of a dry run and for skipping):
// Skipped, Changed (with the fields), Unknown (a step of unknown outcome, not resent) or
// NotStarted (something will be sent). `what` describes it.
Outcome Foresee(const ManifestRow& row, const std::map<std::string, RowHistory>& history, bool resendUnknown,
                std::string& what);

// Runs every row. The journal must be open for writing.
RunResult RunRows(const std::vector<ManifestRow>& rows, const PlanSettings& settings, Journal& journal,
                  const RunConfig& cfg);

// The report: one object per row with exactly row, companyName, taxId, documentNumber,
// documentId, outcome, errorCode, message, requestId.
nlohmann::ordered_json ReportJSON(const std::vector<RowResult>& rows);

// The closing line: "298 of 300 partners onboarded (12 already done); 1 failed, 1 unknown: see the
// report; rerun the same command to retry".
std::string SummaryLine(const RunResult& r);

}  // namespace tamrix::onboard
