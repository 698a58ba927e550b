// tamrix admin onboard: creates the document and registers the partner for every row of a
// manifest, resumably, through a journal.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command.hpp"
#include "cli/factory.hpp"
#include "onboard/plan.hpp"

namespace tamrix::cli {

struct AdminOnboardOptions {
  Factory* f = nullptr;
  std::vector<std::string> args;  // MANIFEST
  std::string username;           // --username
  std::string format;             // --format, parsed into batch.read.format
  onboard::BatchSettings batch;   // the other flags
  std::string failedOut;          // --failed-out
  std::string maxRate;            // --max-rate, read by ParseMaxRate
  // The format of the plan and the report when the caller fixes it (the menu shows a table);
  // empty: the invocation's output format.
  std::string output;
};

// The value of --max-rate: requests a second for the whole run, a decimal number from 0.1 to 1000
// ("5", "0.5"); nothing when empty (the rate follows the gateway). A USAGE_ERROR otherwise.
errs::Result<std::optional<double>> ParseMaxRate(std::string_view text);

std::unique_ptr<Command> newAdminOnboardCmd(Factory& f, RunFunc<AdminOnboardOptions> runF = {});
errs::Result<void> runAdminOnboard(AdminOnboardOptions& opts);

}  // namespace tamrix::cli
