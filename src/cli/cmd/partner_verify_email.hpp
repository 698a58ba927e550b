// tamrix partner verify-email: confirms a partner's e-mail with its single-use token (public).
#pragma once

#include <memory>
#include <string>

#include "cli/command.hpp"
#include "cli/factory.hpp"

namespace tamrix::cli {

struct PartnerVerifyEmailOptions {
  Factory* f = nullptr;
  std::string token;        // --token
  bool tokenStdin = false;  // --token-stdin
};

std::unique_ptr<Command> newPartnerVerifyEmailCmd(Factory& f, RunFunc<PartnerVerifyEmailOptions> runF = {});
errs::Result<void> runPartnerVerifyEmail(PartnerVerifyEmailOptions& opts);

}  // namespace tamrix::cli
