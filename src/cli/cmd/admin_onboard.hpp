// tamrix admin onboard: creates the document and registers the partner for every row of a
// manifest, resumably, through a journal.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cli/command.hpp"
#include "cli/factory.hpp"

namespace tamrix::cli {

struct AdminOnboardOptions {
  Factory* f = nullptr;
  std::vector<std::string> args;           // MANIFEST
  std::string username;                    // --username
  int parallel = 4;                        // --parallel
  std::string journal;                     // --journal
  bool dryRun = false;                     // --dry-run
  bool resendUnknown = false;              // --resend-unknown
  std::string credentialsOut;              // --credentials-out
  std::string format;                      // --format
  std::string delimiter;                   // --delimiter
  std::string encoding;                    // --encoding
  std::vector<std::string> ignoreColumns;  // --ignore-column
};

std::unique_ptr<Command> newAdminOnboardCmd(Factory& f, RunFunc<AdminOnboardOptions> runF = {});
errs::Result<void> runAdminOnboard(AdminOnboardOptions& opts);

}  // namespace tamrix::cli
