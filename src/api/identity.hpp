// Records and checks of the identity endpoints: sign-in, partner registration, e-mail
// verification, and the two closed vocabularies of the onboarding API.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "errs/errs.hpp"
#include "util/timeutil.hpp"

namespace tamrix::api {

// The paths of the four calls below the gateway's base URL, as requests use them and the audit
// log records them.
inline constexpr std::string_view kLoginPath = "/api/v1/identity/open/auth/token/login";
inline constexpr std::string_view kDocumentsPath = "/api/v1/identity/protected/verification-documents";
inline constexpr std::string_view kSignupPath = "/api/v1/identity/open/auth/signup/partner";
inline constexpr std::string_view kVerifyEmailPath = "/api/v1/identity/open/auth/partner/verify-email";

// Sent as the JSON body of the login.
struct LoginRequest {
  std::string Username;
  std::string Password;

  nlohmann::ordered_json ToJSON() const;
};

// The login answer.
struct LoginResponse {
  std::string AccessToken;
  std::string RefreshToken;
  util::Time ExpiresAt;  // UTC; the zero time when the gateway gave none
  bool EmailConfirmationSent = false;

  // Decodes the answer body; "expiresAt" goes through parseFlexibleTime. Errors are plain.
  errs::error UnmarshalJSON(std::string_view body);
  // accessToken, refreshToken, expiresAt, emailConfirmationSent, in that order.
  nlohmann::ordered_json ToJSON() const;
};

// Interprets the raw JSON value of "expiresAt": absent, null or "" leave `dst` unchanged; an
// RFC 3339 text with or without zone (or with a blank for the "T" and no zone) is parsed, no zone
// meaning UTC; an integer is seconds since 1970, or milliseconds when above 10^12. Failures are
// plain errors "expiresAt: unrecognized time string %q" / "expiresAt: unsupported value %s".
errs::error parseFlexibleTime(std::string_view raw, util::Time& dst);

// Sent as the JSON body of the partner registration; every key always written, in this order.
struct RegisterPartnerRequest {
  std::string CompanyName;
  std::string Email;
  std::string TaxID;
  std::string CountryCode;
  std::string Jurisdiction;
  std::string UserName;
  std::string Password;
  std::string UserEmail;
  std::string Name;
  std::string Surname;
  std::string PhoneNumber;
  std::string Address;
  std::string WebsiteURL;
  std::string DocumentNumber;

  nlohmann::ordered_json ToJSON() const;
  friend bool operator==(const RegisterPartnerRequest&, const RegisterPartnerRequest&) = default;
};

// One field of a registration: its JSON key, the command-line flag that sets it (empty for the
// password, which has its own sources) and the request member.
struct PartnerField {
  std::string_view jsonKey;
  std::string_view flag;
  std::string RegisterPartnerRequest::*member;
};
// Every field of a registration, in request order.
inline constexpr PartnerField kPartnerFields[] = {
    {"CompanyName", "company-name", &RegisterPartnerRequest::CompanyName},
    {"Email", "email", &RegisterPartnerRequest::Email},
    {"TaxId", "tax-id", &RegisterPartnerRequest::TaxID},
    {"CountryCode", "country-code", &RegisterPartnerRequest::CountryCode},
    {"Jurisdiction", "jurisdiction", &RegisterPartnerRequest::Jurisdiction},
    {"UserName", "user-name", &RegisterPartnerRequest::UserName},
    {"Password", "", &RegisterPartnerRequest::Password},
    {"UserEmail", "user-email", &RegisterPartnerRequest::UserEmail},
    {"Name", "name", &RegisterPartnerRequest::Name},
    {"Surname", "surname", &RegisterPartnerRequest::Surname},
    {"PhoneNumber", "phone-number", &RegisterPartnerRequest::PhoneNumber},
    {"Address", "address", &RegisterPartnerRequest::Address},
    {"WebsiteUrl", "website-url", &RegisterPartnerRequest::WebsiteURL},
    {"DocumentNumber", "document-number", &RegisterPartnerRequest::DocumentNumber},
};

// USAGE_ERROR "RegisterPartner: required fields missing: [..]" naming every empty field by its
// JSON key, in field order; absent when all are given (blanks count as given).
errs::error validateRegisterPartner(const RegisterPartnerRequest& req);

// Whether a verification token already looks percent-encoded: only letters, digits, ".", "_",
// "~", "%" and "-", with at least one "%" followed by two hexadecimal digits.
bool looksPercentEncoded(std::string_view token);
// 0-9, A-F, a-f.
bool isHex(char c);
// Escapes a query component: letters, digits, "-", "_", ".", "~" stay, blank becomes "+", every
// other byte "%XX" (uppercase hexadecimal).
std::string QueryEscape(std::string_view s);

// The hint added to a 400 answer of the e-mail verification.
inline constexpr std::string_view kVerifyTokenHint =
    "Each verification token works exactly once. The token may have already been used, or it may "
    "have expired (24h TTL).";

using Jurisdiction = std::string;
using DocumentType = std::string;

// BA, HR, RS, EU (a fresh list).
std::vector<Jurisdiction> KnownJurisdictions();
bool IsKnownJurisdiction(std::string_view s);
// BusinessRegistration, TinCertificate, IdCard, BankStatement (a fresh list).
std::vector<DocumentType> KnownDocumentTypes();
bool IsValidDocumentType(std::string_view s);

}  // namespace tamrix::api
