#include "api/operations.hpp"

#include <fmt/format.h>

namespace tamrix::api {

namespace {

// Field names of the inputs that are not request bodies.
constexpr std::string_view kUsernameField = "Username";
constexpr std::string_view kPasswordField = "Password";
constexpr std::string_view kTokenField = "Token";

// The problem of a credential that is empty. A credential is sent as given (a password may well
// hold blanks), so only its absence is refused.
void requirePresent(std::vector<FieldProblem>& out, std::string_view field, std::string_view value) {
  if (value.empty()) out.push_back({std::string(field), std::string(kMissing), ""});
}

// The failure of an operation whose checks found `problems`; success when there are none.
errs::Result<void> refuseIfAny(const std::vector<FieldProblem>& problems) {
  if (problems.empty()) return {};
  return errs::fail(RefusalError(problems));
}

// `err` with `hint` in place of its advice when it is the record of an answer with `status`.
errs::error adviseOnStatus(const errs::error& err, int status, std::string_view hint) {
  const errs::Error* rec = err.record();
  if (rec == nullptr || rec->HTTPStatus != status || hint.empty()) return err;
  return errs::WithHint(err.recordPtr(), std::string(hint));
}

// A public call's 401 did not come from a sign-in check of ours: advice about the gateway.
errs::error publicCallAdvice(const errs::error& err) {
  return adviseOnStatus(err, 401, kPublicUnauthorizedHint);
}

}  // namespace

errs::ErrorPtr RefusalError(const std::vector<FieldProblem>& problems) {
  auto rec = std::make_shared<errs::Error>();
  rec->Cat = errs::CatUsage;
  rec->Code = errs::Code::InvalidInput;
  for (const FieldProblem& p : problems) rec->Items.push_back(p.field + ": " + p.message);
  if (!problems.empty()) {
    rec->Message = rec->Items.front();
    rec->Hint = problems.front().hint;
  }
  return rec;
}

// ---- Sign in

nlohmann::ordered_json SignedIn::ToJSON() const {
  return {{"username", username},
          {"env", env},
          {"expiresAt", util::FormatRFC3339Nano(expiresAt)},
          {"emailConfirmationSent", emailConfirmationSent}};
}

std::vector<FieldProblem> CheckSignIn(const SignInInput& in) {
  std::vector<FieldProblem> out;
  requirePresent(out, kUsernameField, in.username);
  requirePresent(out, kPasswordField, in.password);
  return out;
}

errs::Result<SignedIn> SignIn(std::stop_token stop, const Client& client, const TokenKeeper& keeper,
                              const SignInInput& in) {
  // The sign-in's own words for a missing value, as Login gives them.
  if (!CheckSignIn(in).empty()) {
    return errs::fail(errs::UsageErrorf("Login: Username and Password are required"));
  }
  // A token that could not be kept is not asked for: the password stays here.
  TRY(keeper.CheckKeep(in.env, in.username));
  auto tokens = client.Login(std::move(stop), in.username, in.password);
  if (!tokens) {
    const errs::Error* rec = tokens.error().record();
    // The answer was cut short after the gateway accepted the sign-in: it changed nothing there.
    if (rec != nullptr && rec->Hint == kCheckFirstHint) {
      return errs::fail(errs::WithHint(tokens.error().recordPtr(), std::string(kSignInAgainSafeHint)));
    }
    return errs::fail(tokens.error());
  }
  TRY(keeper.Keep(in.env, in.username, *tokens));
  return SignedIn{in.username, in.env, tokens->ExpiresAt, tokens->EmailConfirmationSent};
}

// ---- Create a verification document

std::vector<FieldProblem> CheckDocument(const DocumentInput& in) {
  return CheckDocumentRequest(in.request);
}

errs::Result<VerificationDocumentDto> CreateDocument(std::stop_token stop, const Client& client,
                                                     const DocumentInput& in) {
  TRY(refuseIfAny(CheckDocument(in)));
  auto created = client.CreateVerificationDocument(std::move(stop), in.accessToken, in.request);
  if (!created) {
    // The gateway no longer takes the cached token: signing in again as its owner helps.
    const std::string hint = in.signInCommand.empty() ? "" : fmt::format("Re-run `{}`.", in.signInCommand);
    return errs::fail(adviseOnStatus(created.error(), 401, hint));
  }
  return created;
}

// ---- Register a partner

nlohmann::ordered_json RegisteredPartner::ToJSON() const {
  return {
      {"status", "registered"},
      {"companyName", companyName},
      {"partnerEmail", partnerEmail},
      {"taxId", taxID},
      {"documentNumber", documentNumber},
      {"nextStep", "Activation email sent. Run `tamrix partner verify-email --token <TOKEN>` once received."},
      {"serverNotes",
       "Server returned 204 (no partner id). Look up by taxId or email if needed. If the activation email "
       "does not arrive within a few minutes, contact support \u2014 the server's email send is "
       "fire-and-forget."}};
}

std::vector<FieldProblem> CheckPartner(const PartnerInput& in) {
  return CheckRegisterPartner(in.request, in.strictJurisdiction);
}

errs::Result<RegisteredPartner> RegisterPartner(std::stop_token stop, const Client& client,
                                                const PartnerInput& in) {
  TRY(refuseIfAny(CheckPartner(in)));
  if (auto r = client.RegisterPartner(std::move(stop), in.request); !r) {
    return errs::fail(publicCallAdvice(r.error()));
  }
  const RegisterPartnerRequest& req = in.request;
  return RegisteredPartner{req.CompanyName, req.Email, req.TaxID, req.DocumentNumber};
}

// ---- Verify a partner's e-mail

nlohmann::ordered_json EmailVerified::ToJSON() const {
  return {{"status", "verified"}, {"note", "Partner status flipped to ACTIVE on the server."}};
}

std::vector<FieldProblem> CheckVerify(const VerifyInput& in) {
  std::vector<FieldProblem> out;
  requirePresent(out, kTokenField, in.token);
  return out;
}

errs::Result<EmailVerified> VerifyEmail(std::stop_token stop, const Client& client, const VerifyInput& in) {
  TRY(refuseIfAny(CheckVerify(in)));
  if (auto r = client.VerifyPartnerEmail(std::move(stop), in.token); !r) {
    return errs::fail(publicCallAdvice(r.error()));
  }
  return EmailVerified{};
}

}  // namespace tamrix::api
