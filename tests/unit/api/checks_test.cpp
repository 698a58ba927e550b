// The checks before a request is sent: each field rule as a table of accepted and refused values,
// every problem of a request reported at once, the password never quoted, and what a dry run
// shows of a request.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "api/checks.hpp"
#include "valid_partner.hpp"

namespace tamrix::api {
namespace {

// Every test starts from the shared valid registration and breaks only what it checks, so each
// problem reported comes from that change.
RegisterPartnerRequest validPartner() {
  return testing::ValidPartner();
}

// Renders problems as 'Field: message [hint]' lines, leaving out the brackets when the hint is
// empty. An empty result means no problem, and the line order is the order the checker reported
// them in.
std::string describe(const std::vector<FieldProblem>& ps) {
  std::string out;
  for (const auto& p : ps)
    out += p.field + ": " + p.message + (p.hint.empty() ? "" : " [" + p.hint + "]") + "\n";
  return out;
}

// true turns on the strict jurisdiction setting; the valid request must pass even with it on.
TEST(CheckRegisterPartner, AValidRegistrationHasNoProblem) {
  EXPECT_EQ(describe(CheckRegisterPartner(validPartner(), true)), "");
}

// One field set to one value: the problem it gives (empty: none).
struct FieldCase {
  // Becomes the suffix of the generated test name, so it keeps to letters, digits and underscores.
  std::string name;
  // Pointer to the string member being changed, so one table covers every string field of the
  // request.
  std::string RegisterPartnerRequest::*member;
  std::string value;
  std::string want;  // "Field: message [hint]", or "" when the value passes
};

class PartnerFieldRules : public ::testing::TestWithParam<FieldCase> {};

TEST_P(PartnerFieldRules, GiveTheirProblem) {
  const FieldCase& c = GetParam();
  RegisterPartnerRequest r = validPartner();
  // Writes the case's value through the member pointer into a fresh copy of the valid request.
  r.*(c.member) = c.value;
  // Strict setting off, so an unknown jurisdiction such as XX passes. A non-empty want gets the
  // newline that describe ends each line with.
  EXPECT_EQ(describe(CheckRegisterPartner(r, false)), c.want.empty() ? "" : c.want + "\n");
}

using R = RegisterPartnerRequest;
// Message tails shared by many rows: the e-mail tail is followed by the reason, and the phone tail
// follows the quoted offending character.
const std::string kNoAddress = " is not an e-mail address: ";
const std::string kCountry = " is not a country code: it must be two upper-case letters (ISO 3166-1)";
const std::string kPhoneChars = " is not allowed (only digits, blanks and + - ( ))";

INSTANTIATE_TEST_SUITE_P(
    Table, PartnerFieldRules,
    ::testing::Values(
        // Required fields: empty is missing, white space alone is blank; tax ids and user names
        // need nothing more (the gateway asks nothing more of them).
        FieldCase{"company_empty", &R::CompanyName, "", "CompanyName: missing"},
        FieldCase{"taxid_blank", &R::TaxID, "  \t", "TaxId: blank: only white space was given"},
        FieldCase{"taxid_any_text", &R::TaxID, "BA-44/0001 x", ""},
        FieldCase{"username_any_text", &R::UserName, "Ana Anić", ""},
        FieldCase{"address_empty", &R::Address, "", "Address: missing"},
        // E-mail addresses, both of them.
        FieldCase{"email_plain", &R::Email, "a.b+c@mail.example.ba", ""},
        FieldCase{"email_no_at", &R::Email, "office.acme.ba",
                  "Email: \"office.acme.ba\"" + kNoAddress + "it has no \"@\""},
        FieldCase{"email_two_at", &R::Email, "a@b@c.ba",
                  "Email: \"a@b@c.ba\"" + kNoAddress + "it has more than one \"@\""},
        FieldCase{"email_no_local", &R::Email, "@acme.ba",
                  "Email: \"@acme.ba\"" + kNoAddress + "nothing comes before the \"@\""},
        FieldCase{"email_no_domain", &R::Email, "office@",
                  "Email: \"office@\"" + kNoAddress + "no domain comes after the \"@\""},
        FieldCase{"email_no_dot", &R::Email, "a@b", "Email: \"a@b\"" + kNoAddress + "the domain needs a dot"},
        FieldCase{"email_blank_in_domain", &R::Email, "a@acme .ba",
                  "Email: \"a@acme .ba\"" + kNoAddress + "it contains a blank"},
        FieldCase{"email_blank_in_local_part", &R::UserEmail, "ana marić@acme.ba",
                  "UserEmail: \"ana marić@acme.ba\"" + kNoAddress + "it contains a blank"},
        FieldCase{"email_surrounding_blank", &R::Email, " a@acme.ba",
                  "Email: \" a@acme.ba\"" + kNoAddress + "it contains a blank"},
        FieldCase{"email_trailing_dot", &R::Email, "a@acme.",
                  "Email: \"a@acme.\"" + kNoAddress + "the domain has an empty part between dots"},
        FieldCase{"email_double_dot", &R::Email, "a@acme..ba",
                  "Email: \"a@acme..ba\"" + kNoAddress + "the domain has an empty part between dots"},
        FieldCase{"useremail_no_dot", &R::UserEmail, "admin@localhost",
                  "UserEmail: \"admin@localhost\"" + kNoAddress + "the domain needs a dot"},
        FieldCase{"email_control_quoted", &R::Email, "a\x1b[2J@acme.ba",
                  "Email: \"a\\x1b[2J@acme.ba\"" + kNoAddress + "it contains a control character"},
        // Country codes.
        FieldCase{"country_lower", &R::CountryCode, "ba",
                  "CountryCode: \"ba\"" + kCountry + " [use the upper-case form \"BA\"]"},
        FieldCase{"country_mixed", &R::CountryCode, "Hr",
                  "CountryCode: \"Hr\"" + kCountry + " [use the upper-case form \"HR\"]"},
        FieldCase{"country_three", &R::CountryCode, "BIH", "CountryCode: \"BIH\"" + kCountry},
        FieldCase{"country_digit", &R::CountryCode, "B1", "CountryCode: \"B1\"" + kCountry},
        FieldCase{"country_non_ascii", &R::CountryCode, "ÄB", "CountryCode: \"ÄB\"" + kCountry},
        FieldCase{"country_other", &R::CountryCode, "DE", ""},
        // Website URLs.
        FieldCase{"url_http_port_path", &R::WebsiteURL, "http://acme.ba:8080/about?x=1", ""},
        FieldCase{"url_upper_scheme", &R::WebsiteURL, "HTTPS://acme.ba", ""},
        FieldCase{"url_ipv6", &R::WebsiteURL, "https://[::1]:8443/", ""},
        FieldCase{"url_bare_host", &R::WebsiteURL, "acme.ba",
                  "WebsiteUrl: \"acme.ba\" is not a website URL: it must start with http:// or https:// "
                  "[use \"https://acme.ba\"]"},
        FieldCase{
            "url_ftp", &R::WebsiteURL, "ftp://acme.ba",
            "WebsiteUrl: \"ftp://acme.ba\" is not a website URL: it must start with http:// or https://"},
        FieldCase{"url_no_host", &R::WebsiteURL, "https://",
                  "WebsiteUrl: \"https://\" is not a website URL: it has no host"},
        FieldCase{"url_only_port", &R::WebsiteURL, "https://:443/x",
                  "WebsiteUrl: \"https://:443/x\" is not a website URL: it has no host"},
        FieldCase{"url_only_user", &R::WebsiteURL, "http://user@/",
                  "WebsiteUrl: \"http://user@/\" is not a website URL: it has no host"},
        FieldCase{"url_blank", &R::WebsiteURL, "https://acme .ba",
                  "WebsiteUrl: \"https://acme .ba\" is not a website URL: it contains a blank"},
        FieldCase{
            "url_open_bracket", &R::WebsiteURL, "https://[::1",
            "WebsiteUrl: \"https://[::1\" is not a website URL: its host is not a valid bracketed address"},
        // Phone numbers.
        FieldCase{"phone_digits", &R::PhoneNumber, "033123456", ""},
        FieldCase{"phone_letter", &R::PhoneNumber, "+387 61 abc",
                  "PhoneNumber: \"+387 61 abc\" is not a phone number: \"a\"" + kPhoneChars},
        FieldCase{"phone_slash", &R::PhoneNumber, "033/123",
                  "PhoneNumber: \"033/123\" is not a phone number: \"/\"" + kPhoneChars},
        FieldCase{"phone_tab", &R::PhoneNumber, "033\t123",
                  "PhoneNumber: \"033\\t123\" is not a phone number: \"\\t\"" + kPhoneChars},
        FieldCase{"phone_non_ascii", &R::PhoneNumber, "٣٣",
                  "PhoneNumber: \"٣٣\" is not a phone number: \"٣\"" + kPhoneChars},
        FieldCase{"phone_no_digit", &R::PhoneNumber, "+ ( ) -",
                  "PhoneNumber: \"+ ( ) -\" is not a phone number: it has no digit"},
        // Without the strict setting an unknown jurisdiction is no problem (the command warns); a
        // known one in the wrong letter case is refused with its fix all the same.
        FieldCase{"jurisdiction_unknown", &R::Jurisdiction, "XX", ""},
        FieldCase{"jurisdiction_lower", &R::Jurisdiction, "hr",
                  "Jurisdiction: \"hr\" is not a jurisdiction: the letter case must be exact [use \"HR\"]"},
        FieldCase{"jurisdiction_mixed", &R::Jurisdiction, "Eu",
                  "Jurisdiction: \"Eu\" is not a jurisdiction: the letter case must be exact [use \"EU\"]"}),
    [](const ::testing::TestParamInfo<FieldCase>& c) { return c.param.name; });

// With the strict setting only BA, HR, RS and EU pass. A known code in the wrong case still gets
// the exact-case message with its fix, while an unknown one names the set and the configuration
// key in the hint.
TEST(CheckRegisterPartner, StrictJurisdictionRefusesUnknownOnes) {
  struct Case {
    std::string value, want;
  } cases[] = {
      {"EU", ""},
      {"hr", "Jurisdiction: \"hr\" is not a jurisdiction: the letter case must be exact [use \"HR\"]\n"},
      {"DE",
       "Jurisdiction: \"DE\" is not in {BA,HR,RS,EU} [environments.<env>.partner.strictJurisdiction is on: "
       "use "
       "one of BA, HR, RS, EU (exact letter case)]\n"},
  };
  // Each value is checked alone on a fresh valid request; the streamed value names the failing
  // row.
  for (const auto& c : cases) {
    RegisterPartnerRequest r = validPartner();
    r.Jurisdiction = c.value;
    EXPECT_EQ(describe(CheckRegisterPartner(r, true)), c.want) << c.value;
  }
}

// Seven broken fields come back in the request's field order, one problem each. The phone number
// 'x' reports only its letter, not also that it has no digit, and 'a@b' reports only the missing
// dot.
TEST(CheckRegisterPartner, ReportsEveryProblemInFieldOrderOnePerField) {
  RegisterPartnerRequest r = validPartner();
  r.CompanyName.clear();
  r.Email = "a@b";
  r.CountryCode = "ba";
  r.UserEmail = "nobody";
  r.PhoneNumber = "x";
  r.WebsiteURL = "acme";
  r.DocumentNumber = " ";
  EXPECT_EQ(describe(CheckRegisterPartner(r, false)),
            "CompanyName: missing\n"
            "Email: \"a@b\" is not an e-mail address: the domain needs a dot\n"
            "CountryCode: \"ba\"" +
                kCountry +
                " [use the upper-case form \"BA\"]\n"
                "UserEmail: \"nobody\" is not an e-mail address: it has no \"@\"\n"
                "PhoneNumber: \"x\" is not a phone number: \"x\"" +
                kPhoneChars +
                "\n"
                "WebsiteUrl: \"acme\" is not a website URL: it must start with http:// or https://\n"
                "DocumentNumber: blank: only white space was given\n");
}

// The password is only required: missing and blank are reported without quoting it. A value that
// would fail the e-mail and blank rules of other fields passes.
TEST(CheckRegisterPartner, ThePasswordIsCheckedForPresenceAndNeverQuoted) {
  RegisterPartnerRequest r = validPartner();
  r.Password.clear();
  EXPECT_EQ(describe(CheckRegisterPartner(r, true)), "Password: missing\n");
  r.Password = "   ";
  const std::string blank = describe(CheckRegisterPartner(r, true));
  EXPECT_EQ(blank, "Password: blank: only white space was given\n");
  // A password that would fail every other rule passes: it is only required.
  r.Password = "no-at-sign ba";
  EXPECT_EQ(describe(CheckRegisterPartner(r, true)), "");
}

// A temporary directory removed at the end of the test.
struct TempDir {
  // Directory made by mkdtemp; every file written through write lies inside it.
  std::string path;
  // mkdtemp fills in the XXXXXX of the local template in place, and the result is copied into path
  // before the template goes out of scope.
  TempDir() {
    char tmpl[] = "/tmp/tamrix-api-checks-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  // The error_code overload keeps remove_all from throwing out of the destructor, and a failed
  // removal is ignored.
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  // Writes content to name inside the directory and returns the full path. The unnamed ofstream is
  // closed at the end of that statement, so the file is complete before the path is used.
  std::string write(const std::string& name, const std::string& content) const {
    std::string p = path + "/" + name;
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
};

// A valid document request given positionally, with no validity date and an empty file path. The
// 'valid' case passes with it, and the description of it has no File entry, so an empty path means
// no attachment.
CreateVerificationDocumentRequest validDocument() {
  return {"BR-2026-001", "4400000000001", "BusinessRegistration", std::nullopt, "", kDefaultMaxFileSize};
}

// Attachments are checked on disk: a missing path gives the open error, a directory and a FIFO are
// refused by kind, and the size is compared with MaxFileSize. The message lists the valid types in
// the order of types below.
TEST(CheckDocumentRequest, RequiredFieldsTypesAndAttachments) {
  TempDir dir;
  const std::string scan = dir.write("scan.pdf", "%PDF-1.7");
  // 1025 bytes, one more than the 1024-byte limit the size case sets, so it is refused by a single
  // byte.
  const std::string big = dir.write("big.pdf", std::string(1025, 'x'));
  const std::string fifo = dir.path + "/fifo";
  // A FIFO is a path that exists yet is no regular file; the test stops if one cannot be made.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string types = "[BusinessRegistration TinCertificate IdCard BankStatement]";
  struct Case {
    std::string name;
    // Applied to a fresh valid request; want holds the whole describe output, one newline-ended
    // line per problem.
    std::function<void(CreateVerificationDocumentRequest&)> change;
    std::string want;
  } cases[] = {
      {"valid", [](auto&) {}, ""},
      {"valid with file", [&](auto& r) { r.FilePath = scan; }, ""},
      {"number missing", [](auto& r) { r.DocumentNumber.clear(); }, "DocumentNumber: missing\n"},
      {"tax id blank", [](auto& r) { r.TaxID = " "; }, "TaxId: blank: only white space was given\n"},
      {"type missing", [](auto& r) { r.DocumentType.clear(); }, "DocumentType: missing\n"},
      {"type lower case", [](auto& r) { r.DocumentType = "idcard"; },
       "DocumentType: \"idcard\" is not a document type; valid: " + types +
           " [use \"IdCard\" (exact letter case)]\n"},
      {"type unknown", [](auto& r) { r.DocumentType = "Passport"; },
       "DocumentType: \"Passport\" is not a document type; valid: " + types + "\n"},
      {"file missing", [&](auto& r) { r.FilePath = dir.path + "/none.pdf"; },
       "File: open " + dir.path + "/none.pdf: no such file or directory\n"},
      {"file a directory", [&](auto& r) { r.FilePath = dir.path; },
       "File: " + dir.path + " is not a regular file but a directory\n"},
      {"file a fifo", [&](auto& r) { r.FilePath = fifo; },
       "File: " + fifo + " is not a regular file but a FIFO\n"},
      {"file over the limit",
       [&](auto& r) {
         r.FilePath = big;
         // A limit of exactly 1 KiB, which the message shows as '1 KiB' next to the file's 1025
         // bytes.
         r.MaxFileSize = 1024;
       },
       "File: " + big +
           " is larger than 1 KiB (1025 bytes) [the limit is the configuration key "
           "environments.<env>.documents.maxFileSize]\n"},
      {"everything at once",
       [&](auto& r) {
         // All four fields fail together and each is reported in field order. The cleared tax id
         // reads 'missing', not 'blank', because it is empty rather than white space.
         r.DocumentNumber.clear();
         r.TaxID.clear();
         r.DocumentType = "x";
         r.FilePath = dir.path;
       },
       "DocumentNumber: missing\nTaxId: missing\nDocumentType: \"x\" is not a document type; valid: " +
           types + "\nFile: " + dir.path + " is not a regular file but a directory\n"},
  };
  // Each case starts again from validDocument, so changes never carry over; c.name names the
  // failing row.
  for (const auto& c : cases) {
    CreateVerificationDocumentRequest r = validDocument();
    c.change(r);
    EXPECT_EQ(describe(CheckDocumentRequest(r)), c.want) << c.name;
  }
}

// The dry-run view of a registration has 13 fields, starting with CompanyName, and no Password
// key.
TEST(Describe, ShowsTheRequestWithoutPasswordOrAttachmentContent) {
  RegisterPartnerRequest partner = validPartner();
  const nlohmann::ordered_json body = DescribeRegisterPartner(partner);
  EXPECT_FALSE(body.contains("Password"));
  EXPECT_EQ(body.size(), 13U);
  // The password's text must not appear anywhere in the dumped JSON, not only under its own key.
  EXPECT_EQ(body.dump().find(partner.Password), std::string::npos);
  EXPECT_EQ(body.begin().key(), "CompanyName");
  EXPECT_EQ(body["Email"], "office@acme.ba");

  TempDir dir;
  CreateVerificationDocumentRequest doc = validDocument();
  // A 19-byte file ('%PDF-secret-content'): the description gives its name, size and content type
  // but never its bytes.
  doc.FilePath = dir.write("Scan Final.PDF", "%PDF-secret-content");
  // 23:59:59 at +02:00 is 21:59:59 UTC, the form the description prints.
  doc.ValidUntil = util::ParseRFC3339("2027-12-31T23:59:59+02:00")->UTC();
  EXPECT_EQ(
      DescribeDocumentRequest(doc).dump(),
      R"({"DocumentNumber":"BR-2026-001","TaxId":"4400000000001","DocumentType":"BusinessRegistration",)"
      R"("ValidUntil":"2027-12-31T21:59:59Z","File":{"name":"Scan Final.PDF","size":19,)"
      R"("contentType":"application/pdf"}})");
  // Without a date or a file, ValidUntil and File are left out rather than written as null or
  // empty.
  EXPECT_EQ(
      DescribeDocumentRequest(validDocument()).dump(),
      R"({"DocumentNumber":"BR-2026-001","TaxId":"4400000000001","DocumentType":"BusinessRegistration"})");
}

}  // namespace
}  // namespace tamrix::api
