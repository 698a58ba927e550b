// partner register and partner verify-email through the real binary against the simulator: the
// partner file rules, flags over file, password precedence, the jurisdiction warning, the
// gateway's answers, the token sources and their escaping on the wire, and the audit records.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "e2e/e2e_util.hpp"

namespace tamrix::e2e {
namespace {

// The number of the document that SetUp issues. Both partner files send it, so a registration
// built from them names a document the simulator knows.
const std::string kDocNumber = "DOC-1";

// Every field but the password, with the YAML keys (lower-case field names).
const std::string kPartnerYAML =
    "companyname: Acme d.o.o.\n"
    "email: company@acme.example\n"
    "taxid: 0123\n"
    "countrycode: BA\n"
    "jurisdiction: BA\n"
    "username: acme-admin\n"
    "useremail: admin@acme.example\n"
    "name: Amra\n"
    "surname: Hadzic\n"
    "phonenumber: \"+387 33 000 000\"\n"
    "address: Titova 1\n"
    "websiteurl: https://acme.example\n"
    "documentnumber: " +
    kDocNumber + "\n";

// The same partner as a JSON document with the wire keys.
const std::string kPartnerJSON =
    R"({"CompanyName":"Acme d.o.o.","Email":"company@acme.example","TaxId":"0123","CountryCode":"BA",)"
    R"("Jurisdiction":"BA","UserName":"acme-admin","UserEmail":"admin@acme.example","Name":"Amra",)"
    R"("Surname":"Hadzic","PhoneNumber":"+387 33 000 000","Address":"Titova 1",)"
    R"("WebsiteUrl":"https://acme.example","DocumentNumber":")" +
    kDocNumber + R"("})";

// The missing-fields list for a partner given no field at all, each flag paired with its YAML key.
// Tests compare it as exact text, so its order must match the order in which the command reports
// the fields.
const std::string kAllButPassword =
    "--company-name / companyname, --email / email, --tax-id / taxid, --country-code / countrycode, "
    "--jurisdiction / jurisdiction, --user-name / username, --user-email / useremail, --name / name, "
    "--surname / surname, --phone-number / phonenumber, --address / address, --website-url / websiteurl, "
    "--document-number / documentnumber";

// The exact stderr line the command prints whenever --password carries a value. Tests check both
// that it appears and that it does not.
const std::string kPasswordFlagWarning =
    "WARNING: --password=<value> exposes the password to the OS process list. Use --password-stdin or "
    "TAMRIX_PASSWORD instead.\n";

// Takes the value already quoted as the command prints it, so each caller spells out the escaping.
// For example, X"Y is passed as "X\"Y".
std::string JurisdictionWarning(const std::string& quoted) {
  return "WARNING: Jurisdiction " + quoted +
         " is not in {BA,HR,RS,EU}; the server will silently fall back to BA defaults (UBL_2_1, 17%, BAM).\n";
}

// A signed-in admin has issued document DOC-1; the audit log is on and empty.
class Partner : public SimCase {
 protected:
  // The base SetUp runs first so the simulator is up before any command runs. After it, every test
  // of this fixture and of VerifyEmail starts with DOC-1 issued.
  void SetUp() override {
    SimCase::SetUp();
    IssueDocument();
  }

  // Signs the admin in, issues DOC-1, and forgets the requests and audit lines that took.
  void IssueDocument() {
    // Audit is switched on before the setup commands run. The lines those commands write are
    // removed by the unlink below, so a test's AuditLines hold only its own calls.
    EnableAudit();
    // Issuing a document needs a signed-in admin.
    LoginAdmin();
    // The tax id 0123 is the same one both partner files carry.
    auto doc = Run({"admin", "documents", "create", "--document-number", kDocNumber, "--tax-id", "0123",
                    "--document-type", "BusinessRegistration", "--username", kSimAdmin});
    // An ASSERT in a void helper returns only from this helper. A test that calls it keeps running
    // after a failure here.
    ASSERT_EQ(doc.exitCode, 0) << Show(doc);
    // Forgets the login and create requests, so RequestsTo and Requests in the tests see only the
    // commands under test.
    ASSERT_TRUE(sim().ClearRequests());
    ::unlink(AuditPath().c_str());
  }

  // The JSON body of the only signup request, or null when none (or several) reached the gateway.
  json SentSignup() const {
    // RequestsTo filters the simulator's recorded requests by endpoint name.
    auto reqs = RequestsTo("signup");
    // Both none and more than one give null. Either way a success case fails its is_object check,
    // and a refused case passes its is_null check only when nothing was sent.
    if (reqs.size() != 1) return nullptr;
    // With no callback and exceptions off, a body that is not JSON (or a missing body read as "")
    // gives a discarded value instead of throwing. A discarded value is neither an object nor
    // null, so both kinds of check fail on it.
    return json::parse(reqs[0].value("body", ""), nullptr, false);
  }

  // Each fixture instance has its own directory. WriteFile returns the full path of the file it
  // writes there.
  TempDir files;
};

// Each row runs a real registration from one file with the password on stdin, then checks the exit
// code, part of stderr, and the fields that reached the gateway.
TEST_F(Partner, FileFormatRules) {
  struct Case {
    std::string name;
    std::string file;  // file name in a temporary directory; empty = no --from-file
    std::string content;
    int exit;
    std::string errHas;
    std::map<std::string, std::string> sent;  // fields checked in the sent body
  };
  // What a file that fills no field produces: all thirteen fields are listed, followed by a
  // newline.
  const std::string missingAll = "error: required partner fields missing: " + kAllButPassword + "\n";
  // The YAML keys must be the exact lower-case names, while JSON keys match in any case. In "json
  // keys in any case", companyname and taxID fill CompanyName and TaxId, and a null Email counts
  // as missing. The list therefore begins "--email / email, --country-code / countrycode",
  // skipping the filled tax id. Only a .json extension selects JSON, so a wire-key document under
  // another name is read as YAML, matches no key and gives missingAll.
  const std::vector<Case> cases = {
      {"yaml lower-case keys",
       "p.yaml",
       kPartnerYAML,
       0,
       "",
       {{"TaxId", "0123"}, {"WebsiteUrl", "https://acme.example"}}},
      {"yaml extension in capitals", "P.YAML", kPartnerYAML, 0, "", {{"CompanyName", "Acme d.o.o."}}},
      {"yml", "p.yml", kPartnerYAML, 0, "", {{"PhoneNumber", "+387 33 000 000"}}},
      {"yaml camelCase keys fill nothing",
       "p.yaml",
       "companyName: X\ntaxId: Y\nCompanyName: Z\n",
       2,
       missingAll,
       {}},
      {"json wire keys",
       "p.json",
       kPartnerJSON,
       0,
       "",
       {{"CompanyName", "Acme d.o.o."}, {"UserName", "acme-admin"}}},
      {"json keys in any case",
       "p.json",
       R"({"companyname":"lower","taxID":"9","Email":null})",
       2,
       "error: required partner fields missing: --email / email, --country-code / countrycode, ",
       {}},
      {"json document without extension is read as YAML", "partner", kPartnerJSON, 2, missingAll, {}},
      {"json document with another extension is read as YAML", "p.txt", kPartnerJSON, 2, missingAll, {}},
      {"lower-case json without extension",
       "partner",
       [] {
         // Keys in lower case; the values that must keep their capitals keep them.
         std::string lower = util::ToLower(kPartnerJSON);
         // The constants 5, 18 and 19 are the lengths of the lower-cased texts being replaced:
         // "doc-1", "countrycode":"ba" and "jurisdiction":"ba". They must change if kDocNumber
         // changes length.
         lower.replace(lower.find("doc-1"), 5, kDocNumber);
         // A lower-case country code is refused as "not a country code", so it has to be put back
         // in capitals.
         lower.replace(lower.find(R"("countrycode":"ba")"), 18, R"("countrycode":"BA")");
         // A lower-case known jurisdiction is refused for its letter case. The other values stay
         // lowered, which is why the row expects Name "amra".
         return lower.replace(lower.find(R"("jurisdiction":"ba")"), 19, R"("jurisdiction":"BA")");
       }(),
       0,
       "",
       {{"Name", "amra"}}},
      {"empty json", "p.json", "", 2, "error: parse JSON ", {}},
      {"json number value", "p.json", R"({"TaxId": 123})", 2, "error: parse JSON ", {}},
      {"json list", "p.json", "[1]", 2, "error: parse JSON ", {}},
      {"empty yaml sets nothing", "p.yaml", "", 2, missingAll, {}},
      {"yaml mapping value", "p.yaml", "companyname:\n  nested: x\n", 2, "error: parse YAML ", {}},
      {"yaml list at top", "p.yaml", "- a\n- b\n", 2, "error: parse YAML ", {}},
      {"neither yaml nor json", "p.conf", "{ \"a\": [ }\n", 2, " as YAML or JSON: ", {}},
      {"missing file", "", "", 2, "error: read --from-file ", {}},
  };
  // An index loop, although the index is not used in this test's loop body.
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    ASSERT_TRUE(sim().ClearRequests());
    // With no file name, the path points to a file that is never written; this drives the "missing
    // file" row.
    std::string path = files.Path() + "/absent.yaml";
    if (!c.file.empty()) path = files.WriteFile(c.file, c.content);
    // The trailing newline on stdin is dropped before sending, as the "Partner-pw1" check below
    // shows.
    auto r = Run({"partner", "register", "--from-file", path, "--password-stdin"}, {}, "Partner-pw1\n");
    EXPECT_EQ(r.exitCode, c.exit) << c.name << "\n" << Show(r);
    if (!c.errHas.empty()) {
      EXPECT_TRUE(Has(r.err, c.errHas)) << c.name << "\n" << r.err;
      // Parse, "as YAML or JSON" and read errors must name the file's path. Missing-field errors
      // are not required to.
      if (c.errHas.starts_with("error: parse") || c.errHas.starts_with(" as") ||
          c.errHas.starts_with("error: read")) {
        EXPECT_TRUE(Has(r.err, path)) << c.name << ": the error must name the file\n" << r.err;
      }
    }
    // Read after every row, so a refused row is checked to have sent nothing.
    auto sent = SentSignup();
    if (c.exit == 0) {
      ASSERT_TRUE(sent.is_object()) << c.name;
      for (const auto& [k, v] : c.sent) EXPECT_EQ(sent.value(k, "<none>"), v) << c.name << ": " << k;
      EXPECT_EQ(sent.value("Password", ""), "Partner-pw1") << c.name;
      ASSERT_TRUE(sim().Reset());  // forget the partner so the next case may register it again
      // After the reset the admin signs in again and DOC-1 is issued again. The next successful
      // row then starts exactly as the first one did.
      IssueDocument();
    } else {
      EXPECT_TRUE(sent.is_null()) << c.name << ": sent " << sent;
    }
  }
}

// The password used is, in order: the --password flag, the file's password key, --password-stdin,
// then TAMRIX_PASSWORD. Flags also override file fields, except a flag given as an empty string.
TEST_F(Partner, FlagsOverFileAndPasswordPrecedence) {
  const std::string withPassword = files.WriteFile("p.yaml", kPartnerYAML + "password: File-pw1\n");
  const std::string withoutPassword = files.WriteFile("q.yaml", kPartnerYAML);
  struct Case {
    std::string name;
    Words flags;
    std::optional<std::string> in;
    EnvOverrides env;
    std::string password;  // expected on the wire; empty = nothing sent
    bool warning;
  };
  const std::vector<Case> cases = {
      {"file password beats stdin",
       {"--from-file", withPassword, "--password-stdin"},
       "Stdin-pw1\n",
       {},
       "File-pw1",
       false},
      {"file password beats the variable",
       {"--from-file", withPassword},
       std::nullopt,
       {{"TAMRIX_PASSWORD", "Env-pw1"}},
       "File-pw1",
       false},
      {"flag beats the file",
       {"--from-file", withPassword, "--password", "Flag-pw1", "--password-stdin"},
       "Stdin-pw1\n",
       {},
       "Flag-pw1",
       true},
      {"stdin without file password",
       {"--from-file", withoutPassword, "--password-stdin"},
       "Stdin-pw1\r\n",
       {{"TAMRIX_PASSWORD", "Env-pw1"}},
       "Stdin-pw1",
       false},
      {"variable without file password",
       {"--from-file", withoutPassword},
       std::nullopt,
       {{"TAMRIX_PASSWORD", "Env-pw1"}},
       "Env-pw1",
       false},
      {"no source", {"--from-file", withoutPassword, "--no-prompt"}, std::nullopt, {}, "", false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    ASSERT_TRUE(sim().ClearRequests());
    // Each row gets its own tax id, "T-0" to "T-5". The simulator is never reset here, and a
    // repeated tax id is answered with 409. The empty --email checks that an empty flag keeps the
    // file's value.
    Words args = {"partner", "register", "--tax-id",       "T-" + std::to_string(i),
                  "--email", "",         "--company-name", "Flag Co"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    // A std::nullopt stdin gives the command no input. This is why the "no source" row reaches the
    // --no-prompt error.
    auto r = Run(args, c.env, c.in);
    // The warning must appear only in the row that passes --password. It is checked even in rows
    // where the password comes from elsewhere.
    EXPECT_EQ(Has(r.err, kPasswordFlagWarning), c.warning) << c.name << "\n" << r.err;
    auto sent = SentSignup();
    // An empty expected password marks the single row where nothing may reach the gateway.
    if (c.password.empty()) {
      EXPECT_EQ(r.exitCode, 2) << c.name << "\n" << Show(r);
      EXPECT_TRUE(Has(r.err,
                      "error: password required but --no-prompt is set; pipe via --password-stdin or export "
                      "TAMRIX_PASSWORD\n"))
          << r.err;
      EXPECT_TRUE(sent.is_null()) << c.name;
      continue;
    }
    EXPECT_EQ(r.exitCode, 0) << c.name << "\n" << Show(r);
    ASSERT_TRUE(sent.is_object()) << c.name;
    EXPECT_EQ(sent["Password"], c.password) << c.name;
    EXPECT_EQ(sent["TaxId"], "T-" + std::to_string(i)) << c.name;
    EXPECT_EQ(sent["CompanyName"], "Flag Co") << c.name;
    EXPECT_EQ(sent["Email"], "company@acme.example") << c.name << ": --email \"\" must keep the file's value";
    // The password that was sent must not be echoed on either stream.
    EXPECT_FALSE(Has(r.out + r.err, c.password)) << c.name;
  }
  // Only the calls that were sent are audited.
  EXPECT_EQ(AuditLines().size(), cases.size() - 1);
}

// The --user-email override is sent but is not one of the seven keys rendered in the output.
TEST_F(Partner, SuccessRendersSevenKeysAndIsAudited) {
  const std::string path = files.WriteFile("p.yaml", kPartnerYAML);
  auto r = Run({"partner", "register", "--from-file", path, "--user-email", "someone@else.example",
                "--password", "Pw-123456"});
  ASSERT_EQ(r.exitCode, 0) << Show(r);
  // Exactly two warnings go to stderr, and nothing else: the base URL warning and the --password
  // warning.
  EXPECT_EQ(r.err, BaseURLWarning() + kPasswordFlagWarning);
  EXPECT_EQ(
      r.out,
      "{\n"
      "  \"status\": \"registered\",\n"
      "  \"companyName\": \"Acme d.o.o.\",\n"
      "  \"partnerEmail\": \"company@acme.example\",\n"
      "  \"taxId\": \"0123\",\n"
      "  \"documentNumber\": \"DOC-1\",\n"
      "  \"nextStep\": \"Activation email sent. Run `tamrix partner verify-email --token <TOKEN>` once "
      "received.\",\n"
      "  \"serverNotes\": \"Server returned 204 (no partner id). Look up by taxId or email if needed. If the "
      "activation email does not arrive within a few minutes, contact support — the server's email send is "
      "fire-and-forget.\"\n"
      "}\n");
  auto lines = AuditLines();
  ASSERT_EQ(lines.size(), 1u);
  // The line's own time is copied into the expected object, so only the timestamp is free. Any
  // extra key, such as a password, body or error code, fails the comparison.
  EXPECT_EQ(lines[0], (json{{"time", lines[0]["time"]},
                            {"command", "partner register"},
                            {"env", "dev"},
                            {"method", "POST"},
                            {"url", kSignupPath},
                            {"outcome", "ok"}}));
  // A successful registration leaves one activation mail in the simulator's outbox.
  EXPECT_EQ(sim().Outbox().size(), 1u);
}

// Rows use tax ids T1 to T4. The last row reuses T1, which the first row registered, so it gets
// 409 CONFLICT. An unknown jurisdiction such as BAM only warns and is still sent. An unknown
// document gives 422 with friendly wording, and both refusals exit with 6.
TEST_F(Partner, JurisdictionWarningsAndTheFriendlyUnknownDocumentMessage) {
  const std::string path = files.WriteFile("p.yaml", kPartnerYAML);
  struct Case {
    Words flags;
    std::string warning;  // empty = none expected
    int exit;
    std::string errTail;
    std::string code;
  };
  const std::string signupErr = "error: POST " + std::string(kSignupPath);
  const std::vector<Case> cases = {
      {{"--jurisdiction", "HR", "--tax-id", "T1"}, "", 0, "", ""},
      {{"--jurisdiction", "BAM", "--tax-id", "T2"}, JurisdictionWarning("\"BAM\""), 0, "", ""},
      {{"--jurisdiction", "X\"Y", "--tax-id", "T3"}, JurisdictionWarning("\"X\\\"Y\""), 0, "", ""},
      {{"--document-number", "NO-SUCH-DOC", "--tax-id", "T4"},
       "",
       6,
       signupErr +
           " -> 422: The document number you entered is not valid. Please contact Tamrix partner support.\n",
       "UNPROCESSABLE_ENTITY"},
      {{"--tax-id", "T1"},
       "",
       6,
       signupErr + " -> 409: A partner with this tax id is already registered.\n",
       "CONFLICT"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    ASSERT_TRUE(sim().ClearRequests());
    Words args = {"partner", "register", "--from-file", path, "--password", "Pw-1"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto r = Run(args);
    // The flags printed by gtest serve as the row's label, since rows have no name.
    const std::string label = ::testing::PrintToString(c.flags);
    EXPECT_EQ(r.exitCode, c.exit) << label << "\n" << Show(r);
    // Compares presence with expectation in both directions, so a warning for HR or T4 fails as
    // well.
    EXPECT_EQ(Has(r.err, "WARNING: Jurisdiction"), !c.warning.empty()) << label << "\n" << r.err;
    if (!c.warning.empty()) {
      EXPECT_TRUE(Has(r.err, c.warning)) << label << "\n" << r.err;
    }
    // An empty errTail makes ends_with trivially true, so success rows skip this check.
    EXPECT_TRUE(r.err.ends_with(c.errTail)) << label << "\n" << r.err;
    // Every row sends exactly one signup, refused rows included. The per-row ClearRequests keeps
    // the count from growing.
    EXPECT_EQ(RequestsTo("signup").size(), 1u) << label;
    // Audit lines accumulate, so back() is this row's line. An ok line has no errorCode key and
    // reads as "".
    EXPECT_EQ(AuditLines().back().value("errorCode", ""), c.code) << label;
  }

  // No jurisdiction at all: a missing field like the others, reported before anything is sent or
  // audited, without a warning about it.
  ::unlink(AuditPath().c_str());
  // "~" is YAML null, so jurisdiction counts as missing like every other field. The list then
  // starts at --company-name.
  const std::string noJurisdiction = files.WriteFile("nj.yaml", "jurisdiction: ~\n");
  auto r = Run({"partner", "register", "--from-file", noJurisdiction, "--password", "Pw-1"});
  EXPECT_EQ(r.exitCode, 2) << Show(r);
  EXPECT_FALSE(Has(r.err, "WARNING: Jurisdiction")) << r.err;
  EXPECT_TRUE(Has(r.err, "error: required partner fields missing: --company-name / companyname, ")) << r.err;
  EXPECT_TRUE(Has(r.err, "--jurisdiction / jurisdiction")) << r.err;
  // The audit file was removed just above and nothing was sent, so no line may exist.
  EXPECT_TRUE(AuditLines().empty());
}

// What is missing is said first: no password prompt, standard input left unread, nothing sent.
TEST_F(Partner, MissingFieldsBeforeAnyPassword) {
  // Cuts the YAML just before its last key. The result fills every field except the document
  // number.
  std::string allButDocument = kPartnerYAML.substr(0, kPartnerYAML.find("documentnumber:"));
  struct Case {
    std::string name;
    std::string file;
    Words flags;
    std::optional<std::string> in;
    std::string err;
  };
  // Every row has some field missing. Even a password waiting on stdin or given by flag is neither
  // read nor warned about.
  const std::vector<Case> cases = {
      {"nothing given, a password waiting on stdin",
       "",
       {"--password-stdin"},
       "Partner-pw1\n",
       "error: required partner fields missing: " + kAllButPassword + "\n"},
      {"one field missing, no password source",
       allButDocument,
       {},
       std::nullopt,
       "error: required partner fields missing: --document-number / documentnumber\n"},
      {"one field missing, --no-prompt",
       allButDocument,
       {"--no-prompt"},
       std::nullopt,
       "error: required partner fields missing: --document-number / documentnumber\n"},
      {"a flag given empty",
       allButDocument,
       {"--document-number=", "--password", "Pw-1"},
       std::nullopt,
       "error: required partner fields missing: --document-number / documentnumber\n"},
  };
  for (const auto& c : cases) {
    // An empty file for the first row means no field comes from it.
    Words args = {"partner", "register", "--from-file", files.WriteFile("m.yaml", c.file)};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    // TAMRIX_PASSWORD is overridden with nullopt here, so a value from the test runner's own
    // environment cannot serve as a password source.
    auto r = Run(args, {{"TAMRIX_PASSWORD", std::nullopt}}, c.in);
    EXPECT_EQ(r.exitCode, 2) << c.name << "\n" << Show(r);
    // The missing-field error must follow the base URL warning directly, with no prompt or
    // password warning before it.
    EXPECT_TRUE(r.err.starts_with(BaseURLWarning() + c.err)) << c.name << "\n" << r.err;
    EXPECT_TRUE(Has(r.err, "\nhint:  give each one as the flag, or as the key in the --from-file file"))
        << r.err;
    EXPECT_FALSE(Has(r.err, "Password for new partner admin user")) << c.name;
    // In the last row --password Pw-1 is given, yet its warning must not appear. The missing-field
    // check ends the command first.
    EXPECT_FALSE(Has(r.err, "WARNING: --password")) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    // Rows share no ClearRequests; the check holds because no row sends anything.
    EXPECT_TRUE(RequestsTo("signup").empty()) << c.name;
  }
}

// partner.strictJurisdiction of the environment refuses an unknown jurisdiction before anything
// is sent; in another environment it stays a warning.
TEST_F(Partner, StrictJurisdictionIsAUsageError) {
  // This configuration switches strictJurisdiction on for the dev environment only, the one these
  // runs use. The message's hint names that environment.
  EnableAudit("environments:\n  dev:\n    partner:\n      strictJurisdiction: true\n");
  const std::string path = files.WriteFile("p.yaml", kPartnerYAML);
  // DE would only warn without the setting; with it, the command exits 2 before sending.
  auto refused =
      Run({"partner", "register", "--from-file", path, "--password", "Pw-1", "--jurisdiction", "DE"});
  EXPECT_EQ(refused.exitCode, 2) << Show(refused);
  EXPECT_TRUE(Has(refused.err,
                  "error: --jurisdiction: \"DE\" is not in {BA,HR,RS,EU}\nhint:  environments.dev.partner."
                  "strictJurisdiction is on: use one of BA, HR, RS, EU (exact letter case)\n"))
      << refused.err;
  EXPECT_TRUE(RequestsTo("signup").empty());
  // A refused command writes no audit line.
  EXPECT_TRUE(AuditLines().empty());

  // The same file and tax id succeed here because the refused run never reached the gateway.
  auto known =
      Run({"partner", "register", "--from-file", path, "--password", "Pw-1", "--jurisdiction", "RS"});
  EXPECT_EQ(known.exitCode, 0) << Show(known);
  EXPECT_EQ(RequestsTo("signup").size(), 1u);
}

// Values the gateway would take although they are surely mistakes (a wrong e-mail address uses
// the tax id up) are refused before anything is sent, every problem at once, each naming its flag.
TEST_F(Partner, FieldChecksRefuseBeforeAnythingIsSent) {
  const std::string full = files.WriteFile("p.yaml", kPartnerYAML);
  // The second file has every field but the document number, for the row that mixes a missing
  // field with wrong ones.
  const std::string allButDocument =
      files.WriteFile("m.yaml", kPartnerYAML.substr(0, kPartnerYAML.find("documentnumber:")));
  const std::string notAnAddress = " is not an e-mail address: ";
  struct Case {
    std::string name;
    std::string file;
    Words flags;
    std::string err;  // everything after the base URL warning
  };
  // The last row shows all problems reported in one run. The missing-field block with its hint
  // comes first, then one error per wrong value. The terminal-escape row checks that ESC and BEL
  // are printed as \x1b and \a, not written raw.
  const std::vector<Case> cases = {
      {"e-mail without a dot in the domain",
       full,
       {"--email", "office@acme"},
       "error: --email: \"office@acme\"" + notAnAddress + "the domain needs a dot\n"},
      {"user e-mail without @",
       full,
       {"--user-email", "admin.acme.example"},
       "error: --user-email: \"admin.acme.example\"" + notAnAddress + "it has no \"@\"\n"},
      {"e-mail with a terminal escape",
       full,
       {"--email", "a\x1b]0;owned\x07@acme.example"},
       "error: --email: \"a\\x1b]0;owned\\a@acme.example\"" + notAnAddress +
           "it contains a control character\n"},
      {"country code in lower case",
       full,
       {"--country-code", "ba"},
       "error: --country-code: \"ba\" is not a country code: it must be two upper-case letters (ISO 3166-1)\n"
       "hint:  use the upper-case form \"BA\"\n"},
      {"known jurisdiction in lower case",
       full,
       {"--jurisdiction", "hr"},
       "error: --jurisdiction: \"hr\" is not a jurisdiction: the letter case must be exact\n"
       "hint:  use \"HR\"\n"},
      {"website without scheme",
       full,
       {"--website-url", "acme.example"},
       "error: --website-url: \"acme.example\" is not a website URL: it must start with http:// or https://\n"
       "hint:  use \"https://acme.example\"\n"},
      {"phone number with a letter",
       full,
       {"--phone-number", "+387 33 ABC"},
       "error: --phone-number: \"+387 33 ABC\" is not a phone number: \"A\" is not allowed (only digits, "
       "blanks and + - ( ))\n"},
      {"a field missing and three wrong, from the file and from flags",
       allButDocument,
       {"--email", "a@b", "--country-code", "hr", "--phone-number", "()"},
       "error: required partner fields missing: --document-number / documentnumber\n"
       "hint:  give each one as the flag, or as the key in the --from-file file (YAML keys as shown; in a "
       "JSON "
       "file: DocumentNumber)\n"
       "error: --email: \"a@b\"" +
           notAnAddress +
           "the domain needs a dot\n"
           "error: --country-code: \"hr\" is not a country code: it must be two upper-case letters (ISO "
           "3166-1)\n"
           "hint:  use the upper-case form \"HR\"\n"
           "error: --phone-number: \"()\" is not a phone number: it has no digit\n"},
  };
  for (const auto& c : cases) {
    // The password waits on stdin to show that the checks refuse before it matters.
    Words args = {"partner", "register", "--from-file", c.file, "--password-stdin"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto r = Run(args, {}, "Partner-pw1\n");
    EXPECT_EQ(r.exitCode, 2) << c.name << "\n" << Show(r);
    // The whole of stderr is compared, so an extra line or a changed order fails.
    EXPECT_EQ(r.err, BaseURLWarning() + c.err) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    // Requests() covers every endpoint, which is stricter than checking signup only.
    EXPECT_TRUE(sim().Requests().empty()) << c.name;
  }
  EXPECT_TRUE(AuditLines().empty());
}

// --dry-run: the checks, then the body that would be sent (without the password, which is not
// even read), and nothing reaches the gateway or the audit log.
TEST_F(Partner, DryRunShowsTheBodyAndSendsNothing) {
  // A password sits in the file, another in the flag and a third in the variable. None may appear
  // in the dry-run output.
  const std::string path = files.WriteFile("p.yaml", kPartnerYAML + "password: File-secret-9\n");
  // --no-prompt is given before the subcommand, as a global flag.
  auto r = Run({"--no-prompt", "partner", "register", "--from-file", path, "--dry-run", "--jurisdiction",
                "DE", "--password", "Flag-secret-8"},
               {{"TAMRIX_PASSWORD", "Env-secret-7"}});
  ASSERT_EQ(r.exitCode, 0) << Show(r);
  // The expected body is the wire-key document with DE put in. A whole-object comparison means no
  // Password key may be present.
  json body = json::parse(kPartnerJSON);
  body["Jurisdiction"] = "DE";
  EXPECT_EQ(json::parse(r.out), (json{{"dryRun", true},
                                      {"method", "POST"},
                                      {"url", sim().BaseURL() + std::string(kSignupPath)},
                                      {"body", body}}))
      << r.out;
  // The keys in the order they go over the wire.
  EXPECT_LT(r.out.find("\"CompanyName\""), r.out.find("\"DocumentNumber\"")) << r.out;
  // The jurisdiction warning still appears in a dry run; the last stderr line confirms nothing was
  // sent.
  EXPECT_EQ(r.err, BaseURLWarning() + JurisdictionWarning("\"DE\"") +
                       "Dry run: the checks passed; nothing was sent.\n");
  // "assword" catches both "Password" and "password" in any key or message.
  for (const char* secret : {"File-secret-9", "Flag-secret-8", "Env-secret-7", "assword"}) {
    EXPECT_FALSE(Has(r.out + r.err, secret)) << secret;
  }
  EXPECT_TRUE(sim().Requests().empty());
  EXPECT_TRUE(AuditLines().empty());

  // The same checks as a real run.
  auto bad = Run({"partner", "register", "--from-file", path, "--dry-run", "--email", "nobody"});
  // A failed check in a dry run exits 2 and prints nothing on stdout, just as a real run does.
  EXPECT_EQ(bad.exitCode, 2) << Show(bad);
  EXPECT_EQ(bad.err,
            BaseURLWarning() + "error: --email: \"nobody\" is not an e-mail address: it has no \"@\"\n");
  EXPECT_EQ(bad.out, "");
  EXPECT_TRUE(sim().Requests().empty());
}

// Inherits Partner's SetUp, so DOC-1 is issued before each VerifyEmail test.
class VerifyEmail : public Partner {
 protected:
  // Registers the partner and returns the activation token the simulator "sent".
  std::string RegisterAndGetToken() {
    // This writes p.yaml again in the same fixture's directory; no earlier file of that name
    // exists in these tests.
    const std::string path = files.WriteFile("p.yaml", kPartnerYAML);
    auto r = Run({"partner", "register", "--from-file", path, "--password", "Pw-1"});
    EXPECT_EQ(r.exitCode, 0) << Show(r);
    // The simulator puts each activation mail in its outbox, with the token in its "token" field.
    auto mail = sim().Outbox();
    EXPECT_EQ(mail.size(), 1u);
    // Clearing the requests and removing the audit file leave only the verify calls for the test
    // to count.
    EXPECT_TRUE(sim().ClearRequests());
    ::unlink(AuditPath().c_str());
    // Returns "" when no mail came, so the caller's ASSERT_FALSE on the token stops the test.
    return mail.empty() ? "" : mail.back().value("token", "");
  }
};

// Once the gateway took a registration or a verification, a result that cannot be written must
// not read as a failed call: standard error says what the gateway did and not to run it again.
TEST_F(VerifyEmail, ClosedOutputStillSaysWhatTheGatewayDid) {
  // Uses testsupport::Run directly with BaseEnv, since the binary is started through sh rather
  // than by the fixture's Run.
  RunOptions opts{.env = BaseEnv()};
  const auto closedOut = [&](const Words& args) {
    // sh receives TAMRIX_BIN as $0 and the arguments as $@. It replaces itself with the binary,
    // with stdout closed by >&-. Writing the result then fails, and the exit code is the binary's
    // own.
    Words all = {"sh", "-c", "exec \"$0\" \"$@\" >&-", TAMRIX_BIN};
    all.insert(all.end(), args.begin(), args.end());
    return testsupport::Run(all, opts);
  };
  const std::string path = files.WriteFile("p.yaml", kPartnerYAML);
  opts.stdinData = "Pw-1\n";
  auto registered = closedOut({"partner", "register", "--from-file", path, "--password-stdin"});
  // Exit 1 keeps this apart from the codes for gateway refusals (6) and usage errors (2).
  EXPECT_EQ(registered.exitCode, 1) << Show(registered);
  EXPECT_TRUE(Has(registered.err,
                  "error: the partner \"Acme d.o.o.\" (tax id \"0123\") was registered, but "
                  "its result could not be written: "))
      << registered.err;
  EXPECT_TRUE(Has(registered.err, "hint:  it exists now: do not run the command again to register it"))
      << registered.err;
  const auto mail = sim().Outbox();
  ASSERT_EQ(mail.size(), 1u);

  // Verify-email must not be given the register password on stdin.
  opts.stdinData.reset();
  auto verified = closedOut({"partner", "verify-email", "--token", mail.back().value("token", "")});
  EXPECT_EQ(verified.exitCode, 1) << Show(verified);
  EXPECT_TRUE(Has(verified.err,
                  "error: the partner's e-mail address was verified, but its result could not be written: "))
      << verified.err;
  EXPECT_TRUE(Has(verified.err, "hint:  the token is used up now: do not run the command again"))
      << verified.err;
  // Each call reached the gateway exactly once, so the errors were raised after the calls
  // succeeded.
  EXPECT_EQ(RequestsTo("signup").size(), 1u);
  EXPECT_EQ(RequestsTo("verify").size(), 1u);
}

// A 401 from a call that needs no sign-in is not mended by signing in: the advice is about the
// gateway. The --token-stdin advice keeps the environment the command ran with.
TEST_F(VerifyEmail, AdviceFitsAPublicCall) {
  // The fault answers only the next verify request with 401.
  ASSERT_TRUE(sim().AddFault({{"endpoint", "verify"}, {"mode", "status"}, {"status", 401}, {"count", 1}}));
  auto refused = Run({"partner", "verify-email", "--token", "tok-1"});
  // A 401 exits with 3 here, yet the hint must not point to admin auth login.
  EXPECT_EQ(refused.exitCode, 3) << Show(refused);
  EXPECT_TRUE(Has(refused.err, "hint:  this call needs no sign-in")) << refused.err;
  EXPECT_FALSE(Has(refused.err, "admin auth login")) << refused.err;

  // With --token-stdin and empty stdin, the suggested pipe command must include --env test.
  auto empty = Run({"--env", "test", "partner", "verify-email", "--token-stdin"}, {}, "");
  EXPECT_EQ(empty.exitCode, 2) << Show(empty);
  EXPECT_TRUE(Has(empty.err, "| tamrix --env test partner verify-email --token-stdin\n")) << empty.err;
}

TEST_F(VerifyEmail, TokenSourcesTrimmingAndSingleUse) {
  const std::string token = RegisterAndGetToken();
  ASSERT_FALSE(token.empty());
  // Space, tab and U+00A0 around the token are trimmed. Stdin is ignored because --token-stdin is
  // not given.
  auto ok = Run({"partner", "verify-email", "--token", " \t" + token + "\u00a0 "}, {}, "stdin-wrong\n");
  ASSERT_EQ(ok.exitCode, 0) << Show(ok);
  EXPECT_EQ(
      ok.out,
      "{\n  \"status\": \"verified\",\n  \"note\": \"Partner status flipped to ACTIVE on the server.\"\n}\n");
  auto reqs = RequestsTo("verify");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["method"], "PATCH");
  // The simulator's tokens are base64: "+", "/" and "=" go out escaped.
  std::string escaped;
  // Builds the expected query by percent-encoding the three base64 characters and copying the
  // rest.
  for (char ch : token) {
    escaped += ch == '+' ? "%2B" : ch == '/' ? "%2F" : ch == '=' ? "%3D" : std::string(1, ch);
  }
  EXPECT_EQ(reqs[0]["query"], "token=" + escaped);
  // An empty header value means the public verify call was sent with no Authorization header.
  EXPECT_EQ(SimProcess::Header(reqs[0], "Authorization"), "");

  // The trailing CRLF from stdin is stripped. The token is refused because it was already used.
  auto again = Run({"partner", "verify-email", "--token-stdin"}, {}, token + "\r\n");
  EXPECT_EQ(again.exitCode, 6) << Show(again);
  EXPECT_TRUE(again.err.ends_with("error: PATCH " + std::string(kVerifyPath) +
                                  " -> 400: Invalid or expired verification token.\nhint:  Each verification "
                                  "token works exactly once. The token "
                                  "may have already been used, or it may have expired (24h TTL).\n"))
      << again.err;

  // The audit file was removed after registration, so it holds this test's two verify calls: one
  // ok, one BAD_REQUEST.
  auto lines = AuditLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], (json{{"time", lines[0]["time"]},
                            {"command", "partner verify-email"},
                            {"env", "dev"},
                            {"method", "PATCH"},
                            {"url", kVerifyPath},
                            {"outcome", "ok"}}));
  EXPECT_EQ(lines[1].value("errorCode", ""), "BAD_REQUEST");
  // The token must appear neither in the audit log nor on either stream.
  EXPECT_FALSE(Has(ReadOr(AuditPath()).value_or(""), token));
  EXPECT_FALSE(Has(ok.out + ok.err + again.out + again.err, token));
}

// The token source is chosen in order: a non-blank --token, then the first line of stdin when
// --token-stdin is given, then TAMRIX_PARTNER_TOKEN. Each value is trimmed, and a blank one falls
// through to the next. On the wire, "+", "/" and "=" are percent-encoded, a blank becomes "+", an
// existing %XX stays, and a stray "%" becomes %25.
TEST_F(VerifyEmail, TokenSourcesInOrderAndEscapingOnTheWire) {
  struct Case {
    std::string name;
    Words flags;
    std::optional<std::string> in;
    EnvOverrides env;
    std::string query;  // expected query; empty = no request, and standard error ends in `err`
    // The default message for rows where --token-stdin is absent.
    std::string err = "error: token required: pass --token, --token-stdin, or set TAMRIX_PARTNER_TOKEN\n";
  };
  // The message used when --token-stdin was given and every source was blank or empty.
  const std::string emptyStdin =
      "error: token required: standard input was empty (--token-stdin) and TAMRIX_PARTNER_TOKEN is not set\n"
      "hint:  pipe the token in: printf '%s\\n' \"$TOKEN\" | tamrix partner verify-email --token-stdin\n";
  const std::vector<Case> cases = {
      {"flag", {"--token", "abc123"}, std::nullopt, {}, "token=abc123"},
      {"flag beats stdin and variable",
       {"--token", "flag", "--token-stdin"},
       "stdin\n",
       {{"TAMRIX_PARTNER_TOKEN", "env"}},
       "token=flag"},
      {"blank flag falls through to stdin",
       {"--token", "   ", "--token-stdin"},
       " line-one \r\nline-two\n",
       {{"TAMRIX_PARTNER_TOKEN", "env"}},
       "token=line-one"},
      {"blank flag without stdin switch: variable",
       {"--token", "  "},
       "stdin\n",
       {{"TAMRIX_PARTNER_TOKEN", " env "}},
       "token=env"},
      {"empty stdin falls through to the variable",
       {"--token-stdin"},
       "",
       {{"TAMRIX_PARTNER_TOKEN", "env"}},
       "token=env"},
      {"plus slash equals are escaped", {"--token", "a+b/c=d"}, std::nullopt, {}, "token=a%2Bb%2Fc%3Dd"},
      {"blank inside becomes plus", {"--token", "a b"}, std::nullopt, {}, "token=a+b"},
      {"already encoded is kept", {"--token", "a%2Bb"}, std::nullopt, {}, "token=a%2Bb"},
      {"stray percent is escaped", {"--token", "100%"}, std::nullopt, {}, "token=100%25"},
      {"no source", {}, std::nullopt, {}, ""},
      {"blank sources",
       {"--token", " ", "--token-stdin"},
       " \n",
       {{"TAMRIX_PARTNER_TOKEN", "\t"}},
       "",
       emptyStdin},
      {"empty stdin, no variable", {"--token-stdin"}, "", {}, "", emptyStdin},
  };
  for (const auto& c : cases) {
    // Labels every failure in this row with the row's name, including failures inside helpers.
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(sim().ClearRequests());
    ::unlink(AuditPath().c_str());
    Words args = {"partner", "verify-email"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto r = Run(args, c.env, c.in);
    auto reqs = RequestsTo("verify");
    if (c.query.empty()) {
      EXPECT_EQ(r.exitCode, 2) << c.name << "\n" << Show(r);
      EXPECT_TRUE(r.err.ends_with(c.err)) << c.name << "\n" << r.err;
      EXPECT_TRUE(reqs.empty()) << c.name;
      // ReadOr yields no value when the file is absent. A call that was never made must not even
      // create the audit file.
      EXPECT_FALSE(ReadOr(AuditPath())) << c.name << ": no audit line without a call";
      continue;
    }
    // The simulator knows none of these tokens: 400, exit 6, audited as an error.
    EXPECT_EQ(r.exitCode, 6) << c.name << "\n" << Show(r);
    ASSERT_EQ(reqs.size(), 1u) << c.name;
    EXPECT_EQ(reqs[0]["query"], c.query) << c.name;
    // The file was removed at the start of the row, so exactly one line means this call was
    // audited once.
    EXPECT_EQ(AuditLines().size(), 1u) << c.name;
  }
}

}  // namespace
}  // namespace tamrix::e2e
