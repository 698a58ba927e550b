// tamrix partner register: registers a partner company (a public call).
#pragma once

#include <map>
#include <memory>
#include <string>

#include "cli/command.hpp"
#include "cli/factory.hpp"
#include "cli/ops.hpp"

namespace tamrix::cli {

struct PartnerRegisterOptions {
  Factory* f = nullptr;
  std::string fromFile;  // --from-file
  // The field flags (--company-name, --email, ...) by flag name; a value given on the command
  // line overrides the file's.
  std::map<std::string, std::string, std::less<>> fields;
  PasswordFlags password;  // --password, --password-stdin
  bool dryRun = false;     // --dry-run
};

std::unique_ptr<Command> newPartnerRegisterCmd(Factory& f, RunFunc<PartnerRegisterOptions> runF = {});
errs::Result<void> runPartnerRegister(PartnerRegisterOptions& opts);

}  // namespace tamrix::cli
