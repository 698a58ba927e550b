// The command groups: admin, admin auth, admin documents, partner, config. Run by themselves they
// print their help.
#include "cli/commands.hpp"

#include "cli/cmd/admin_auth_login.hpp"
#include "cli/cmd/admin_auth_logout.hpp"
#include "cli/cmd/admin_auth_whoami.hpp"
#include "cli/cmd/admin_documents_create.hpp"
#include "cli/cmd/admin_onboard.hpp"
#include "cli/cmd/config_envs.hpp"
#include "cli/cmd/config_get.hpp"
#include "cli/cmd/config_init.hpp"
#include "cli/cmd/config_path.hpp"
#include "cli/cmd/config_set.hpp"
#include "cli/cmd/config_view.hpp"
#include "cli/cmd/partner_register.hpp"
#include "cli/cmd/partner_verify_email.hpp"

namespace tamrix::cli {

// The Long text is written by hand beside the AddCommand calls, so a subcommand added below also
// needs its own overviewLine here to be listed.
std::unique_ptr<Command> newAdminCmd(Factory& f) {
  auto cmd = std::make_unique<Command>("admin", "Privileged operations (sys-admin role required)");
  // The lines are joined with "\n", with none after the last.
  cmd->Long = "admin groups commands that require sys-admin privileges:\n\n" +
              overviewLine("admin auth login", "POST /open/auth/token/login") + "\n" +
              overviewLine("admin auth logout", "Clear cached token (local only)") + "\n" +
              overviewLine("admin auth whoami", "Show the cached identity for the current env") + "\n" +
              overviewLine("admin documents create", "POST /protected/verification-documents") + "\n" +
              overviewLine("admin onboard", "Create documents and register partners from a manifest");
  // auth and documents are groups built below; onboard is a single command.
  cmd->AddCommand(newAdminAuthCmd(f));
  cmd->AddCommand(newAdminDocumentsCmd(f));
  cmd->AddCommand(newAdminOnboardCmd(f));
  return cmd;
}

std::unique_ptr<Command> newAdminAuthCmd(Factory& f) {
  auto cmd = std::make_unique<Command>("auth", "Authentication operations");
  cmd->AddCommand(newAdminAuthLoginCmd(f));
  cmd->AddCommand(newAdminAuthLogoutCmd(f));
  cmd->AddCommand(newAdminAuthWhoamiCmd(f));
  return cmd;
}

std::unique_ptr<Command> newAdminDocumentsCmd(Factory& f) {
  auto cmd = std::make_unique<Command>("documents", "Verification document operations");
  // With the alias, `admin docs create` reaches the same command as `admin documents create`.
  cmd->Aliases = {"docs"};
  cmd->AddCommand(newAdminDocumentsCreateCmd(f));
  return cmd;
}

std::unique_ptr<Command> newPartnerCmd(Factory& f) {
  auto cmd = std::make_unique<Command>("partner", "Public partner self-service operations");
  // Both listed endpoints match the two subcommands added below.
  cmd->Long = "partner groups the two public, no-auth endpoints:\n\n" +
              overviewLine("partner register", "POST /open/auth/signup/partner") + "\n" +
              overviewLine("partner verify-email", "PATCH /open/auth/partner/verify-email");
  cmd->AddCommand(newPartnerRegisterCmd(f));
  cmd->AddCommand(newPartnerVerifyEmailCmd(f));
  return cmd;
}

// Unlike admin and partner, this group has no Long text listing its subcommands.
std::unique_ptr<Command> newConfigCmd(Factory& f) {
  auto cmd = std::make_unique<Command>("config", "Manage the tamrix config file");
  // Each subcommand is built with its default run function, so the real handlers are bound.
  cmd->AddCommand(newConfigInitCmd(f));
  cmd->AddCommand(newConfigPathCmd(f));
  cmd->AddCommand(newConfigViewCmd(f));
  cmd->AddCommand(newConfigSetCmd(f));
  cmd->AddCommand(newConfigGetCmd(f));
  cmd->AddCommand(newConfigEnvsCmd(f));
  return cmd;
}

}  // namespace tamrix::cli
