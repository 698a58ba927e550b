// tamrix admin documents create: creates a verification document (multipart, optional file).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "cli/command.hpp"
#include "cli/factory.hpp"
#include "util/timeutil.hpp"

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

// The expiry of a document as the user wrote it (RFC 3339). A usage error otherwise, which names
// the fields out of range and shows the form expected; a date alone gets a hint with the end of
// that day.
errs::Result<util::Time> ParseValidUntil(std::string_view text);

}  // namespace tamrix::cli
