// tamrix admin auth logout: forgets a cached token locally.
#pragma once

#include <memory>
#include <string>

#include "cli/command.hpp"
#include "cli/factory.hpp"

namespace tamrix::cli {

struct AdminAuthLogoutOptions {
  Factory* f = nullptr;
  std::string username;  // --username
};

std::unique_ptr<Command> newAdminAuthLogoutCmd(Factory& f, RunFunc<AdminAuthLogoutOptions> runF = {});
errs::Result<void> runAdminAuthLogout(AdminAuthLogoutOptions& opts);

}  // namespace tamrix::cli
