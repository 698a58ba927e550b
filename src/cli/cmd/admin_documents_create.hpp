// tamrix admin documents create: creates a verification document (multipart, optional file).
#pragma once

#include <memory>
#include <string>

#include "cli/command.hpp"
#include "cli/factory.hpp"

namespace tamrix::cli {

struct AdminDocumentsCreateOptions {
  Factory* f = nullptr;
  std::string documentNumber;  // --document-number
  std::string taxID;           // --tax-id
  std::string documentType;    // --document-type
  std::string validUntil;      // --valid-until
  std::string file;            // --file
  std::string username;        // --username
  bool dryRun = false;         // --dry-run
};

std::unique_ptr<Command> newAdminDocumentsCreateCmd(Factory& f,
                                                    RunFunc<AdminDocumentsCreateOptions> runF = {});
errs::Result<void> runAdminDocumentsCreate(AdminDocumentsCreateOptions& opts);

}  // namespace tamrix::cli
