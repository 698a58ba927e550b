// The four gateway operations as their callers use them: the command line, the batch and the
// interactive menu. Each is one function that takes typed input, runs the checks of api/checks on
// it, calls the client and returns the record the caller renders, or an errs::Error whose code says
// what went wrong. A caller that wants to show the checks' problems before anything else happens
// (a prompt, a dry run, a form field) calls the check function named beside each operation; the
// operation runs the same check again, so nothing it refuses is ever sent.
//
// Problems found by the checks carry the check's field name (FieldProblem::field: "TaxId",
// "CountryCode", "File", ... as kPartnerFields and the kDocument...Field constants name them) and
// the check's own words; a command maps the field to its flag, a form to its input.
#pragma once

#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/checks.hpp"
#include "api/client.hpp"
#include "api/documents.hpp"
#include "api/identity.hpp"
#include "errs/errs.hpp"
#include "util/timeutil.hpp"

namespace tamrix::api {

// The advice on a sign-in whose answer was cut short after the gateway accepted it.
inline constexpr std::string_view kSignInAgainSafeHint =
    "a sign-in changes nothing on the gateway: running it again is safe";
// The advice on a 401 answer to a call that needs no sign-in (registration, verification).
inline constexpr std::string_view kPublicUnauthorizedHint =
    "this call needs no sign-in, so the answer did not come from the gateway's own checks: make sure the "
    "base URL points at the gateway itself (not at a proxy that asks for credentials), or ask the "
    "gateway's operators";

// ---- Sign in -------------------------------------------------------------------------------

// Where a sign-in's tokens are kept. The api layer does not know the token store; its caller
// adapts it.
class TokenKeeper {
 public:
  virtual ~TokenKeeper() = default;
  // Fails when the tokens of `username` in `env` could not be kept now (the store's directory,
  // file or lock is refused). Called before the password is sent: a sign-in whose token would be
  // thrown away is never made.
  virtual errs::Result<void> CheckKeep(std::string_view env, std::string_view username) const = 0;
  // Keeps the tokens of a successful sign-in.
  virtual errs::Result<void> Keep(std::string_view env, std::string_view username,
                                  const LoginResponse& tokens) const = 0;
};

struct SignInInput {
  std::string env;  // the environment the tokens are kept for
  std::string username;
  std::string_view password;  // not copied; the caller owns (and wipes) it
};

// What a sign-in gives back: what the command shows (never a token).
struct SignedIn {
  std::string username;
  std::string env;
  util::Time expiresAt;
  bool emailConfirmationSent = false;

  // {"username", "env", "expiresAt", "emailConfirmationSent"}.
  nlohmann::ordered_json ToJSON() const;
};

// The problems of a sign-in's input: "Username" and "Password" missing or blank (the password is
// never quoted).
std::vector<FieldProblem> CheckSignIn(const SignInInput& in);

// Checks the input, checks that the tokens can be kept (keeper.CheckKeep) before anything is sent,
// signs in and keeps the tokens. The sign-in counts as done only once they are kept. An answer cut
// short after the gateway accepted it gets the advice that running it again is safe.
errs::Result<SignedIn> SignIn(std::stop_token stop, const Client& client, const TokenKeeper& keeper,
                              const SignInInput& in);

// ---- Create a verification document ---------------------------------------------------------

struct DocumentInput {
  CreateVerificationDocumentRequest request;
  std::string accessToken{};  // the cached sign-in's token
  // The command that signs the token's owner in again, for the advice on a 401 answer ("tamrix
  // admin auth login --username ops"); empty: the general advice stays.
  std::string signInCommand{};
};

// The problems of the document's fields (CheckDocumentRequest).
std::vector<FieldProblem> CheckDocument(const DocumentInput& in);

// Checks the document and creates it. A 401 answer (the gateway no longer takes the token) is an
// AUTH_ERROR whose advice is to run in.signInCommand.
errs::Result<VerificationDocumentDto> CreateDocument(std::stop_token stop, const Client& client,
                                                     const DocumentInput& in);

// ---- Register a partner ----------------------------------------------------------------------

struct PartnerInput {
  RegisterPartnerRequest request;  // the caller wipes request.Password
  // An unknown jurisdiction is refused rather than sent (the environment's strictJurisdiction).
  bool strictJurisdiction = false;
};

// What a registration gives back (the gateway answers 204 without a partner id).
struct RegisteredPartner {
  std::string companyName;
  std::string partnerEmail;
  std::string taxID;
  std::string documentNumber;

  // {"status": "registered", "companyName", "partnerEmail", "taxId", "documentNumber", "nextStep",
  // "serverNotes"}.
  nlohmann::ordered_json ToJSON() const;
};

// The problems of the registration's fields (CheckRegisterPartner).
std::vector<FieldProblem> CheckPartner(const PartnerInput& in);

// Checks the fields and registers the partner. A 401 answer gets advice about the gateway (the
// call needs no sign-in).
errs::Result<RegisteredPartner> RegisterPartner(std::stop_token stop, const Client& client,
                                                const PartnerInput& in);

// ---- Verify a partner's e-mail ---------------------------------------------------------------

struct VerifyInput {
  std::string_view token;  // the single-use token, trimmed; not copied
};

// What a verification gives back.
struct EmailVerified {
  // {"status": "verified", "note"}.
  nlohmann::ordered_json ToJSON() const;
};

// The problems of the input: "Token" missing or blank (never quoted).
std::vector<FieldProblem> CheckVerify(const VerifyInput& in);

// Checks the token is there and confirms the e-mail. A 401 answer gets advice about the gateway.
errs::Result<EmailVerified> VerifyEmail(std::stop_token stop, const Client& client, const VerifyInput& in);

// ---- Refusals --------------------------------------------------------------------------------

// The INVALID_INPUT record of `problems` (not empty): the first problem as the message ("Field:
// words"), every problem as an item, the first problem's hint.
errs::ErrorPtr RefusalError(const std::vector<FieldProblem>& problems);

}  // namespace tamrix::api
