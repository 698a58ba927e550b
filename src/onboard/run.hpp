// Running the rows of a checked manifest: up to N rows at once, the two steps of a row in order,
// every step written to the journal before and after its request, one shared pause, two levels
// of stopping (no new rows; cancel what is in flight). The runner reaches the gateway only
// through a StepExecutor and returns data; the command renders it.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "api/client.hpp"
#include "api/pause.hpp"
#include "api/trace.hpp"
#include "errs/errs.hpp"
#include "logging/audit.hpp"
#include "onboard/credentials.hpp"
#include "onboard/journal.hpp"
#include "onboard/ledger.hpp"
#include "onboard/manifest.hpp"
#include "onboard/plan.hpp"

namespace tamrix::onboard {

// How a row ended. Skipped: registered by an earlier run, nothing sent now.
enum class Outcome { NotStarted, Registered, Skipped, Failed, Unknown, Changed };
// "not-started", "registered" (Registered and Skipped), "failed", "unknown", "changed".
std::string_view OutcomeName(Outcome o);

// One row of the report.
struct RowResult {
  int line = 0;
  std::string companyName{}, taxId{}, documentNumber{}, documentId{};
  Outcome outcome = Outcome::NotStarted;
  // Why the row is not registered (absent when it is, or was earlier); its exit code is the
  // one the row would make the command exit with.
  errs::error error{};
  std::string note{};  // for a row registered earlier: by which run, when
  std::string requestId{};
};

// The error code a report shows for a row's error: the record's code, CANCELED, or empty.
std::string ErrorCodeOf(const errs::error& err);
// The message a report shows for a row: its error's text, else the note (controls escaped).
std::string RowMessage(const RowResult& r);

// Counts for the progress display.
struct Progress {
  std::size_t total = 0, finished = 0, failed = 0, unknown = 0;
  std::size_t earlier = 0;  // finished rows an earlier run had done (nothing sent for them now)
};

// What came of one step's request.
struct StepAnswer {
  errs::error err{};            // absent: the gateway took the request
  std::string documentId{};     // of a created document
  std::string requestId{};      // of the last attempt
  bool written = false;         // an attempt's request was written to the connection
  bool mayHaveArrived = false;  // a written attempt ended without a complete answer
};

// Sends the requests of a row's steps; the runner's only way to the gateway.
class StepExecutor {
 public:
  virtual ~StepExecutor() = default;
  virtual StepAnswer CreateDocument(std::stop_token stop,
                                    const api::CreateVerificationDocumentRequest& req) = 0;
  virtual StepAnswer RegisterPartner(std::stop_token stop, const api::RegisterPartnerRequest& req) = 0;
};

// What the gateway executor needs: the client, the admin's token, and where audit lines go.
struct GatewaySession {
  api::Client client;                                // the invocation's gateway client
  std::shared_ptr<api::Tracer> tracer{};             // the -v trace, may be null
  std::string token{};                               // the admin's access token
  std::string username{};                            // the admin, for the audit log
  std::function<void(logging::AuditEvent)> audit{};  // one line per gateway operation
};

// The executor that sends through the gateway client.
std::unique_ptr<StepExecutor> NewGatewayExecutor(GatewaySession session);

// What the run uses besides the settings and the journal.
struct RunEnv {
  StepExecutor* steps = nullptr;
  CredentialsFile* credentials = nullptr;  // passwords are generated (or read back) when set
  Ledger* ledger = nullptr;  // the environment's ledger: each step claimed and recorded there too
  std::shared_ptr<api::SharedPause> pause{};
  std::stop_token soft{};  // start no new row
  std::stop_token hard{};  // cancel the requests in flight
  // Called (from any worker, serialised) whenever a row ends.
  std::function<void(const Progress&)> onProgress{};
  // Called once, from the thread that asks for it, when the first stop comes during the run:
  // how many rows are in flight then.
  std::function<void(std::size_t inFlight)> onFirstStop{};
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

// Where `row` stands by what is known (the journal joined with the ledger), sending nothing: a row
// of the report. A step in flight in another live run leaves the row not started, saying so.
RowResult StatusOf(const ManifestRow& row, const std::map<std::string, RowHistory>& history);

// Runs every row. The journal must be open for writing.
RunResult RunRows(const std::vector<ManifestRow>& rows, const BatchSettings& settings, Journal& journal,
                  const RunEnv& env);

// The counts of a run's outcomes.
struct RunCounts {
  std::size_t rows = 0, onboarded = 0, earlier = 0, failed = 0, unknown = 0, changed = 0, notStarted = 0;
};
RunCounts CountOutcomes(const RunResult& r);

}  // namespace tamrix::onboard
