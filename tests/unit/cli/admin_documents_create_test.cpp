// admin documents create on the fixture: every bad input and every unusable cached token stops the
// command before the gateway is called; a good one sends one multipart request with the cached
// token and renders the created document; the token cache is only read.
#include "cli/cmd/admin_documents_create.hpp"

#include <gtest/gtest.h>

#include "api/identity.hpp"
#include "api/server_error.hpp"
#include "unit/cli/cmd_fixture.hpp"

namespace tamrix::cli {
namespace {

using namespace testing;

// alice's token in dev, valid for an hour after the fixture's clock.
const secret::Entry kAlice{"dev", "alice", "at-alice-dev-0001", "rt-alice-dev-0001",
                           util::Time::FromUnix(1'900'003'600)};

const std::string kCreated =
    R"({"verificationDocumentId":"vd-1","documentNumber":"BR-1","taxId":"TAX-1",)"
    R"("documentType":"BusinessRegistration","validUntil":"2027-12-31T23:59:59Z","status":"Active"})";

// Builds a command line with the three required flags already valid, then appends the case's own
// words. For example, createArgs({"--username", "alice"}) gives the nine base words followed by
// those two. A case that needs a flag removed writes its words out in full instead.
Words createArgs(Words extra) {
  Words args = {"admin",    "documents", "create",          "--document-number",   "BR-1",
                "--tax-id", "TAX-1",     "--document-type", "BusinessRegistration"};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

// The value of a text field of a multipart body, or nullopt when the body has no such field.
std::optional<std::string> formField(const std::string& body, const std::string& name) {
  // A plain field's header ends right after the quoted name. A file part continues with ";
  // filename=", so it never matches, and formField(body, "File") returns nullopt even when a file
  // is attached. The value runs to the next CRLF. If no CRLF follows, find returns npos and the
  // huge count makes substr take the rest of the body.
  const std::string head = "Content-Disposition: form-data; name=\"" + name + "\"\r\n\r\n";
  auto at = body.find(head);
  if (at == std::string::npos) return std::nullopt;
  at += head.size();
  return body.substr(at, body.find("\r\n", at) - at);
}

// Each case gets a fresh fixture that holds alice's dev token and scripts a 201. A command that
// slipped past its checks would therefore succeed and leave a request behind. The loop then proves
// that the command sent nothing, built no client, printed nothing on standard output, left
// tokens.json byte for byte the same and did not show the access token.
TEST(AdminDocumentsCreate, BadInputAndUnusableTokensSendNothing) {
  struct Case {
    std::string name;
    Words args;
    int exit;
    // Empty exactly when CodeOf finds no record, which is what the parser's required-flag errors
    // produce.
    std::string code;     // empty for the parser's own errors
    std::string message;  // the whole message, or its start when it ends in "..."
    std::string hint = "";
    // The clock for this case. The two expiry cases move it to around the token's expiry.
    util::Time now = kNow;
    // YAML written as the config file before the run; empty means no config file.
    std::string config = "";
  };
  // The valid document types in the order the messages list them, which is not alphabetical.
  const std::string types = "[BusinessRegistration TinCertificate IdCard BankStatement]";
  // Both expiry cases expect the same text. The expiry 1'900'003'600 is kNow plus 3600 seconds,
  // which prints as 18:46:40 against the clock's 17:46:40.
  const std::string expired =
      "cached token for alice@dev is expired (at 2030-03-17T18:46:40Z); re-run `tamrix admin auth login "
      "--username alice`";
  const std::string expected = "expected an RFC 3339 time such as 2027-12-31T23:59:59Z";
  // The last case sets the clock to 1'900'003'580, 20 seconds before expiry, and still expects the
  // expired error. A token that close to its end is refused as if it had already expired. The
  // "--tax-id missing" case uses the alias "docs" and no --username, and the parser's
  // required-flag error still comes first.
  const std::vector<Case> cases = {
      {"unknown --document-type",
       {"admin", "documents", "create", "--document-number", "BR-1", "--tax-id", "T", "--document-type",
        "Passport", "--username", "alice"},
       2,
       "USAGE_ERROR",
       "--document-type: \"Passport\" is not a document type; valid: " + types},
      {"--document-type in another letter case",
       {"admin", "documents", "create", "--document-number", "BR-1", "--tax-id", "T", "--document-type",
        "businessregistration", "--username", "alice"},
       2,
       "USAGE_ERROR",
       "--document-type: \"businessregistration\" is not a document type; valid: " + types,
       "use \"BusinessRegistration\" (exact letter case)"},
      {"--valid-until without a zone",
       createArgs({"--valid-until", "2027-12-31T23:59:59", "--username", "alice"}), 2, "USAGE_ERROR",
       "invalid --valid-until \"2027-12-31T23:59:59\": " + expected,
       "for that time in UTC: --valid-until 2027-12-31T23:59:59Z"},
      {"--valid-until a date only", createArgs({"--valid-until", "2027-12-31", "--username", "alice"}), 2,
       "USAGE_ERROR", "invalid --valid-until \"2027-12-31\": " + expected,
       "for the end of that day: --valid-until 2027-12-31T23:59:59Z"},
      {"--valid-until month 13", createArgs({"--valid-until", "2027-13-01T00:00:00Z", "--username", "alice"}),
       2, "USAGE_ERROR",
       "invalid --valid-until \"2027-13-01T00:00:00Z\": month 13 is out of range; " + expected},
      {"--valid-until month and day out of range",
       createArgs({"--valid-until", "2027-13-45", "--username", "alice"}), 2, "USAGE_ERROR",
       "invalid --valid-until \"2027-13-45\": month 13 and day 45 are out of range; " + expected},
      {"--valid-until February 29 of a common year",
       createArgs({"--valid-until", "2027-02-29T12:00:00Z", "--username", "alice"}), 2, "USAGE_ERROR",
       "invalid --valid-until \"2027-02-29T12:00:00Z\": day 29 is out of range; " + expected},
      {"--valid-until hour and second out of range",
       createArgs({"--valid-until", "2027-12-31T24:00:61Z", "--username", "alice"}), 2, "USAGE_ERROR",
       "invalid --valid-until \"2027-12-31T24:00:61Z\": hour 24 and second 61 are out of range; " + expected},
      {"--valid-until in words", createArgs({"--valid-until", "next year", "--username", "alice"}), 2,
       "USAGE_ERROR", "invalid --valid-until \"next year\": " + expected},
      {"no required flag",
       {"admin", "documents", "create", "--username", "alice"},
       2,
       "",
       R"(required flag(s) "document-number", "document-type", "tax-id" not set)"},
      {"--tax-id missing",
       {"admin", "docs", "create", "--document-number", "BR-1", "--document-type", "IdCard"},
       2,
       "",
       R"(required flag(s) "tax-id" not set)"},
      {"--file that is not there", createArgs({"--file", "/nonexistent/scan.pdf", "--username", "alice"}), 2,
       "USAGE_ERROR", "--file: open /nonexistent/scan.pdf: ..."},
      {"--file over the configured limit", createArgs({"--file", "@big", "--username", "alice"}), 2,
       "USAGE_ERROR", "--file: ...",
       "the limit is the configuration key environments.dev.documents.maxFileSize", kNow,
       "environments:\n  dev:\n    documents:\n      maxFileSize: 8\n"},
      {"no user name", createArgs({}), 2, "USAGE_ERROR",
       "--username is required to look up the cached token (or set environments.dev.auth.username in "
       "config)"},
      {"nobody signed in under that name", createArgs({"--username", "bob"}), 3, "AUTH_ERROR",
       "no cached token for bob@dev; run `tamrix admin auth login --username bob` first"},
      {"signed in elsewhere only", createArgs({"--env", "test", "--username", "alice"}), 3, "AUTH_ERROR",
       "no cached token for alice@test; run `tamrix --env test admin auth login --username alice` first"},
      {"token expired a minute ago", createArgs({"--username", "alice"}), 3, "AUTH_ERROR", expired, "",
       util::Time::FromUnix(1'900'003'660)},
      {"token within the last 30 seconds", createArgs({"--username", "alice"}), 3, "AUTH_ERROR", expired, "",
       util::Time::FromUnix(1'900'003'580)},
  };
  for (const auto& c : cases) {
    CmdFixture t;
    t.Seed(kAlice);
    if (!c.config.empty()) t.WriteConfig(c.config);
    // Written in every case so the path exists before the args are rewritten. The content is 30
    // bytes, which exceeds the 8-byte maxFileSize only in the case whose config sets that key.
    const std::string big = t.WriteFile("big.pdf", "%PDF-1.4 more than eight bytes");
    Words args = c.args;
    // "@big" stands for the temporary file, whose full path is only known once the fixture's
    // directory exists.
    for (auto& a : args) {
      if (a == "@big") a = big;
    }
    // Snapshot of the token file taken after seeding, compared after the run to show the command
    // never wrote the cache.
    const auto tokensBefore = t.TokensText();
    t.now = c.now;
    t.Answer({FakeHttp::Status(201, kCreated)});
    auto r = t.Run(args);

    EXPECT_EQ(ExitOf(r), c.exit) << c.name << ": " << MessageOf(r);
    EXPECT_EQ(CodeOf(r), c.code) << c.name;
    // A message ending in "..." is matched as a prefix. The text after "open <path>: " comes from
    // the operating system, and the over-limit text is not pinned, so neither is compared exactly.
    if (c.message.ends_with("...")) {
      EXPECT_TRUE(MessageOf(r).starts_with(c.message.substr(0, c.message.size() - 3)))
          << c.name << ": " << MessageOf(r);
    } else {
      EXPECT_EQ(MessageOf(r), c.message) << c.name;
    }
    EXPECT_EQ(HintOf(r), c.hint) << c.name;
    EXPECT_TRUE(t.Requests().empty()) << c.name;
    // No client built means the refusal happened before the gateway was even set up, not just
    // before a send.
    EXPECT_EQ(t.clientsBuilt, 0) << c.name;
    EXPECT_EQ(t.out.str(), "") << c.name;
    EXPECT_EQ(t.TokensText(), tokensBefore) << c.name;
    // The token must not appear in the error text or in anything written to standard error.
    EXPECT_FALSE(Has(MessageOf(r) + t.err.str(), kAlice.AccessToken)) << c.name;
  }
}

// Each case must send exactly one POST to the dev documents URL, carrying alice's token as a
// Bearer header and the three form fields. ValidUntil is present only when the flag is given or
// normalized. There is no File part, the cache is unchanged and the token is never printed.
TEST(AdminDocumentsCreate, SendsTheFormWithTheCachedToken) {
  struct Case {
    std::string name;
    Words flags;
    std::optional<std::string> validUntil;  // the form's field; nullopt: not sent
    std::string config = "";
  };
  // Normalization examples: 2028-01-01T00:59:59+01:00 minus one hour is 2027-12-31T23:59:59Z. The
  // fraction .75 is truncated rather than rounded; rounding would carry into 2028. The config case
  // takes --username from environments.dev.auth.username.
  const std::vector<Case> cases = {
      {"no expiry", {"--username", "alice"}, std::nullopt},
      {"UTC expiry",
       {"--username", "alice", "--valid-until", "2027-12-31T23:59:59Z"},
       "2027-12-31T23:59:59Z"},
      {"expiry with an offset becomes UTC",
       {"--username", "alice", "--valid-until", "2028-01-01T00:59:59+01:00"},
       "2027-12-31T23:59:59Z"},
      {"fraction dropped",
       {"--username", "alice", "--valid-until", "2027-12-31T23:59:59.75Z"},
       "2027-12-31T23:59:59Z"},
      {"an expiry after the clock's now",
       {"--username", "alice", "--valid-until", "2031-01-01T00:00:00Z"},
       "2031-01-01T00:00:00Z"},
      {"user from config", {}, std::nullopt, "environments:\n  dev:\n    auth:\n      username: alice\n"},
  };
  for (const auto& c : cases) {
    CmdFixture t;
    if (!c.config.empty()) t.WriteConfig(c.config);
    t.Seed(kAlice);
    const auto tokensBefore = t.TokensText();
    // The Location header is scripted but never asserted; the command's result must come from the
    // body.
    t.Answer({FakeHttp::Status(201, kCreated, {{"Location", "/verification-documents/vd-1"}})});
    auto r = t.Run(createArgs(c.flags));
    ASSERT_EQ(ExitOf(r), 0) << c.name << ": " << MessageOf(r);

    ASSERT_EQ(t.Requests().size(), 1u) << c.name;
    const api::HttpRequest& req = t.Requests()[0];
    EXPECT_EQ(req.method, "POST") << c.name;
    // The compiled-in dev base URL plus the documents path, because no config overrides the
    // environment's gateway.
    EXPECT_EQ(req.url, CmdFixture::URLOf(api::kDocumentsPath)) << c.name;
    const std::string* auth = api::testing::FindHeader(req, "Authorization");
    ASSERT_NE(auth, nullptr) << c.name;
    EXPECT_EQ(*auth, "Bearer " + kAlice.AccessToken) << c.name;
    EXPECT_EQ(formField(req.body, "DocumentNumber"), "BR-1") << c.name;
    EXPECT_EQ(formField(req.body, "TaxId"), "TAX-1") << c.name;
    EXPECT_EQ(formField(req.body, "DocumentType"), "BusinessRegistration") << c.name;
    EXPECT_EQ(formField(req.body, "ValidUntil"), c.validUntil) << c.name;
    EXPECT_FALSE(Has(req.body, "name=\"File\"")) << c.name;
    // An expiry before now (the fixture's clock is in 2030) is sent all the same, with a warning.
    const std::string warning = c.validUntil && *c.validUntil < util::FormatRFC3339(kNow)
                                    ? "WARNING: --valid-until " + *c.validUntil +
                                          " is in the past; the document is created already expired.\n"
                                    : "";
    // The expected warning compares RFC 3339 UTC strings lexicographically, which matches time
    // order because both have the same fixed-width layout ending in Z. With kNow formatted as
    // 2030-03-17T17:46:40Z, 2027-12-31T23:59:59Z gets the warning and 2031-01-01T00:00:00Z does
    // not.
    EXPECT_EQ(t.err.str(), warning) << c.name;

    EXPECT_EQ(t.TokensText(), tokensBefore) << c.name << ": the cache is only read";
    EXPECT_FALSE(Has(t.out.str() + t.err.str(), kAlice.AccessToken)) << c.name;
  }
}

// environments.<env>.documents.defaultDocumentType stands in for a missing or empty --document-type;
// the flag wins over it, and without either the flag is still required.
TEST(AdminDocumentsCreate, DocumentTypeFromTheFlagOrTheConfiguration) {
  // Sets IdCard as the default for dev only. The "--env test" case relies on it not carrying over.
  const std::string idCardInDev =
      "environments:\n  dev:\n    documents:\n      defaultDocumentType: IdCard\n";
  // No --document-type here; each case adds its own flag words or none.
  const Words base = {"admin", "documents",  "create", "--document-number", "BR-1", "--tax-id",
                      "TAX-1", "--username", "alice"};
  struct Case {
    std::string name;
    std::string config;
    Words flags;
    // Doubles as the selector: an empty value sends the case down the refusal branch, which checks
    // only exit, message and that no request was sent.
    std::string sent;  // the form's DocumentType; empty: refused with `message`
    int exit = 0;
    std::string message = "";
  };
  // A bad flag value is a usage error (exit 2), while a bad configured default is a configuration
  // error (exit 7) named by its key path. A flag written as "--document-type=" is treated as
  // absent, so the configured default applies.
  const std::vector<Case> cases = {
      {"the configuration alone", idCardInDev, {}, "IdCard"},
      {"the flag wins", idCardInDev, {"--document-type", "BankStatement"}, "BankStatement"},
      {"an empty flag counts as none", idCardInDev, {"--document-type="}, "IdCard"},
      {"another environment's setting does not apply",
       idCardInDev,
       {"--env", "test"},
       "",
       2,
       R"(required flag(s) "document-type" not set)"},
      {"neither", "", {}, "", 2, R"(required flag(s) "document-type" not set)"},
      {"a wrong flag is the flag's fault",
       idCardInDev,
       {"--document-type", "Passport"},
       "",
       2,
       "--document-type: \"Passport\" is not a document type; valid: [BusinessRegistration TinCertificate "
       "IdCard "
       "BankStatement]"},
      {"a wrong setting is the configuration's fault",
       "environments:\n  dev:\n    documents:\n      defaultDocumentType: idcard\n",
       {},
       "",
       7,
       "environments.dev.documents.defaultDocumentType: \"idcard\" is not a document type; valid: "
       "[BusinessRegistration TinCertificate IdCard BankStatement]"},
  };
  for (const auto& c : cases) {
    CmdFixture t;
    if (!c.config.empty()) t.WriteConfig(c.config);
    t.Seed(kAlice);
    // A test-environment token is seeded too, so the "--env test" case fails on the missing
    // document type rather than on a missing token.
    t.Seed({"test", "alice", "at-alice-test-0001", "", util::Time::FromUnix(1'900'003'600)});
    t.Answer({FakeHttp::Status(201, kCreated)});
    Words args = base;
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto r = t.Run(args);
    if (c.sent.empty()) {
      EXPECT_EQ(ExitOf(r), c.exit) << c.name;
      EXPECT_EQ(MessageOf(r), c.message) << c.name;
      EXPECT_TRUE(t.Requests().empty()) << c.name;
      continue;
    }
    ASSERT_EQ(ExitOf(r), 0) << c.name << ": " << MessageOf(r);
    ASSERT_EQ(t.Requests().size(), 1u) << c.name;
    EXPECT_EQ(formField(t.Requests()[0].body, "DocumentType"), c.sent) << c.name;
  }
}

// --output is a root flag given before the subcommand. The JSON printed must be the gateway's
// document, in the gateway's key order.
TEST(AdminDocumentsCreate, AttachesTheFileAndRendersTheDocument) {
  CmdFixture t;
  t.Seed(kAlice);
  const std::string scan = t.WriteFile("scan.pdf", "%PDF-1.4 scan");
  t.Answer({FakeHttp::Status(201, kCreated)});
  auto r = t.Run({"--output", "json", "admin", "documents", "create", "--document-number", "BR-1", "--tax-id",
                  "TAX-1", "--document-type", "BusinessRegistration", "--file", scan, "--username", "alice"});
  ASSERT_EQ(ExitOf(r), 0) << MessageOf(r);
  ASSERT_EQ(t.Requests().size(), 1u);
  const std::string& body = t.Requests()[0].body;
  // The file part is named by the file's base name, labeled application/pdf, and carries the
  // file's bytes unchanged, followed by the part's CRLF.
  EXPECT_TRUE(Has(body,
                  "Content-Disposition: form-data; name=\"File\"; filename=\"scan.pdf\"\r\n"
                  "Content-Type: application/pdf\r\n\r\n%PDF-1.4 scan\r\n"))
      << body;
  // ordered_json makes key order part of the comparison.
  EXPECT_EQ(ParseOrdered(t.out.str()), (nlohmann::ordered_json{{"verificationDocumentId", "vd-1"},
                                                               {"documentNumber", "BR-1"},
                                                               {"taxId", "TAX-1"},
                                                               {"documentType", "BusinessRegistration"},
                                                               {"validUntil", "2027-12-31T23:59:59Z"},
                                                               {"status", "Active"}}))
      << t.out.str();
  // No --valid-until was given, so there is no past-expiry warning and standard error stays empty.
  EXPECT_EQ(t.err.str(), "");
}

// A gateway answer that is a refusal or unusable maps to an exit code, error code and hint. Every
// case makes exactly one request, prints nothing on standard output and leaves the cached token in
// place, including after a 401.
TEST(AdminDocumentsCreate, GatewayRefusalsKeepTheCachedToken) {
  struct Case {
    std::string name;
    FakeHttp::Outcome answer;
    int exit;
    std::string code;
    std::string hint;
  };
  // Exit 3 covers authorization refusals, 6 a 409 or 400 from the gateway, and 5 a 500 or a 201
  // whose body is not a document. In the "echoed token" case the 400's body contains alice's
  // access token, and the last check proves it is not repeated in the message or on standard
  // error.
  const std::vector<Case> cases = {
      // Signing in again is the remedy, as the user whose token the gateway no longer takes.
      {"401", FakeHttp::Status(401, R"({"title":"token revoked"})"), 3, "UNAUTHORIZED",
       "Re-run `tamrix admin auth login --username alice`."},
      {"403", FakeHttp::Status(403, ""), 3, "FORBIDDEN", std::string(api::kForbiddenHint)},
      {"409", FakeHttp::Status(409, R"({"detail":"document BR-1 exists"})"), 6, "CONFLICT", ""},
      {"echoed token", FakeHttp::Status(400, R"({"detail":"bad token at-alice-dev-0001"})"), 6, "BAD_REQUEST",
       ""},
      {"500", FakeHttp::Status(500, ""), 5, "SERVER_ERROR", ""},
      {"201 that is not the document", FakeHttp::Status(201, R"({"validUntil":"soon"})"), 5, "SERVER_ERROR",
       ""},
  };
  for (const auto& c : cases) {
    CmdFixture t;
    t.Seed(kAlice);
    const auto tokensBefore = t.TokensText();
    t.Answer({c.answer});
    // The fixture repeats the last scripted answer, so without --retries 0 a 500 could be tried
    // again and the request count would exceed one.
    auto r = t.Run(createArgs({"--retries", "0", "--username", "alice"}));
    EXPECT_EQ(ExitOf(r), c.exit) << c.name << ": " << MessageOf(r);
    EXPECT_EQ(CodeOf(r), c.code) << c.name;
    EXPECT_EQ(HintOf(r), c.hint) << c.name;
    EXPECT_EQ(t.Requests().size(), 1u) << c.name;
    EXPECT_EQ(t.out.str(), "") << c.name;
    EXPECT_EQ(t.TokensText(), tokensBefore) << c.name;
    EXPECT_FALSE(Has(MessageOf(r) + t.err.str(), kAlice.AccessToken)) << c.name << ": " << MessageOf(r);
  }
}

}  // namespace
}  // namespace tamrix::cli
