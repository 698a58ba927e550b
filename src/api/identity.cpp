/*
 * Builds and checks the requests of the sign-in, partner registration and e-mail verification
 * calls, and decodes the sign-in answer. Each Client operation first turns missing input into a
 * usage error, builds its URL with joinURL, sends through doRequest with a repeat policy and the
 * secrets of the call, then reads the answer with readAnswer and redacts those secrets from any
 * error. LoginResponse::UnmarshalJSON hands "expiresAt" to parseFlexibleTime, which sends quoted
 * text on to parseGatewayTime. The two closed vocabularies are fixed lists matched
 * case-sensitively.
 */
#include "api/identity.hpp"

#include <algorithm>
#include <charconv>

#include "api/client.hpp"
#include "api/json_decode.hpp"
#include "util/strings.hpp"

namespace tamrix::api {

namespace {

// Matched exactly by IsKnownJurisdiction, so "ba" is not known; KnownJurisdictions copies the list
// in this order.
const std::vector<std::string_view> kJurisdictions = {"BA", "HR", "RS", "EU"};
const std::vector<std::string_view> kDocumentTypes = {"BusinessRegistration", "TinCertificate", "IdCard",
                                                      "BankStatement"};

// The date-time texts the gateway has been seen to send: RFC 3339 with or without zone, and
// "YYYY-MM-DD hh:mm:ss" (optional fraction) without zone. Lower-case "t"/"z" are not among them.
errs::Result<util::Time> parseGatewayTime(std::string_view s) {
  // In the blank form, a Z, + or - at index 19 or later, past "hh:mm:ss", would be a zone, which
  // this form never carries; a text of 19 characters or fewer finds nothing there.
  if (s.size() > 10 && s[10] == ' ') {
    if (s.find_first_of("Zz+", 19) != std::string_view::npos || s.find('-', 19) != std::string_view::npos) {
      return errs::fail(errs::Errorf("zone after a blank-separated time"));
    }
  } else if (s.size() > 10 && s[10] != 'T') {
    // Any other character at index 10, lower-case "t" included, is refused; a text of ten
    // characters or fewer skips both checks and goes to ParseDateTime as it is.
    return errs::fail(errs::Errorf("no \"T\" separator"));
  }
  // Searched over the whole text, so a lower-case zone is refused in the "T" form too.
  if (s.find('z') != std::string_view::npos) return errs::fail(errs::Errorf("lower-case zone"));
  TRY_ASSIGN(util::Time t, util::ParseDateTime(s, true, false));
  return t.UTC();
}

}  // namespace

nlohmann::ordered_json LoginRequest::ToJSON() const {
  return nlohmann::ordered_json{{"Username", Username}, {"Password", Password}};
}

errs::error parseFlexibleTime(std::string_view raw, util::Time& dst) {
  std::string_view v = util::TrimSpace(raw);
  // An empty value or JSON null returns no error and leaves dst as it was, so an earlier value or
  // the zero time stays.
  if (v.empty() || v == "null") return {};
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
    // The quotes are cut off without unescaping, so parseGatewayTime sees the JSON text as
    // written.
    std::string_view inner = v.substr(1, v.size() - 2);
    if (inner.empty()) return {};
    auto t = parseGatewayTime(inner);
    if (!t) return errs::Errorf("expiresAt: unrecognized time string {}", util::Quote(inner));
    dst = *t;
    return {};
  }
  int64_t n = 0;
  std::string_view digits = v;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);  // from_chars takes no '+'
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // Accepted only when from_chars succeeded and consumed every character: an out-of-range number
  // fails with an errc and "1.5" stops at the dot, so both become errors. The last term refuses
  // "+-5", where a '-' follows a stripped '+'.
  bool whole = ec == std::errc{} && end == digits.data() + digits.size() && !digits.empty() &&
               !(digits.size() != v.size() && digits.front() == '-');
  if (!whole) return errs::Errorf("expiresAt: unsupported value {}", v);
  // Above 10^12 the number is milliseconds: 1700000000123 gives 1700000000 s plus 123 ms, that is
  // 123000000 ns. Exactly 10^12 and every negative number count as seconds.
  if (n > 1'000'000'000'000LL) {
    int64_t ms = n % 1000;
    dst = util::Time::FromUnix(n / 1000, static_cast<int32_t>(ms * 1'000'000));
  } else {
    dst = util::Time::FromUnix(n);
  }
  return {};
}

errs::error LoginResponse::UnmarshalJSON(std::string_view body) {
  // Keys match case-insensitively and unknown keys are skipped. DecodeObject still visits every
  // member after a failing one and returns the first error; with a repeated key the later non-null
  // value wins.
  return detail::DecodeObject(body, "LoginResponse", [this](const detail::RawMember& m) -> errs::error {
    if (util::EqualFold(m.key, "accessToken")) return detail::DecodeString(m, AccessToken);
    if (util::EqualFold(m.key, "refreshToken")) return detail::DecodeString(m, RefreshToken);
    if (util::EqualFold(m.key, "emailConfirmationSent")) return detail::DecodeBool(m, EmailConfirmationSent);
    if (util::EqualFold(m.key, "expiresAt")) return parseFlexibleTime(m.raw, ExpiresAt);
    return {};
  });
}

nlohmann::ordered_json LoginResponse::ToJSON() const {
  return nlohmann::ordered_json{{"accessToken", AccessToken},
                                {"refreshToken", RefreshToken},
                                {"expiresAt", util::FormatRFC3339Nano(ExpiresAt)},
                                {"emailConfirmationSent", EmailConfirmationSent}};
}

nlohmann::ordered_json RegisterPartnerRequest::ToJSON() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  // The loop writes Password and empty fields too, and ordered_json keeps the table order.
  for (const PartnerField& f : kPartnerFields) j[std::string(f.jsonKey)] = this->*(f.member);
  return j;
}

errs::error validateRegisterPartner(const RegisterPartnerRequest& req) {
  std::vector<std::string> missing;
  for (const PartnerField& f : kPartnerFields) {
    // Keys are collected instead of failing at the first, so one error names every missing field;
    // Password, which has no flag, is checked like the rest.
    if ((req.*(f.member)).empty()) missing.emplace_back(f.jsonKey);
  }
  if (missing.empty()) return {};
  return errs::UsageErrorf("RegisterPartner: required fields missing: {}", util::ListV(missing));
}

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

bool looksPercentEncoded(std::string_view token) {
  if (token.empty()) return false;
  bool escape = false;
  for (std::size_t i = 0; i < token.size(); ++i) {
    char c = token[i];
    bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                   c == '_' || c == '~' || c == '%' || c == '-';
    if (!allowed) return false;
    // A stray "%" without two hexadecimal digits is allowed but does not count: "a%" returns false
    // and is later escaped to "a%25", while "a%2Fb" returns true.
    if (c == '%' && i + 2 < token.size() && isHex(token[i + 1]) && isHex(token[i + 2])) escape = true;
  }
  return escape;
}

std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Three output bytes per input byte is the worst case.
  out.reserve(s.size() * 3);
  // Iterating as unsigned char keeps bytes of 0x80 and above non-negative, so c >> 4 indexes kHex
  // within 0..15: '/' (0x2F) gives "%2F", 0xC3 gives "%C3".
  for (unsigned char c : s) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                c == '_' || c == '.' || c == '~';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

std::vector<Jurisdiction> KnownJurisdictions() {
  return {kJurisdictions.begin(), kJurisdictions.end()};
}
bool IsKnownJurisdiction(std::string_view s) {
  return std::find(kJurisdictions.begin(), kJurisdictions.end(), s) != kJurisdictions.end();
}
std::vector<DocumentType> KnownDocumentTypes() {
  return {kDocumentTypes.begin(), kDocumentTypes.end()};
}
bool IsValidDocumentType(std::string_view s) {
  return std::find(kDocumentTypes.begin(), kDocumentTypes.end(), s) != kDocumentTypes.end();
}

// ---- the operations ----

errs::Result<LoginResponse> Client::Login(std::stop_token stop, std::string_view username,
                                          std::string_view password, CallRecord* record) const {
  // Checked before any URL or request is built, so missing credentials never reach the network.
  if (username.empty() || password.empty()) {
    return errs::fail(errs::UsageErrorf("Login: Username and Password are required"));
  }
  TRY_ASSIGN(std::string url, joinURL(kLoginPath));
  LoginRequest body{std::string(username), std::string(password)};
  // Marked Repeat::Safe, unlike the two one-way calls below, since signing in again is safe, as
  // its mayHaveHappened text states.
  TRY_ASSIGN(DoResult res, doRequest(stop, "POST", url, jsonBody(body.ToJSON()), "",
                                     {.repeat = Repeat::Safe,
                                      .secrets = {std::string(password)},
                                      .mayHaveHappened = "no token was stored; signing in again is safe",
                                      .record = record}));
  LoginResponse out;
  if (errs::error e = readAnswer("POST", kLoginPath, res, &out)) {
    // No text of the password reaches the caller through this error.
    return errs::fail(RedactSecrets(e, {password}));
  }
  // An answer that decoded without an access token is still a server error; the request ID goes
  // into the message.
  if (out.AccessToken.empty()) {
    return errs::fail(errs::ServerErrorf("login response missing accessToken (rid={})", res.requestID));
  }
  // A token goes back out in an Authorization header; a line break in it would add header lines.
  const std::pair<const char*, const std::string*> tokens[] = {{"accessToken", &out.AccessToken},
                                                               {"refreshToken", &out.RefreshToken}};
  // Both tokens are checked, so a line break in the refresh token fails the sign-in too; the
  // message names the token but never shows it.
  for (const auto& [name, token] : tokens) {
    if (!util::IsVisibleASCII(*token)) {
      return errs::fail(errs::ServerErrorf(
          "login response: {} holds a character a token cannot hold (only visible ASCII is sent in a header) "
          "(rid={})",
          name, res.requestID));
    }
  }
  return out;
}

errs::Result<void> Client::RegisterPartner(std::stop_token stop, const RegisterPartnerRequest& req,
                                           CallRecord* record) const {
  // Validation runs before the URL is built, so an incomplete request never reaches the gateway.
  if (errs::error e = validateRegisterPartner(req)) return errs::fail(e);
  TRY_ASSIGN(std::string url, joinURL(kSignupPath));
  // One-way, with a mayHaveHappened text telling the user to check before repeating, because a
  // lost answer may follow a completed registration.
  TRY_ASSIGN(DoResult res,
             doRequest(stop, "POST", url, jsonBody(req.ToJSON()), "",
                       {.repeat = Repeat::OneWay,
                        .secrets = {req.Password},
                        .mayHaveHappened =
                            "the partner may have been registered; check before running the command again",
                        .record = record}));
  if (errs::error e = readAnswer("POST", kSignupPath, res)) {
    return errs::fail(RedactSecrets(e, {req.Password}));
  }
  return {};
}

errs::Result<void> Client::VerifyPartnerEmail(std::stop_token stop, std::string_view token,
                                              CallRecord* record) const {
  if (token.empty()) return errs::fail(errs::UsageErrorf("VerifyPartnerEmail: token is required"));
  // An already encoded token goes out as it is, so it is not encoded twice: "ab/cd" becomes
  // "ab%2Fcd", while "ab%2Fcd" stays instead of becoming "ab%252Fcd".
  std::string escaped = looksPercentEncoded(token) ? std::string(token) : QueryEscape(token);
  TRY_ASSIGN(std::string url, joinURL(kVerifyEmailPath));
  url += "?token=" + escaped;
  // Both the raw and the escaped token are secrets, as they differ whenever escaping changed the
  // token.
  TRY_ASSIGN(
      DoResult res,
      doRequest(stop, "PATCH", url, nullptr, "",
                {.repeat = Repeat::OneWay,
                 .secrets = {std::string(token), escaped},
                 .mayHaveHappened = "the e-mail address may have been verified, which uses the token up: if "
                                    "running the command again says the token is invalid or expired, it was",
                 .record = record}));
  // Redaction comes before the status check, so the hinted error carries no token either.
  errs::error e = RedactSecrets(readAnswer("PATCH", kVerifyEmailPath, res), {token, escaped});
  // Only a 400 answer gets kVerifyTokenHint; every other error is returned unchanged.
  if (const errs::Error* rec = e.record(); rec && rec->HTTPStatus == 400) {
    return errs::fail(errs::WithHint(e.recordPtr(), std::string(kVerifyTokenHint)));
  }
  if (e) return errs::fail(e);
  return {};
}

}  // namespace tamrix::api
