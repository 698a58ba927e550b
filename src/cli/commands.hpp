// Builders of the command tree, one per command path, and the handlers they install.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cli/command.hpp"

namespace tamrix::cli {

// admin
std::unique_ptr<Command> newAdminCmd();
std::unique_ptr<Command> newAdminAuthCmd();
std::unique_ptr<Command> newAdminAuthLoginCmd();
std::unique_ptr<Command> newAdminAuthLogoutCmd();
std::unique_ptr<Command> newAdminAuthWhoamiCmd();
std::unique_ptr<Command> newAdminDocumentsCmd();
std::unique_ptr<Command> newAdminDocumentsCreateCmd();

// partner
std::unique_ptr<Command> newPartnerCmd();
std::unique_ptr<Command> newPartnerRegisterCmd();
std::unique_ptr<Command> newPartnerVerifyEmailCmd();

// config
std::unique_ptr<Command> newConfigCmd();
std::unique_ptr<Command> newConfigInitCmd();
std::unique_ptr<Command> newConfigPathCmd();
std::unique_ptr<Command> newConfigViewCmd();
std::unique_ptr<Command> newConfigSetCmd();
std::unique_ptr<Command> newConfigGetCmd();
std::unique_ptr<Command> newConfigEnvsCmd();

// version, completion, interactive
std::unique_ptr<Command> newVersionCmd();
std::unique_ptr<Command> newCompletionCmd();
std::unique_ptr<Command> newInteractiveCmd();

// Handlers of the leaf commands.
using Args = std::vector<std::string>;
errs::Result<void> runAdminAuthLogin(Command& cmd, const Args& args);
errs::Result<void> runAdminAuthLogout(Command& cmd, const Args& args);
errs::Result<void> runAdminAuthWhoami(Command& cmd, const Args& args);
errs::Result<void> runAdminDocumentsCreate(Command& cmd, const Args& args);
errs::Result<void> runPartnerRegister(Command& cmd, const Args& args);
errs::Result<void> runPartnerVerifyEmail(Command& cmd, const Args& args);
errs::Result<void> runConfigInit(Command& cmd, const Args& args);
errs::Result<void> runConfigPath(Command& cmd, const Args& args);
errs::Result<void> runConfigView(Command& cmd, const Args& args);
errs::Result<void> runConfigSet(Command& cmd, const Args& args);
errs::Result<void> runConfigGet(Command& cmd, const Args& args);
errs::Result<void> runConfigEnvs(Command& cmd, const Args& args);
errs::Result<void> runVersion(Command& cmd, const Args& args);
errs::Result<void> runCompletion(Command& cmd, const Args& args);

// The error of a handler that this build does not provide yet.
errs::error notAvailable(const Command& cmd);

// The long-help layout of the command overviews: two blanks, the path in a 30-character
// column, the description.
std::string overviewLine(const std::string& path, const std::string& description);

}  // namespace tamrix::cli
