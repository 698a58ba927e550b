/*
 * Checks a request's fields before anything is sent, and builds the JSON that describes a request
 * to people. CheckDocumentRequest and CheckRegisterPartner look at each field in turn and collect
 * one FieldProblem for every fault they find. Each problem holds the field's name, a message that
 * quotes the value, and an optional hint. An empty or whitespace-only value gets the missing or
 * blank problem, and its format is not checked after that. The Describe functions never fail: a
 * file that cannot be opened shows a null size, and the partner description leaves out Password.
 */
#include "api/checks.hpp"

#include <algorithm>
#include <cerrno>
#include <optional>

#include "util/fs.hpp"
#include "util/strings.hpp"

namespace tamrix::api {

namespace {

using Problems = std::vector<FieldProblem>;

bool isAsciiDigit(char c) {
  return c >= '0' && c <= '9';
}
bool isAsciiLetter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
// A blank in the sense of an address or URL: any ASCII white space.
bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}
bool hasBlank(std::string_view s) {
  return std::any_of(s.begin(), s.end(), isBlank);
}

// "missing" for an empty value, "blank: ..." for one of only white space (the gateway trims both
// to nothing and refuses them); nothing for a value that is given.
std::optional<FieldProblem> requireValue(std::string_view field, std::string_view value) {
  // An empty value gets kMissing. A value such as " \t" is not empty but trims to nothing, so it
  // gets the "blank" message instead.
  if (value.empty()) return FieldProblem{std::string(field), std::string(kMissing), ""};
  if (util::TrimSpace(value).empty()) {
    return FieldProblem{std::string(field), "blank: only white space was given", ""};
  }
  return std::nullopt;
}

// Why `s` is not an e-mail address, or empty when it is one: no control character and no blank,
// exactly one "@", something before it, and after it a domain of dot-separated non-empty labels
// (at least two).
std::string emailFault(std::string_view s) {
  // The checks run in order, and the first fault found is the one reported. So "a b@c" reports the
  // blank before any "@" rule. The part before the "@" is only required to be non-empty.
  if (util::HasControlChar(s)) return "it contains a control character";
  if (hasBlank(s)) return "it contains a blank";
  const auto at = s.find('@');
  if (at == std::string_view::npos) return "it has no \"@\"";
  if (s.find('@', at + 1) != std::string_view::npos) return "it has more than one \"@\"";
  if (at == 0) return "nothing comes before the \"@\"";
  const std::string_view domain = s.substr(at + 1);
  if (domain.empty()) return "no domain comes after the \"@\"";
  // "a@b" fails here because it has no dot. "a@.b", "a@b." and "a@b..c" fail on the next check.
  // Together the two checks require at least two non-empty labels.
  if (domain.find('.') == std::string_view::npos) return "the domain needs a dot";
  if (domain.front() == '.' || domain.back() == '.' || domain.find("..") != std::string_view::npos) {
    return "the domain has an empty part between dots";
  }
  return "";
}

std::optional<FieldProblem> checkEmail(std::string_view field, std::string_view value) {
  const std::string fault = emailFault(value);
  if (fault.empty()) return std::nullopt;
  return FieldProblem{std::string(field), util::Quote(value) + " is not an e-mail address: " + fault, ""};
}

std::optional<FieldProblem> checkCountryCode(std::string_view value) {
  // Both characters must be ASCII letters, and the value must equal its upper-case form. "hr"
  // fails with the hint "HR". "H1" fails with no hint, because it is not two letters.
  const bool twoLetters = value.size() == 2 && isAsciiLetter(value[0]) && isAsciiLetter(value[1]);
  if (twoLetters && util::ToUpper(value) == value) return std::nullopt;
  FieldProblem p{
      "CountryCode",
      util::Quote(value) + " is not a country code: it must be two upper-case letters (ISO 3166-1)", ""};
  if (twoLetters) p.hint = "use the upper-case form " + util::Quote(util::ToUpper(value));
  return p;
}

// Why `s` is not a website URL, or empty: the scheme http:// or https:// (in any letter case),
// then a host (after any user part, before any port, path, query or fragment), no blanks.
std::string websiteFault(std::string_view s) {
  std::string_view rest;
  if (s.size() >= 7 && util::EqualFold(s.substr(0, 7), "http://")) {
    rest = s.substr(7);
  } else if (s.size() >= 8 && util::EqualFold(s.substr(0, 8), "https://")) {
    rest = s.substr(8);
  } else {
    return "it must start with http:// or https://";
  }
  // This blank check comes after the scheme test, so "example .com" is reported as missing its
  // scheme.
  if (hasBlank(s)) return "it contains a blank";
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  if (!host.empty() && host.front() == '[') {
    host = host.substr(0, host.find(']') == std::string_view::npos ? host.size() : host.find(']') + 1);
    if (host.size() < 3 || host.back() != ']') return "its host is not a valid bracketed address";
  } else {
    host = host.substr(0, host.find(':'));
  }
  if (host.empty()) return "it has no host";
  return "";
}

std::optional<FieldProblem> checkWebsite(std::string_view value) {
  const std::string fault = websiteFault(value);
  if (fault.empty()) return std::nullopt;
  FieldProblem p{"WebsiteUrl", util::Quote(value) + " is not a website URL: " + fault, ""};
  // A bare host name ("example.com") most likely means its https address.
  if (value.find("://") == std::string_view::npos && !hasBlank(value) &&
      value.find('.') != std::string_view::npos) {
    p.hint = "use " + util::Quote("https://" + std::string(value));
  }
  return p;
}

std::optional<FieldProblem> checkPhone(std::string_view value) {
  bool digit = false;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (isAsciiDigit(c)) {
      digit = true;
      continue;
    }
    if (c == ' ' || c == '+' || c == '-' || c == '(' || c == ')') continue;
    // The length of the UTF-8 sequence lets the message quote a whole multi-byte character, not a
    // single byte of it. A stray continuation byte still counts as one byte.
    const std::size_t len = std::max<std::size_t>(1, util::Utf8SequenceLength(static_cast<unsigned char>(c)));
    return FieldProblem{"PhoneNumber",
                        util::Quote(value) + " is not a phone number: " + util::Quote(value.substr(i, len)) +
                            " is not allowed (only digits, blanks and + - ( ))",
                        ""};
  }
  // A value such as "+()" passes every character test, so it is refused here for having no digit.
  if (!digit)
    return FieldProblem{"PhoneNumber", util::Quote(value) + " is not a phone number: it has no digit", ""};
  return std::nullopt;
}

// A known jurisdiction in another letter case is refused whatever the environment says: the
// gateway would take it as unknown and fall back to another jurisdiction's defaults. Any other
// unknown value is refused only when `strict`.
std::optional<FieldProblem> checkJurisdiction(std::string_view value, bool strict) {
  if (IsKnownJurisdiction(value)) return std::nullopt;
  const std::string upper = util::ToUpper(value);
  // "hr" is refused even when strict is off, with the hint "HR". An unknown value such as "XX" is
  // accepted unless strict is on.
  if (IsKnownJurisdiction(upper)) {
    return FieldProblem{"Jurisdiction",
                        util::Quote(value) + " is not a jurisdiction: the letter case must be exact",
                        "use " + util::Quote(upper)};
  }
  if (!strict) return std::nullopt;
  return FieldProblem{"Jurisdiction", util::Quote(value) + " is not in {BA,HR,RS,EU}",
                      "environments.<env>.partner.strictJurisdiction is on: use one of BA, HR, RS, EU (exact "
                      "letter case)"};
}

std::optional<FieldProblem> checkDocumentType(std::string_view value) {
  if (IsValidDocumentType(value)) return std::nullopt;
  const std::vector<DocumentType> known = KnownDocumentTypes();
  FieldProblem p{std::string(kDocumentTypeField),
                 util::Quote(value) + " is not a document type; valid: " + util::ListV(known), ""};
  // Every match that ignores letter case overwrites the hint, so the last one in the known order
  // wins.
  for (const DocumentType& t : known) {
    if (util::EqualFold(t, value)) p.hint = "use " + util::Quote(t) + " (exact letter case)";
  }
  return p;
}

void add(Problems& out, std::optional<FieldProblem> p) {
  if (p) out.push_back(std::move(*p));
}

}  // namespace

FieldProblem AttachmentProblem(const errs::error& openFailure) {
  FieldProblem p{std::string(kFileField), openFailure.text(), ""};
  // Only an over-size file gets the hint about the configuration key. Every other open failure
  // keeps just its own text.
  if (openFailure.sysErrno() == EFBIG) {
    p.hint = "the limit is the configuration key environments.<env>.documents.maxFileSize";
  }
  return p;
}

std::vector<FieldProblem> CheckDocumentRequest(const CreateVerificationDocumentRequest& req) {
  Problems out;
  add(out, requireValue(kDocumentNumberField, req.DocumentNumber));
  add(out, requireValue(kDocumentTaxIdField, req.TaxID));
  // The type is only checked when a value is given, so an empty type reports one problem, not two.
  if (auto missing = requireValue(kDocumentTypeField, req.DocumentType)) {
    out.push_back(std::move(*missing));
  } else {
    add(out, checkDocumentType(req.DocumentType));
  }
  // The file is opened only to check it within MaxFileSize. An empty path means there is no
  // attachment, and there is nothing to check.
  if (!req.FilePath.empty()) {
    if (auto file = util::OpenInputFile(req.FilePath, req.MaxFileSize); !file) {
      out.push_back(AttachmentProblem(file.error()));
    }
  }
  return out;
}

std::vector<FieldProblem> CheckRegisterPartner(const RegisterPartnerRequest& req, bool strictJurisdiction) {
  Problems out;
  for (const PartnerField& f : kPartnerFields) {
    // Each entry in kPartnerFields points to a string member of the request. Keys with no case
    // below only need a value.
    const std::string& value = req.*(f.member);
    if (auto missing = requireValue(f.jsonKey, value)) {
      out.push_back(std::move(*missing));
      continue;
    }
    const std::string_view key = f.jsonKey;
    if (key == "Email" || key == "UserEmail") {
      add(out, checkEmail(key, value));
    } else if (key == "CountryCode") {
      add(out, checkCountryCode(value));
    } else if (key == "WebsiteUrl") {
      add(out, checkWebsite(value));
    } else if (key == "PhoneNumber") {
      add(out, checkPhone(value));
    } else if (key == "Jurisdiction") {
      add(out, checkJurisdiction(value, strictJurisdiction));
    }
  }
  return out;
}

nlohmann::ordered_json DescribeDocumentRequest(const CreateVerificationDocumentRequest& req) {
  nlohmann::ordered_json j{{kDocumentNumberField, req.DocumentNumber},
                           {kDocumentTaxIdField, req.TaxID},
                           {kDocumentTypeField, req.DocumentType}};
  // The time is written in UTC with whole seconds, because FormatRFC3339 drops the fraction.
  if (req.ValidUntil) j[std::string(kValidUntilField)] = util::FormatRFC3339(req.ValidUntil->UTC());
  if (!req.FilePath.empty()) {
    const std::string name = AttachmentName(req.FilePath);
    auto file = util::OpenInputFile(req.FilePath, req.MaxFileSize);
    j[std::string(kFileField)] = {{"name", name},
                                  {"size", file ? nlohmann::ordered_json(file->size) : nullptr},
                                  {"contentType", AttachmentMediaType(name)}};
  }
  return j;
}

nlohmann::ordered_json DescribeRegisterPartner(const RegisterPartnerRequest& req) {
  nlohmann::ordered_json j = req.ToJSON();
  // Password is removed so that no description shows it.
  j.erase("Password");
  return j;
}

}  // namespace tamrix::api
