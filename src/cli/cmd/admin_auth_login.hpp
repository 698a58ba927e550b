// tamrix admin auth login: signs a sys-admin in and caches the token.
#pragma once

#include <memory>
#include <string>

#include "cli/command.hpp"
#include "cli/factory.hpp"
#include "cli/ops.hpp"

namespace tamrix::cli {

struct AdminAuthLoginOptions {
  Factory* f = nullptr;
  std::string username;    // --username
  PasswordFlags password;  // --password, --password-stdin
};

std::unique_ptr<Command> newAdminAuthLoginCmd(Factory& f, RunFunc<AdminAuthLoginOptions> runF = {});
errs::Result<void> runAdminAuthLogin(AdminAuthLoginOptions& opts);

}  // namespace tamrix::cli
