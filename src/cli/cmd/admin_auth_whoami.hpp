// tamrix admin auth whoami: the cached identities of the current environment (never tokens).
#pragma once

#include <memory>

#include "cli/command.hpp"
#include "cli/factory.hpp"

namespace tamrix::cli {

struct AdminAuthWhoamiOptions {
  Factory* f = nullptr;
};

std::unique_ptr<Command> newAdminAuthWhoamiCmd(Factory& f, RunFunc<AdminAuthWhoamiOptions> runF = {});
errs::Result<void> runAdminAuthWhoami(AdminAuthWhoamiOptions& opts);

}  // namespace tamrix::cli
