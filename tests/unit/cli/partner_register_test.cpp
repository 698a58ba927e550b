// partner register: the options a command line fills in (the command built alone, its handler
// replaced), and on the fixture the merge of --from-file and flags, the password sources, the
// checks before anything is sent, and the rendered result.
#include "cli/cmd/partner_register.hpp"

#include <gtest/gtest.h>

#include "api/identity.hpp"
#include "cli/password.hpp"
#include "unit/cli/cmd_fixture.hpp"

namespace tamrix::cli {
namespace {

using namespace testing;
using Fields = std::map<std::string, std::string>;

// ---- parsing alone ---------------------------------------------------------------------------

TEST(PartnerRegisterOptions, ACommandLineFillsTheOptions) {
  // Expected options for one command line; the handler passed to newPartnerRegisterCmd copies what
  // it receives so it can be compared here.
  struct Case {
    std::string name;
    Words args;
    std::string fromFile;
    Fields given;  // field flags with a value; every other one is empty
    std::string password;
    bool passwordStdin;
  };
  // Flags accept both "--flag value" and "--flag=value". A repeated flag keeps its last value, a
  // value after = is taken literally even when it starts with --, and --password-stdin=false
  // undoes an earlier --password-stdin.
  const std::vector<Case> cases = {
      {"nothing", {}, "", {}, "", false},
      {"file and two fields",
       {"--from-file", "partner.yaml", "--company-name", "Acme d.o.o.", "--email=info@acme.example"},
       "partner.yaml",
       {{"company-name", "Acme d.o.o."}, {"email", "info@acme.example"}},
       "",
       false},
      {"every field flag",
       {"--company-name",    "C",  "--email",        "E", "--tax-id",     "T",  "--country-code", "BA",
        "--jurisdiction",    "HR", "--user-name",    "U", "--user-email", "UE", "--name",         "N",
        "--surname",         "S",  "--phone-number", "P", "--address",    "A",  "--website-url",  "W",
        "--document-number", "D"},
       "",
       {{"company-name", "C"},
        {"email", "E"},
        {"tax-id", "T"},
        {"country-code", "BA"},
        {"jurisdiction", "HR"},
        {"user-name", "U"},
        {"user-email", "UE"},
        {"name", "N"},
        {"surname", "S"},
        {"phone-number", "P"},
        {"address", "A"},
        {"website-url", "W"},
        {"document-number", "D"}},
       "",
       false},
      {"the last of a repeated flag",
       {"--tax-id", "first", "--tax-id", "second"},
       "",
       {{"tax-id", "second"}},
       "",
       false},
      {"a value that looks like a flag",
       {"--address=--not-a-flag"},
       "",
       {{"address", "--not-a-flag"}},
       "",
       false},
      {"password flags", {"--password", "Pw-flag-0001", "--password-stdin"}, "", {}, "Pw-flag-0001", true},
      {"an empty password flag", {"--password="}, "", {}, "", false},
      {"stdin switched off again", {"--password-stdin", "--password-stdin=false"}, "", {}, "", false},
  };
  for (const auto& c : cases) {
    auto f = NewFactory(std::stop_token{}, util::IoStreams(util::IoStreams::Setup{}));
    std::optional<PartnerRegisterOptions> got;
    // This handler takes the place of the real one: it stores a copy of the options and succeeds,
    // so only parsing is exercised.
    auto cmd = newPartnerRegisterCmd(*f, [&](PartnerRegisterOptions& o) -> errs::Result<void> {
      got = o;
      return {};
    });
    ExecContext ctx;
    // Execute parses the arguments and then calls the handler; exit 0 means parsing succeeded.
    auto r = cmd->Execute(ctx, c.args);
    ASSERT_EQ(ExitOf(r), 0) << c.name << ": " << MessageOf(r);
    ASSERT_TRUE(got) << c.name << ": the handler did not run";
    // The options must carry the very factory the command was built from, compared by address.
    EXPECT_EQ(got->f, f.get()) << c.name;
    EXPECT_EQ(got->fromFile, c.fromFile) << c.name;
    EXPECT_EQ(got->password.value, c.password) << c.name;
    EXPECT_EQ(got->password.fromStdin, c.passwordStdin) << c.name;
    // One entry per field flag: every registration field but the password.
    Fields want;
    // Every field in api::kPartnerFields that has a flag gets an entry, empty unless the case
    // gives a value, so an extra or missing key in got->fields fails the comparison.
    for (const auto& field : api::kPartnerFields) {
      if (!field.flag.empty()) want[std::string(field.flag)] = "";
    }
    for (const auto& [k, v] : c.given) want[k] = v;
    // got->fields is copied into a std::map so the comparison does not depend on its order.
    EXPECT_EQ(Fields(got->fields.begin(), got->fields.end()), want) << c.name;
  }
}

TEST(PartnerRegisterOptions, ParseErrorsNeverReachTheHandler) {
  struct Case {
    Words args;
    std::string message;
  };
  // Each of these exits 2 without running the handler. A message ending in "..." is matched by its
  // start only, since the text after the flag name in the last case is not fixed here.
  const std::vector<Case> cases = {
      {{"--bogus"}, "unknown flag: --bogus"},
      {{"--password"}, "flag needs an argument: --password"},
      {{"--from-file"}, "flag needs an argument: --from-file"},
      {{"--password-stdin=maybe"}, "invalid argument \"maybe\" for \"--password-stdin\" flag: ..."},
  };
  for (const auto& c : cases) {
    auto f = NewFactory(std::stop_token{}, util::IoStreams(util::IoStreams::Setup{}));
    bool ran = false;
    auto cmd = newPartnerRegisterCmd(*f, [&](PartnerRegisterOptions&) -> errs::Result<void> {
      ran = true;
      return {};
    });
    ExecContext ctx;
    auto r = cmd->Execute(ctx, c.args);
    // The cases have no name, so the printed argument list labels each failure.
    const std::string label = ::testing::PrintToString(c.args);
    EXPECT_EQ(ExitOf(r), 2) << label;
    if (c.message.ends_with("...")) {
      EXPECT_TRUE(MessageOf(r).starts_with(c.message.substr(0, c.message.size() - 3)))
          << label << ": " << MessageOf(r);
    } else {
      EXPECT_EQ(MessageOf(r), c.message) << label;
    }
    EXPECT_FALSE(ran) << label;
  }
}

// ---- the handler on the fixture -----------------------------------------------------------------

// Every field but the password, with the YAML keys (lower-cased field names).
const std::string kPartnerYAML =
    "companyname: Acme d.o.o.\n"
    "email: company@acme.example\n"
    "taxid: \"0123\"\n"
    "countrycode: BA\n"
    "jurisdiction: BA\n"
    "username: acme-admin\n"
    "useremail: admin@acme.example\n"
    "name: Amra\n"
    "surname: Hadzic\n"
    "phonenumber: \"+387 33 000 000\"\n"
    "address: Titova 1\n"
    "websiteurl: https://acme.example\n"
    "documentnumber: DOC-1\n";

// The same partner as the gateway receives it, without the password.
const nlohmann::json kPartnerWire = {{"CompanyName", "Acme d.o.o."},
                                     {"Email", "company@acme.example"},
                                     {"TaxId", "0123"},
                                     {"CountryCode", "BA"},
                                     {"Jurisdiction", "BA"},
                                     {"UserName", "acme-admin"},
                                     {"UserEmail", "admin@acme.example"},
                                     {"Name", "Amra"},
                                     {"Surname", "Hadzic"},
                                     {"PhoneNumber", "+387 33 000 000"},
                                     {"Address", "Titova 1"},
                                     {"WebsiteUrl", "https://acme.example"},
                                     {"DocumentNumber", "DOC-1"}};

// The body of the only request, or a discarded value.
nlohmann::json sentBody(const CmdFixture& t) {
  // Returns discarded unless there is exactly one request. Parsing with exceptions off also yields
  // discarded on bad JSON, so a wrong body fails the comparison instead of throwing.
  if (t.Requests().size() != 1) return nlohmann::json::value_t::discarded;
  return nlohmann::json::parse(t.Requests()[0].body, nullptr, false);
}

TEST(PartnerRegister, FlagsOverrideTheFile) {
  // Every field of the partner as flags, the company name aside.
  const Words everyFlagButTheCompanyName = {
      // clang-format off
      "--email", "company@acme.example", "--tax-id", "0123", "--country-code", "BA",
      "--jurisdiction", "BA", "--user-name", "acme-admin", "--user-email", "admin@acme.example",
      "--name", "Amra", "--surname", "Hadzic", "--phone-number", "+387 33 000 000",
      "--address", "Titova 1", "--website-url", "https://acme.example", "--document-number", "DOC-1",
      // clang-format on
  };
  // Builds the flags-only command line by putting the company name in front of the other twelve
  // field flags.
  auto withCompanyName = [](Words flags) {
    flags.insert(flags.begin(), {"--company-name", "Acme d.o.o."});
    return flags;
  };
  struct Case {
    std::string name;
    std::string file;  // name of the partner file; empty: no --from-file
    std::string content;
    Words flags;
    Fields changed;  // wire fields that differ from kPartnerWire
  };
  const std::string json = kPartnerWire.dump();
  // Each case starts from the same partner, and changed lists only the wire fields expected to
  // differ. "an empty flag keeps the file's value" shows that --email "" and --name= do not clear
  // what the file set, and the JSON case reads kPartnerWire dumped with its wire keys.
  const std::vector<Case> cases = {
      {"the file alone", "p.yaml", kPartnerYAML, {}, {}},
      {"flags win",
       "p.yaml",
       kPartnerYAML,
       {"--company-name", "Flag Co", "--tax-id", "T-9"},
       {{"CompanyName", "Flag Co"}, {"TaxId", "T-9"}}},
      {"an empty flag keeps the file's value", "p.yaml", kPartnerYAML, {"--email", "", "--name="}, {}},
      {"a JSON file with the wire keys",
       "p.json",
       json,
       {"--document-number", "DOC-2"},
       {{"DocumentNumber", "DOC-2"}}},
      {"flags fill what the file lacks",
       "p.yaml",
       "companyname: Acme d.o.o.\n",
       everyFlagButTheCompanyName,
       {}},
      {"flags alone", "", "", withCompanyName(everyFlagButTheCompanyName), {}},
  };
  for (const auto& c : cases) {
    CmdFixture t;
    // kPartnerYAML has no password key, so the password comes from this variable and is expected
    // in the body.
    t.env.Set("TAMRIX_PASSWORD", "Env-pw-0001");
    // The gateway answers 204 with no body, which the command must treat as success.
    t.Answer({FakeHttp::Status(204)});
    Words args = {"partner", "register"};
    if (!c.file.empty()) {
      args.push_back("--from-file");
      // WriteFile returns the path it wrote, which becomes the --from-file value.
      args.push_back(t.WriteFile(c.file, c.content));
    }
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto r = t.Run(args);
    ASSERT_EQ(ExitOf(r), 0) << c.name << ": " << MessageOf(r);
    // The expected body is kPartnerWire with the case's changes applied plus the password taken
    // from the variable.
    nlohmann::json want = kPartnerWire;
    for (const auto& [k, v] : c.changed) want[k] = v;
    want["Password"] = "Env-pw-0001";
    EXPECT_EQ(sentBody(t), want) << c.name;
    EXPECT_EQ(t.Requests()[0].method, "POST") << c.name;
    // The call goes to the signup path with POST and without an Authorization header.
    EXPECT_EQ(t.Requests()[0].url, CmdFixture::URLOf(api::kSignupPath)) << c.name;
    EXPECT_EQ(api::testing::FindHeader(t.Requests()[0], "Authorization"), nullptr)
        << c.name << ": a public call";
  }
}

// The precedence these cases show is --password (with a warning on stderr), then the file's
// password key, then standard input under --password-stdin, then TAMRIX_PASSWORD. With none of
// them, the command fails before sending anything.
TEST(PartnerRegister, PasswordSources) {
  struct Case {
    std::string name;
    bool filePassword;  // the file carries "password: File-pw-0001"
    Words flags;
    std::string in;
    std::optional<std::string> variable;  // TAMRIX_PASSWORD
    std::string sent;                     // empty: nothing sent, the error below
    bool warned = false;
    std::string message = "";
  };
  // In "stdin without a file password" the input line ends in \r\n, yet the sent password has
  // neither character. In "no source and no terminal" input is waiting but --password-stdin is
  // absent, so it is not taken as the password.
  const std::vector<Case> cases = {
      {"the file's password", true, {}, "", std::nullopt, "File-pw-0001"},
      {"the file beats stdin", true, {"--password-stdin"}, "Stdin-pw-0001\n", std::nullopt, "File-pw-0001"},
      {"the file beats the variable", true, {}, "", "Env-pw-0001", "File-pw-0001"},
      {"the flag beats the file",
       true,
       {"--password", "Flag-pw-0001", "--password-stdin"},
       "Stdin-pw-0001\n",
       "Env-pw-0001",
       "Flag-pw-0001",
       true},
      {"stdin without a file password",
       false,
       {"--password-stdin"},
       "Stdin-pw-0001\r\n",
       "Env-pw-0001",
       "Stdin-pw-0001"},
      {"the variable without a file password", false, {}, "", "Env-pw-0001", "Env-pw-0001"},
      {"no source under --no-prompt",
       false,
       {"--no-prompt"},
       "",
       std::nullopt,
       "",
       false,
       "password required but --no-prompt is set; pipe via --password-stdin or export TAMRIX_PASSWORD"},
      {"no source and no terminal",
       false,
       {},
       "typed-ahead-0001\n",
       std::nullopt,
       "",
       false,
       "stdin is not a terminal; pass --password-stdin or set TAMRIX_PASSWORD"},
  };
  for (const auto& c : cases) {
    CmdFixture t;
    t.in = c.in;
    // The variable is set only when the case gives one; std::nullopt leaves it unset.
    if (c.variable) t.env.Set("TAMRIX_PASSWORD", *c.variable);
    t.Answer({FakeHttp::Status(204)});
    const std::string file =
        t.WriteFile("p.yaml", kPartnerYAML + (c.filePassword ? "password: File-pw-0001\n" : ""));
    Words args = {"partner", "register", "--from-file", file};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto r = t.Run(args);

    // kPasswordFlagWarning is expected on stderr only in the one case that passes --password.
    EXPECT_EQ(Has(t.err.str(), kPasswordFlagWarning), c.warned) << c.name << "\n" << t.err.str();
    // No password from any source may appear in stdout, stderr or the error message, whether or
    // not that source was used.
    for (const char* secret :
         {"File-pw-0001", "Flag-pw-0001", "Stdin-pw-0001", "Env-pw-0001", "typed-ahead-0001"}) {
      EXPECT_FALSE(Has(t.out.str() + t.err.str() + MessageOf(r), secret)) << c.name << " shows " << secret;
    }
    // An empty expected password means the command must fail with exit 2 and the given message
    // before any request is made.
    if (c.sent.empty()) {
      EXPECT_EQ(ExitOf(r), 2) << c.name;
      EXPECT_EQ(MessageOf(r), c.message) << c.name;
      EXPECT_TRUE(t.Requests().empty()) << c.name;
      continue;
    }
    ASSERT_EQ(ExitOf(r), 0) << c.name << ": " << MessageOf(r);
    // The sent body must carry the password of the source that wins in this case.
    EXPECT_EQ(sentBody(t).value("Password", ""), c.sent) << c.name;
  }
}

TEST(PartnerRegister, BadInputSendsNothing) {
  struct Case {
    std::string name;
    std::string file;  // content of p.yaml; empty: no --from-file
    Words flags;
    int exit;
    std::string message;     // whole, or its start when it ends in "..."
    bool fileNamed = false;  // the message names the partner file
  };
  // The missing-field message names each absent field as its flag and its YAML key, in field
  // order. The two-field case leaves out only websiteurl and documentnumber, and a parse failure
  // keeps the reader's "parse YAML <path>" form.
  const std::vector<Case> cases = {
      {"nothing given",
       "",
       {},
       2,
       "required partner fields missing: --company-name / companyname, --email / email, --tax-id / taxid, "
       "--country-code / countrycode, --jurisdiction / jurisdiction, --user-name / username, --user-email / "
       "useremail, --name / name, --surname / surname, --phone-number / phonenumber, --address / address, "
       "--website-url / websiteurl, --document-number / documentnumber"},
      {"two fields missing",
       "companyname: A\nemail: e@x.example\ntaxid: t\ncountrycode: BA\njurisdiction: BA\nusername: u\n"
       "useremail: ue@x.example\nname: n\nsurname: s\nphonenumber: '1'\naddress: a\n",
       {},
       2,
       "required partner fields missing: --website-url / websiteurl, --document-number / documentnumber"},
      {"broken YAML", "companyname: [unclosed\n", {}, 2, "parse YAML ...", true},
      {"a list instead of a mapping", "- a\n- b\n", {}, 2, "parse YAML ...", true},
  };
  for (const auto& c : cases) {
    CmdFixture t;
    // A password is available, so any failure here comes from the partner data rather than from
    // the password step.
    t.env.Set("TAMRIX_PASSWORD", "Env-pw-0001");
    t.Answer({FakeHttp::Status(204)});
    Words args = {"partner", "register"};
    std::string path;
    if (!c.file.empty()) {
      path = t.WriteFile("p.yaml", c.file);
      args.push_back("--from-file");
      args.push_back(path);
    }
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto r = t.Run(args);
    EXPECT_EQ(ExitOf(r), c.exit) << c.name << ": " << MessageOf(r);
    // Every failure in this test, including a parse error, is a USAGE_ERROR.
    EXPECT_EQ(CodeOf(r), "USAGE_ERROR") << c.name;
    if (c.message.ends_with("...")) {
      EXPECT_TRUE(MessageOf(r).starts_with(c.message.substr(0, c.message.size() - 3)))
          << c.name << ": " << MessageOf(r);
    } else {
      EXPECT_EQ(MessageOf(r), c.message) << c.name;
    }
    if (c.fileNamed) {
      EXPECT_TRUE(Has(MessageOf(r), path)) << c.name << ": " << MessageOf(r);
    }
    // Nothing is sent, nothing reaches stdout, and the password from the environment never shows
    // in the message or on stderr.
    EXPECT_TRUE(t.Requests().empty()) << c.name;
    EXPECT_EQ(t.out.str(), "") << c.name;
    EXPECT_FALSE(Has(MessageOf(r) + t.err.str(), "Env-pw-0001")) << c.name;
  }

  // A file that is not there is named, and nothing else is asked for.
  CmdFixture t;
  // absent.yaml lies inside the fixture's directory but is never written.
  const std::string missing = t.dir.Path() + "/absent.yaml";
  // --no-prompt without TAMRIX_PASSWORD would yield a password error if that step ran first; the
  // read error must be what is reported instead.
  auto r = t.Run({"partner", "register", "--from-file", missing, "--no-prompt"});
  EXPECT_EQ(ExitOf(r), 2) << MessageOf(r);
  EXPECT_TRUE(MessageOf(r).starts_with("read --from-file " + missing)) << MessageOf(r);
  EXPECT_TRUE(t.Requests().empty());
}

// What is missing is reported before any password source is consulted: no prompt, no read of
// standard input, no password error hiding the missing fields.
TEST(PartnerRegister, MissingFieldsComeBeforeThePassword) {
  struct Case {
    std::string name;
    std::string file;  // p.yaml
    Words flags;
    std::string in;
    std::string message;
    std::string hint;
  };
  const std::string full = kPartnerYAML;
  // The hint lists the JSON key of each missing field only. With companyname from the file and
  // email from a flag, the first case's hint starts at TaxId, and the third case shows that an
  // empty --document-number counts as absent.
  const std::vector<Case> cases = {
      {"no password source under --no-prompt",
       "companyname: A\n",
       {"--no-prompt", "--email", "e@x.example"},
       "",
       "required partner fields missing: --tax-id / taxid, --country-code / countrycode, --jurisdiction / "
       "jurisdiction, --user-name / username, --user-email / useremail, --name / name, --surname / surname, "
       "--phone-number / phonenumber, --address / address, --website-url / websiteurl, --document-number / "
       "documentnumber",
       "give each one as the flag, or as the key in the --from-file file (YAML keys as shown; in a JSON "
       "file: "
       "TaxId, CountryCode, Jurisdiction, UserName, UserEmail, Name, Surname, PhoneNumber, Address, "
       "WebsiteUrl, "
       "DocumentNumber)"},
      {"a password waiting on standard input",
       full.substr(0, full.find("documentnumber:")),
       {"--password-stdin"},
       "Stdin-pw-0001\n",
       "required partner fields missing: --document-number / documentnumber",
       "give each one as the flag, or as the key in the --from-file file (YAML keys as shown; in a JSON "
       "file: "
       "DocumentNumber)"},
      {"a field given empty on the command line and absent from the file",
       full.substr(0, full.find("documentnumber:")),
       {"--document-number", "", "--password", "Flag-pw-0001"},
       "",
       "required partner fields missing: --document-number / documentnumber",
       "give each one as the flag, or as the key in the --from-file file (YAML keys as shown; in a JSON "
       "file: "
       "DocumentNumber)"},
  };
  for (const auto& c : cases) {
    CmdFixture t;
    t.in = c.in;
    // No TAMRIX_PASSWORD is set; each case has either no password source or one that must not be
    // consulted.
    t.Answer({FakeHttp::Status(204)});
    Words args = {"partner", "register", "--from-file", t.WriteFile("p.yaml", c.file)};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto r = t.Run(args);
    EXPECT_EQ(ExitOf(r), 2) << c.name;
    EXPECT_EQ(MessageOf(r), c.message) << c.name;
    EXPECT_EQ(HintOf(r), c.hint) << c.name;
    // An empty stderr also shows that the third case's --password printed no warning, because the
    // missing fields stopped the command first.
    EXPECT_EQ(t.err.str(), "") << c.name << ": no prompt, no password warning";
    EXPECT_TRUE(t.Requests().empty()) << c.name;
    // "pw-0001" is part of every password in these cases, so this one check covers all of them
    // leaking into the message or hint.
    EXPECT_FALSE(Has(MessageOf(r) + HintOf(r), "pw-0001")) << c.name;
  }
  // With every field given, the password is what is missing.
  CmdFixture t;
  // The full file has every field but no password, and nothing else supplies one, so only now does
  // the password error appear.
  auto r = t.Run({"partner", "register", "--no-prompt", "--from-file", t.WriteFile("p.yaml", full)});
  EXPECT_EQ(ExitOf(r), 2);
  EXPECT_EQ(MessageOf(r),
            "password required but --no-prompt is set; pipe via --password-stdin or export TAMRIX_PASSWORD");
}

// environments.<env>.partner.strictJurisdiction turns the warning into a refusal, for that
// environment only, before the password is asked for or anything is sent.
TEST(PartnerRegister, StrictJurisdictionRefusesAnUnknownOne) {
  // Config that turns strict mode on for dev only; the cases show dev is the environment used when
  // --env is absent.
  const std::string strictDev = "environments:\n  dev:\n    partner:\n      strictJurisdiction: true\n";
  struct Case {
    std::string name;
    std::string config;
    Words flags;
    bool sent;
  };
  // The known values are BA, HR, RS and EU. "strict elsewhere" selects prod, where the dev setting
  // does not apply, so DE is sent with only a warning.
  const std::vector<Case> cases = {
      {"strict, unknown", strictDev, {"--jurisdiction", "DE"}, false},
      {"strict, known", strictDev, {"--jurisdiction", "HR"}, true},
      {"strict elsewhere", strictDev, {"--env", "prod", "--jurisdiction", "DE"}, true},
      {"strict off",
       "environments:\n  dev:\n    partner:\n      strictJurisdiction: false\n",
       {"--jurisdiction", "DE"},
       true},
      {"no setting", "", {"--jurisdiction", "DE"}, true},
  };
  const std::string warning =
      "WARNING: Jurisdiction \"DE\" is not in {BA,HR,RS,EU}; the server will silently fall back to BA "
      "defaults "
      "(UBL_2_1, 17%, BAM).\n";
  for (const auto& c : cases) {
    CmdFixture t;
    if (!c.config.empty()) t.WriteConfig(c.config);
    t.Answer({FakeHttp::Status(204)});
    Words args = {"partner", "register", "--from-file", t.WriteFile("p.yaml", kPartnerYAML)};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    if (c.sent) {
      // The password variable is set only for cases expected to reach the request.
      t.env.Set("TAMRIX_PASSWORD", "Env-pw-0001");
      auto r = t.Run(args);
      ASSERT_EQ(ExitOf(r), 0) << c.name << ": " << MessageOf(r);
      EXPECT_EQ(t.Requests().size(), 1u) << c.name;
      // In every case the last flag is the jurisdiction value, so the warning is expected exactly
      // for DE, and a known value under strict mode sends silently.
      EXPECT_EQ(t.err.str(), Has(c.flags.back(), "DE") ? warning : "") << c.name;
      continue;
    }
    args.push_back("--no-prompt");  // a refusal must come before the password is wanted
    auto r = t.Run(args);
    EXPECT_EQ(ExitOf(r), 2) << c.name;
    // The refusal names the value and the hint names the full setting path; an empty stderr also
    // means no warning is printed before the refusal.
    EXPECT_EQ(MessageOf(r), "--jurisdiction: \"DE\" is not in {BA,HR,RS,EU}") << c.name;
    EXPECT_EQ(
        HintOf(r),
        "environments.dev.partner.strictJurisdiction is on: use one of BA, HR, RS, EU (exact letter case)")
        << c.name;
    EXPECT_TRUE(t.Requests().empty()) << c.name;
    EXPECT_EQ(t.err.str(), "") << c.name;
  }
}

TEST(PartnerRegister, WarnsOfAnUnknownJurisdictionAndStillSends) {
  struct Case {
    std::string jurisdiction;
    std::string warning;  // empty: none
  };
  // HR and EU are in the known set and give no warning. "X\nY" shows that the value is escaped in
  // the warning, with the newline written as \n, while the body carries the raw value.
  const std::vector<Case> cases = {
      {"HR", ""},
      {"EU", ""},
      {"DE",
       "WARNING: Jurisdiction \"DE\" is not in {BA,HR,RS,EU}; the server will silently fall back to BA "
       "defaults (UBL_2_1, 17%, BAM).\n"},
      {"X\nY",
       "WARNING: Jurisdiction \"X\\nY\" is not in {BA,HR,RS,EU}; the server will silently fall back to BA "
       "defaults (UBL_2_1, 17%, BAM).\n"},
  };
  for (const auto& c : cases) {
    CmdFixture t;
    t.env.Set("TAMRIX_PASSWORD", "Env-pw-0001");
    t.Answer({FakeHttp::Status(204)});
    auto r = t.Run({"partner", "register", "--from-file", t.WriteFile("p.yaml", kPartnerYAML),
                    "--jurisdiction", c.jurisdiction});
    ASSERT_EQ(ExitOf(r), 0) << c.jurisdiction << ": " << MessageOf(r);
    EXPECT_EQ(t.err.str(), c.warning) << c.jurisdiction;
    // An unknown jurisdiction is still sent exactly as given.
    EXPECT_EQ(sentBody(t).value("Jurisdiction", ""), c.jurisdiction);
  }
}

TEST(PartnerRegister, RendersTheResultAndReportsRefusals) {
  struct Case {
    std::string name;
    FakeHttp::Outcome answer;
    int exit;
    std::string code;
  };
  // The status mapping these cases show: 409 and 422 exit 6 with their named codes, and 503 exits
  // 5 with SERVER_ERROR. The 422 detail echoes the password, which must still not appear in any
  // output.
  const std::vector<Case> cases = {
      {"204", FakeHttp::Status(204), 0, ""},
      {"409", FakeHttp::Status(409, R"({"detail":"already registered"})"), 6, "CONFLICT"},
      {"422 echoing the password", FakeHttp::Status(422, R"({"detail":"Env-pw-0001 is too weak"})"), 6,
       "UNPROCESSABLE_ENTITY"},
      {"503", FakeHttp::Status(503, ""), 5, "SERVER_ERROR"},
  };
  for (const auto& c : cases) {
    CmdFixture t;
    t.env.Set("TAMRIX_PASSWORD", "Env-pw-0001");
    t.Answer({c.answer});
    // --retries 0 keeps the 503 from being retried, so exactly one request is recorded, and
    // --output json makes stdout a JSON document.
    auto r = t.Run({"--retries", "0", "--output", "json", "partner", "register", "--from-file",
                    t.WriteFile("p.yaml", kPartnerYAML)});
    EXPECT_EQ(ExitOf(r), c.exit) << c.name << ": " << MessageOf(r);
    EXPECT_EQ(CodeOf(r), c.code) << c.name;
    EXPECT_EQ(t.Requests().size(), 1u) << c.name;
    EXPECT_FALSE(Has(MessageOf(r) + t.out.str() + t.err.str(), "Env-pw-0001")) << c.name;
    // On failure nothing is written to stdout.
    if (c.exit != 0) {
      EXPECT_EQ(t.out.str(), "") << c.name;
      continue;
    }
    // ParseOrdered keeps key order, so the keys must appear in this order, not merely with these
    // values; the 204 carries no partner id, which serverNotes reports.
    EXPECT_EQ(ParseOrdered(t.out.str()),
              (nlohmann::ordered_json{
                  {"status", "registered"},
                  {"companyName", "Acme d.o.o."},
                  {"partnerEmail", "company@acme.example"},
                  {"taxId", "0123"},
                  {"documentNumber", "DOC-1"},
                  {"nextStep",
                   "Activation email sent. Run `tamrix partner verify-email --token <TOKEN>` once received."},
                  {"serverNotes",
                   "Server returned 204 (no partner id). Look up by taxId or email if needed. If the "
                   "activation email "
                   "does not arrive within a few minutes, contact support \u2014 the server's email send is "
                   "fire-and-forget."}}))
        << t.out.str();
  }
}

}  // namespace
}  // namespace tamrix::cli
