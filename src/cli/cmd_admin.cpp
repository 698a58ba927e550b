#include <vector>

#include "cli/commands.hpp"
#include "util/strings.hpp"

namespace tamrix::cli {

namespace {
const std::vector<std::string> kDocumentTypes{"BusinessRegistration", "TinCertificate", "IdCard",
                                              "BankStatement"};
}  // namespace

std::unique_ptr<Command> newAdminCmd() {
  auto cmd = std::make_unique<Command>("admin", "Privileged operations (sys-admin role required)");
  cmd->Long = "admin groups commands that require sys-admin privileges:\n\n" +
              overviewLine("admin auth login", "POST /open/auth/token/login") + "\n" +
              overviewLine("admin auth logout", "Clear cached token (local only)") + "\n" +
              overviewLine("admin auth whoami", "Show the cached identity for the current env") + "\n" +
              overviewLine("admin documents create", "POST /protected/verification-documents");
  cmd->AddCommand(newAdminAuthCmd());
  cmd->AddCommand(newAdminDocumentsCmd());
  return cmd;
}

std::unique_ptr<Command> newAdminAuthCmd() {
  auto cmd = std::make_unique<Command>("auth", "Authentication operations");
  cmd->AddCommand(newAdminAuthLoginCmd());
  cmd->AddCommand(newAdminAuthLogoutCmd());
  cmd->AddCommand(newAdminAuthWhoamiCmd());
  return cmd;
}

std::unique_ptr<Command> newAdminAuthLoginCmd() {
  auto cmd = std::make_unique<Command>("login", "Sign in as a sys-admin (Postman #1)");
  cmd->Long =
      "Sign in as a sys-admin via POST /open/auth/token/login.\n\n"
      "Password source priority (highest first):\n"
      "  1. --password-stdin (pipe the password on stdin)\n"
      "  2. TAMRIX_PASSWORD env var\n"
      "  3. Interactive prompt (TTY only)\n\n"
      "The --password=<value> flag exists for local debugging only; using it will\n"
      "expose the password to the OS process list and shell history. Use one of the\n"
      "three sources above instead.";
  cmd->Flags().String("username", "Admin username (overrides config)");
  cmd->Flags().Bool("password-stdin", "Read password from stdin (preferred for CI)");
  cmd->Flags().String("password", "DISCOURAGED: password as a flag value (leaks to ps/history)");
  cmd->Run = runAdminAuthLogin;
  return cmd;
}

std::unique_ptr<Command> newAdminAuthLogoutCmd() {
  auto cmd = std::make_unique<Command>("logout", "Clear cached token for the current env (LOCAL ONLY)");
  cmd->Long =
      "Removes the cached access token from the local secret store.\n\n"
      "NOTE: This does NOT revoke the token on the server. The token may remain\n"
      "valid server-side until its natural expiry. There is no documented revoke\n"
      "endpoint in the source API (see claudedocs/CLI_SPECIFICATION.md §11.3).";
  cmd->Flags().String("username", "Username whose cached token to clear");
  cmd->Run = runAdminAuthLogout;
  return cmd;
}

std::unique_ptr<Command> newAdminAuthWhoamiCmd() {
  auto cmd = std::make_unique<Command>("whoami", "Show the cached identity for the current env");
  cmd->Long = "Lists every cached entry for the active environment, with expiry status. Never prints tokens.";
  cmd->Run = runAdminAuthWhoami;
  return cmd;
}

std::unique_ptr<Command> newAdminDocumentsCmd() {
  auto cmd = std::make_unique<Command>("documents", "Verification document operations");
  cmd->Aliases = {"docs"};
  cmd->AddCommand(newAdminDocumentsCreateCmd());
  return cmd;
}

std::unique_ptr<Command> newAdminDocumentsCreateCmd() {
  auto cmd = std::make_unique<Command>("create", "Create a verification document (Postman #2)");
  cmd->Long =
      "POST /protected/verification-documents.\n\n"
      "Requires a cached token (run \"tamrix admin auth login\" first) for the\n"
      "current environment. The caller's account must hold the\n"
      "ManageVerificationDocuments privilege (sys-admin role).";
  FlagSet& f = cmd->Flags();
  f.String("document-number", "Unique handle the partner will reference at signup (e.g. BR-2026-001)");
  f.String("tax-id", "Partner tax id");
  f.String("document-type", "One of: " + util::ListV(kDocumentTypes));
  f.String("valid-until", "Optional ISO-8601 UTC expiry (e.g. 2027-12-31T23:59:59Z)");
  f.String("file", "Optional file attachment (PDF/PNG/JPG)");
  f.String("username", "Cached-token owner (overrides config)");
  for (const char* name : {"document-number", "tax-id", "document-type"}) f.MarkRequired(name);
  f.SetValues("document-type", kDocumentTypes);
  f.MarkFilename("file");
  cmd->Run = runAdminDocumentsCreate;
  return cmd;
}

errs::Result<void> runAdminAuthLogin(Command& cmd, const Args&) { return errs::fail(notAvailable(cmd)); }
errs::Result<void> runAdminAuthLogout(Command& cmd, const Args&) { return errs::fail(notAvailable(cmd)); }
errs::Result<void> runAdminAuthWhoami(Command& cmd, const Args&) { return errs::fail(notAvailable(cmd)); }
errs::Result<void> runAdminDocumentsCreate(Command& cmd, const Args&) {
  return errs::fail(notAvailable(cmd));
}

}  // namespace tamrix::cli
