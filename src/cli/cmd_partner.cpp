/*
 * Builds the partner command group for the two public endpoints, registration and e-mail
 * verification, along with their handlers. Registration fills a request from an optional YAML or
 * JSON file and lays every non-empty field flag over it through the kFieldFlags table. It then
 * resolves the admin password and posts the request under a spinner. Verification resolves a
 * single-use token from a flag, stdin or the environment and sends it. Both handlers record an
 * audit event on success and failure alike and render a fixed JSON summary on success.
 */
#include <vector>

#include "cli/commands.hpp"
#include "api/identity.hpp"
#include "cli/context.hpp"
#include "cli/flags.hpp"
#include "cli/ops.hpp"
#include "cli/partner_file.hpp"
#include "tui/spinner.hpp"
#include "util/fs.hpp"
#include "util/strings.hpp"

namespace tamrix::cli {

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
  // These flag names must match the strings in kFieldFlags, because runPartnerRegister reads the
  // values back by those names.
  FlagSet& f = cmd->Flags();
  f.String("from-file", "Read partner fields from a YAML or JSON file");
  f.String("company-name", "");
  f.String("email", "Partner company email (receives activation token)");
  f.String("tax-id", "");
  f.String("country-code", "ISO-2 country code (e.g. BA)");
  f.String("jurisdiction", "One of: " + util::ListV(api::KnownJurisdictions()));
  f.String("user-name", "Login username for the new org admin user");
  f.String("user-email", "Email of the new org admin user");
  f.String("name", "Given name");
  f.String("surname", "Family name");
  f.String("phone-number", "");
  f.String("address", "");
  f.String("website-url", "");
  f.String("document-number", "References the verification-document number from step 2");
  // Read only when neither --password nor the file supplied a password.
  f.Bool("password-stdin", "Read partner admin password from stdin");
  f.String("password", "DISCOURAGED: password as a flag value");
  f.MarkFilename("from-file");
  // The jurisdiction value list does not stop the handler from sending other values; it only warns
  // about them.
  f.SetValues("jurisdiction", api::KnownJurisdictions());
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

namespace {

// The success summary is built from the request, since the server returns no body. It repeats the
// identifying fields with fixed next-step text and never includes the password.
struct registerResult {
  std::string CompanyName;
  std::string PartnerEmail;
  std::string TaxID;
  std::string DocumentNumber;

  nlohmann::ordered_json ToJSON() const {
    return {{"status", "registered"},
            {"companyName", CompanyName},
            {"partnerEmail", PartnerEmail},
            {"taxId", TaxID},
            {"documentNumber", DocumentNumber},
            {"nextStep", "Activation email sent. Run `tamrix partner verify-email --token <TOKEN>` once received."},
            {"serverNotes",
             "Server returned 204 (no partner id). Look up by taxId or email if needed. If the activation email "
             "does not arrive within a few minutes, contact support \u2014 the server's email send is "
             "fire-and-forget."}};
  }
};

// Fixed success body for verify-email; the client call returns no data to show.
nlohmann::ordered_json verifyResult() {
  return {{"status", "verified"}, {"note", "Partner status flipped to ACTIVE on the server."}};
}

// The thirteen field flags, in definition order, with the request field each one sets.
struct FieldFlag {
  // Flag name exactly as registered in newPartnerRegisterCmd.
  const char* flag;
  // Pointer to a string member of the request, so one loop can set any field through req.*member.
  std::string api::RegisterPartnerRequest::*member;
};
// The order sets only the order of assignment; each entry writes a different member.
constexpr FieldFlag kFieldFlags[] = {
    {"company-name", &api::RegisterPartnerRequest::CompanyName},
    {"email", &api::RegisterPartnerRequest::Email},
    {"tax-id", &api::RegisterPartnerRequest::TaxID},
    {"country-code", &api::RegisterPartnerRequest::CountryCode},
    {"jurisdiction", &api::RegisterPartnerRequest::Jurisdiction},
    {"user-name", &api::RegisterPartnerRequest::UserName},
    {"user-email", &api::RegisterPartnerRequest::UserEmail},
    {"name", &api::RegisterPartnerRequest::Name},
    {"surname", &api::RegisterPartnerRequest::Surname},
    {"phone-number", &api::RegisterPartnerRequest::PhoneNumber},
    {"address", &api::RegisterPartnerRequest::Address},
    {"website-url", &api::RegisterPartnerRequest::WebsiteURL},
    {"document-number", &api::RegisterPartnerRequest::DocumentNumber},
};

}  // namespace

// File values are read first and flags applied over them, so a non-empty flag wins and an empty
// flag keeps the file's value. For example, email a@x in the file and --email b@y gives b@y.
errs::Result<void> runPartnerRegister(Command& cmd, const Args&) {
  TRY_ASSIGN(auto ctx, contextFrom(cmd));
  const FlagSet& f = cmd.Flags();

  api::RegisterPartnerRequest req;
  // A read failure ends the run before any flag is applied.
  if (const std::string path = f.GetString("from-file"); !path.empty()) TRY(readPartnerFile(path, req));
  for (const auto& ff : kFieldFlags) {
    if (std::string v = f.GetString(ff.flag); !v.empty()) req.*(ff.member) = std::move(v);
  }

  // Read passwords wipe themselves when the handler returns; the request copy is wiped below.
  SecretBuffer readBuf;
  // A non-empty --password flag wins, after a warning. Otherwise a password already in the file is
  // kept. Only when both are empty does readPassword run, given the --password-stdin choice, the
  // TAMRIX_PASSWORD variable name, the prompt text and the no-prompt setting.
  if (const std::string flagPassword = f.GetString("password"); !flagPassword.empty()) {
    TRY(cmd.ErrOrStderr().Write(passwordFlagWarning));
    req.Password = flagPassword;
  } else if (req.Password.empty()) {
    TRY_ASSIGN(readBuf, readPassword(f.GetBool("password-stdin"), "TAMRIX_PASSWORD",
                                     "Password for new partner admin user: ", Globals().noPrompt,
                                     cmd.ErrOrStderr(), cmd.Context().Streams().in, cmd.Context().StopToken()));
    // Copies the buffer's contents into the request, so the buffer and the request each hold one
    // copy to be wiped.
    req.Password.assign(readBuf.view());
  }
  // Covers the request's password whichever of the three branches filled it.
  const util::ScopedWipe wipeRequestPassword(req.Password);

  // An unknown jurisdiction only warns on stderr; the request still goes out unchanged.
  if (!api::IsKnownJurisdiction(req.Jurisdiction)) {
    TRY(cmd.ErrOrStderr().Write(fmt::format(
        "WARNING: Jurisdiction {} is not in {{BA,HR,RS,EU}}; the server will silently fall back to BA defaults "
        "(UBL_2_1, 17%, BAM).\n",
        util::Quote(req.Jurisdiction))));
  }
  // Built only after the file, flags and password are resolved, so failures there never reach the
  // gateway setup.
  TRY_ASSIGN(const api::Client client, newGatewayClient(*ctx, true));

  // The lambda captures its own copy of the request by value and zeroes that copy's password right
  // after the call, whatever the result; req's password is left to the guard above.
  auto called = tui::WithSpinner(cmd.Context().StopToken(), cmd.ErrOrStderr(), fmt::format("Registering partner {}...", req.CompanyName),
                                 [&, copy = req](std::stop_token opStop) mutable -> errs::Result<void> {
                                   auto r = client.RegisterPartner(opStop, copy);
                                   util::SecureZero(copy.Password.data(), copy.Password.size());
                                   return r;
                                 });
  const errs::error err = called ? errs::error{} : called.error();
  // Unlike the admin events, this one carries no username.
  auditEvent(cmd, {.Command = "partner register",
                   .Method = "POST",
                   .URL = std::string(kSignupPath),
                   .Outcome = std::string(auditOutcome(err)),
                   .ErrorCode = auditErrorCode(err)});
  if (err) return errs::fail(err);
  // Built from req only after the call succeeded.
  const registerResult result{req.CompanyName, req.Email, req.TaxID, req.DocumentNumber};
  return renderResultOrError(cmd, output::Value::Of(result.ToJSON()));
}

// A non-empty --token wins, after a warning. Otherwise one stdin line is read if --token-stdin is
// set, and otherwise TAMRIX_PARTNER_TOKEN is used. Each source is trimmed of Unicode space, so an
// all-space value counts as empty and falls through to the next.
errs::Result<void> runPartnerVerifyEmail(Command& cmd, const Args&) {
  TRY_ASSIGN(auto ctx, contextFrom(cmd));
  const FlagSet& f = cmd.Flags();

  std::string token = util::TrimUnicodeSpace(f.GetString("token"));
  if (!token.empty()) TRY(cmd.ErrOrStderr().Write(tokenFlagWarning));
  if (token.empty() && f.GetBool("token-stdin")) {
    auto line = readSecretLine(cmd.Context().Streams().in, cmd.Context().StopToken());
    if (!line) {
      // Cancellation passes through as is; other read failures become usage errors with the
      // reader's text.
      if (errs::IsCanceled(line.error())) return errs::fail(line.error());
      return errs::fail(errs::UsageErrorf("read token from stdin: {}", line.error().text()));
    }
    token = util::TrimUnicodeSpace(line->view());
  }
  if (token.empty()) token = util::TrimUnicodeSpace(util::Getenv("TAMRIX_PARTNER_TOKEN"));
  // Comes after the last assignment, so the token from any source is wiped on every return below.
  const util::ScopedWipe wipeToken(token);
  // Only an empty token from every source ends here, before any client is built.
  if (token.empty()) {
    return errs::fail(errs::UsageErrorf("token required: pass --token, --token-stdin, or set TAMRIX_PARTNER_TOKEN"));
  }
  TRY_ASSIGN(const api::Client client, newGatewayClient(*ctx, true));

  auto called = tui::WithSpinner(cmd.Context().StopToken(), cmd.ErrOrStderr(), "Verifying partner email...",
                                 [&](std::stop_token opStop) -> errs::Result<void> {
                                   // The client call's result is the spinner's result, and the
                                   // event below reads it.
                                   return client.VerifyPartnerEmail(opStop, token);
                                 });
  const errs::error err = called ? errs::error{} : called.error();
  auditEvent(cmd, {.Command = "partner verify-email",
                   .Method = "PATCH",
                   .URL = std::string(kVerifyEmailPath),
                   .Outcome = std::string(auditOutcome(err)),
                   .ErrorCode = auditErrorCode(err)});
  if (err) return errs::fail(err);
  return renderResultOrError(cmd, output::Value::Of(verifyResult()));
}


}  // namespace tamrix::cli
