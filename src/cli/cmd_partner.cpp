#include <vector>

#include "cli/commands.hpp"
#include "util/strings.hpp"

namespace tamrix::cli {

namespace {
const std::vector<std::string> kJurisdictions{"BA", "HR", "RS", "EU"};
}  // namespace

std::unique_ptr<Command> newPartnerCmd() {
  auto cmd = std::make_unique<Command>("partner", "Public partner self-service operations");
  cmd->Long = "partner groups the two public, no-auth endpoints:\n\n" +
              overviewLine("partner register", "POST /open/auth/signup/partner") + "\n" +
              overviewLine("partner verify-email", "PATCH /open/auth/partner/verify-email");
  cmd->AddCommand(newPartnerRegisterCmd());
  cmd->AddCommand(newPartnerVerifyEmailCmd());
  return cmd;
}

std::unique_ptr<Command> newPartnerRegisterCmd() {
  auto cmd = std::make_unique<Command>("register", "Register a partner (public; Postman #3)");
  cmd->Long =
      "POST /open/auth/signup/partner.\n\n"
      "This endpoint is PUBLIC \u2014 no token is attached. The DocumentNumber must\n"
      "reference a verification document already issued by an admin (Postman #2).\n\n"
      "Use --from-file to point at a YAML or JSON file containing all of the\n"
      "partner fields; CLI flags override file values where both are given.\n\n"
      "Server returns 204 No Content. On success the partner receives an\n"
      "activation email; complete the lifecycle with `tamrix partner verify-email`.";
  FlagSet& f = cmd->Flags();
  f.String("from-file", "Read partner fields from a YAML or JSON file");
  f.String("company-name", "");
  f.String("email", "Partner company email (receives activation token)");
  f.String("tax-id", "");
  f.String("country-code", "ISO-2 country code (e.g. BA)");
  f.String("jurisdiction", "One of: " + util::ListV(kJurisdictions));
  f.String("user-name", "Login username for the new org admin user");
  f.String("user-email", "Email of the new org admin user");
  f.String("name", "Given name");
  f.String("surname", "Family name");
  f.String("phone-number", "");
  f.String("address", "");
  f.String("website-url", "");
  f.String("document-number", "References the verification-document number from step 2");
  f.Bool("password-stdin", "Read partner admin password from stdin");
  f.String("password", "DISCOURAGED: password as a flag value");
  f.MarkFilename("from-file");
  f.SetValues("jurisdiction", kJurisdictions);
  cmd->Run = runPartnerRegister;
  return cmd;
}

std::unique_ptr<Command> newPartnerVerifyEmailCmd() {
  auto cmd = std::make_unique<Command>("verify-email", "Verify a partner's email (public; Postman #4)");
  cmd->Long =
      "PATCH /open/auth/partner/verify-email?token=<TOKEN>.\n\n"
      "Token sources, in priority order:\n"
      "  1. --token <value>\n"
      "  2. --token-stdin (one line on stdin)\n"
      "  3. TAMRIX_PARTNER_TOKEN env var\n\n"
      "Tokens are single-use; replaying a used token returns 400 with a clear\n"
      "\"already used or expired\" hint.";
  cmd->Flags().String("token", "Activation token from the partner's email");
  cmd->Flags().Bool("token-stdin", "Read token from stdin (one line)");
  cmd->Run = runPartnerVerifyEmail;
  return cmd;
}

errs::Result<void> runPartnerRegister(Command& cmd, const Args&) { return errs::fail(notAvailable(cmd)); }
errs::Result<void> runPartnerVerifyEmail(Command& cmd, const Args&) { return errs::fail(notAvailable(cmd)); }

}  // namespace tamrix::cli
