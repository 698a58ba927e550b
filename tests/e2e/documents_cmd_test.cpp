// admin documents create through the real binary against the simulator: the order of the local
// checks (nothing sent, nothing audited), the cached token and its expiry margin, the multipart
// form on the wire, the attachment, the gateway's refusals, and the "docs" alias.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <sys/stat.h>

#include "e2e/e2e_util.hpp"
#include "util/timeutil.hpp"

namespace tamrix::e2e {
namespace {

// The valid document types exactly as the command prints them in its errors, in its order; the
// expected error lines are built from it so a change to the list shows up in one place.
const std::string kTypes = "[BusinessRegistration TinCertificate IdCard BankStatement]";

// Each test starts with the admin signed in, auditing on, the simulator's request log empty and
// the audit file gone, so that request counts and audit lines come only from the commands the test
// itself runs.
class DocumentsCreate : public SimCase {
 protected:
  // Signs the admin in and switches the audit log on.
  void SetUp() override {
    SimCase::SetUp();
    EnableAudit();
    LoginAdmin();
    // Clearing after LoginAdmin drops the sign-in request, so RequestsTo and Requests see only
    // what the test sends; the audit file is removed so that AuditLines and ReadOr start from
    // nothing.
    ASSERT_TRUE(sim().ClearRequests());
    ::unlink(AuditPath().c_str());
  }

  // The default group is the full command; the alias test passes {"admin", "docs", "create"} to
  // run the same flags under the other name.
  RunResult Create(const Words& flags, const Words& group = {"admin", "documents", "create"}) const {
    Words args = group;
    args.insert(args.end(), flags.begin(), flags.end());
    return Run(args);
  }

  // The value of form part `name` in a recorded multipart body, or "<absent>".
  static std::string Part(const std::string& body, const std::string& name) {
    // The value runs from the blank line after the part's header to the next CRLF followed by "--"
    // (the boundary). For example, `name="TaxId"\r\n\r\n0123\r\n--b` gives "0123". Because the
    // match is a prefix, "File" also finds the header that carries a filename.
    const std::string head = "Content-Disposition: form-data; name=\"" + name + "\"";
    auto at = body.find(head);
    if (at == std::string::npos) return "<absent>";
    auto start = body.find("\r\n\r\n", at);
    auto end = body.find("\r\n--", start);
    return body.substr(start + 4, end - start - 4);
  }
};

TEST_F(DocumentsCreate, LocalChecksComeFirstAndSendNothing) {
  // The token for bob expires 25 seconds from now, yet the case below expects it to be reported as
  // expired. The command must therefore treat a token that close to its expiry as already expired.
  auto ts = util::Time::Now();
  ts.sec += 25;
  const std::string soon = util::FormatRFC3339(ts.UTC());
  // bob@dev is the nearly expired entry. alice has an entry only for prod, so a dev lookup for
  // alice finds nothing.
  WriteTokens({{{"env", "dev"}, {"username", "bob"}, {"accessToken", "at-bob"}, {"expiresAt", soon}},
               {{"env", "prod"}, {"username", "alice"}, {"accessToken", "at-alice"}}});
  const Words ok = {"--document-number", "D-1", "--tax-id", "T-1", "--document-type", "IdCard"};
  auto with = [&](Words extra) {
    Words w = ok;
    w.insert(w.end(), extra.begin(), extra.end());
    return w;
  };
  struct Case {
    Words flags;
    int exit;
    std::string err;  // the error line(s) after the warning and notice
  };
  // The cases run in the order the command checks things: required flags, then field values, then
  // --valid-until, then the user name, then the cached token. Each case passes the earlier checks
  // and fails the next one.
  const std::vector<Case> cases = {
      {{}, 2, "error: required flag(s) \"document-number\", \"document-type\", \"tax-id\" not set\n"},
      {{"--tax-id", "T"}, 2, "error: required flag(s) \"document-number\", \"document-type\" not set\n"},
      // A wrong type (lower case) wins over the missing username.
      {{"--document-number", "D", "--tax-id", "T", "--document-type", "idcard"},
       2,
       "error: --document-type: \"idcard\" is not a document type; valid: " + kTypes +
           "\nhint:  use \"IdCard\" (exact letter case)\n"},
      // Every problem of the fields shows, each naming its flag, before the validity is read.
      {{"--document-number", "", "--tax-id", " ", "--document-type", "Passport", "--valid-until", "bad"},
       2,
       "error: --document-number: missing\n"
       "error: --tax-id: blank: only white space was given\n"
       "error: --document-type: \"Passport\" is not a document type; valid: " +
           kTypes + "\n"},
      {with({"--valid-until", "2027-12-31 23:59:59Z"}), 2,
       "error: invalid --valid-until \"2027-12-31 23:59:59Z\": expected an RFC 3339 time such as "
       "2027-12-31T23:59:59Z\n"},
      // A cached entry exists for bob, yet no user name is given.
      {ok, 2,
       "error: --username is required to look up the cached token (or set environments.dev.auth.username in "
       "config)\n"},
      {with({"--username", "alice"}), 3,
       "error: no cached token for alice@dev; run `tamrix admin auth login --username alice` first\n"},
      {with({"--username", "bob"}), 3,
       "error: cached token for bob@dev is expired (at " + soon +
           "); re-run `tamrix admin auth login --username bob`\n"},
      // Advice for another environment than the configured one names it, so that running it signs
      // into the right one.
      {with({"--username", "alice", "--env", "test"}), 3,
       "error: no cached token for alice@test; run `tamrix --env test admin auth login --username alice` "
       "first\n"},
  };
  // Text printed before the first "error: " (the warning and the notice) is skipped. From there,
  // stderr must begin with the expected line(s).
  for (const auto& c : cases) {
    auto r = Create(c.flags);
    const std::string label = ::testing::PrintToString(c.flags);
    EXPECT_EQ(r.exitCode, c.exit) << label << "\n" << Show(r);
    EXPECT_EQ(r.out, "") << label;
    const auto at = r.err.find("error: ");
    ASSERT_NE(at, std::string::npos) << label << "\n" << r.err;
    EXPECT_TRUE(r.err.substr(at).starts_with(c.err)) << label << "\n" << r.err;
    // Only the problems of the fields give advice.
    if (!c.err.starts_with("error: --document-type:")) {
      EXPECT_EQ(r.err.find("hint:"), std::string::npos) << label << "\n" << r.err;
    }
  }
  // These checks come after every case, so none of the nine local failures may have reached the
  // gateway or written an audit line.
  EXPECT_TRUE(sim().Requests().empty());
  EXPECT_FALSE(ReadOr(AuditPath())) << "local failures must not be audited";
}

// --dry-run: the checks, then the form that would be sent with the attachment by name, size and
// type (never its bytes); no token is needed, nothing reaches the gateway or the audit log.
TEST_F(DocumentsCreate, DryRunShowsTheFormAndSendsNothing) {
  TempDir dir;
  // The file's content is 21 bytes ("%PDF-1.7" is 8, a space, then "secret-bytes" is 12), which is
  // the size the form must report.
  const std::string scan = dir.WriteFile("scan.pdf", "%PDF-1.7 secret-bytes");
  auto r = Run({"admin", "documents", "create", "--dry-run", "--document-number", "D-9", "--tax-id", "0123",
                "--document-type", "IdCard", "--valid-until", "2027-12-31T23:59:59+02:00", "--file", scan,
                "--username", "nobody-signed-in"});
  ASSERT_EQ(r.exitCode, 0) << Show(r);
  // The user has no cached token and the exit is still 0, so a dry run never looks a token up.
  // 23:59:59+02:00 appears as 21:59:59Z in UTC.
  EXPECT_EQ(json::parse(r.out),
            (json{{"dryRun", true},
                  {"method", "POST"},
                  {"url", sim().BaseURL() + std::string(kDocumentsPath)},
                  {"form",
                   {{"DocumentNumber", "D-9"},
                    {"TaxId", "0123"},
                    {"DocumentType", "IdCard"},
                    {"ValidUntil", "2027-12-31T21:59:59Z"},
                    {"File", {{"name", "scan.pdf"}, {"size", 21}, {"contentType", "application/pdf"}}}}}}))
      << r.out;
  EXPECT_FALSE(Has(r.out, "secret-bytes"));
  EXPECT_TRUE(r.err.ends_with("Dry run: the checks passed; nothing was sent.\n")) << r.err;
  EXPECT_TRUE(sim().Requests().empty());
  EXPECT_FALSE(ReadOr(AuditPath()));

  // --quiet keeps only the result; a problem ends the dry run as it ends a real one.
  auto quiet = Create(
      {"--dry-run", "-q", "--document-number", "D-9", "--tax-id", "0123", "--document-type", "IdCard"});
  // With -q the closing "Dry run" notice is dropped, but the exit status is unchanged.
  EXPECT_EQ(quiet.exitCode, 0) << Show(quiet);
  EXPECT_FALSE(Has(quiet.err, "Dry run")) << quiet.err;
  auto bad = Create({"--dry-run", "--document-number", "D-9", "--tax-id", "0123", "--document-type", "IdCard",
                     "--file", dir.Path() + "/none.pdf"});
  // A missing --file is a usage error (exit 2) even in a dry run, and nothing is printed on
  // stdout.
  EXPECT_EQ(bad.exitCode, 2) << Show(bad);
  EXPECT_TRUE(
      bad.err.ends_with("error: --file: open " + dir.Path() + "/none.pdf: no such file or directory\n"))
      << bad.err;
  EXPECT_EQ(bad.out, "");
  EXPECT_TRUE(sim().Requests().empty());
}

// The environment's documents.defaultDocumentType is the type when --document-type is not given;
// the flag wins, and with neither the flag stays required.
TEST_F(DocumentsCreate, DocumentTypeFromTheConfiguration) {
  // Only dev gets a default type. This is why the --env test case below still finds the flag
  // required.
  EnableAudit("environments:\n  dev:\n    documents:\n      defaultDocumentType: TinCertificate\n");
  struct Case {
    std::string number;
    Words flags;
    int exit;
    std::string sent;  // DocumentType on the wire; or the start of the error line
  };
  // DT-3 shows that an empty --document-type counts as not given and falls back to the configured
  // TinCertificate. Each case uses its own document number.
  const std::vector<Case> cases = {
      {"DT-1", {}, 0, "TinCertificate"},
      {"DT-2", {"--document-type", "IdCard"}, 0, "IdCard"},
      {"DT-3", {"--document-type", ""}, 0, "TinCertificate"},
      {"DT-4", {"--env", "test"}, 2, "error: required flag(s) \"document-type\" not set\n"},
      {"DT-5", {"--document-type", "idcard"}, 2, "error: --document-type: \"idcard\" is not a document type"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(sim().ClearRequests());
    Words flags = {"--document-number", c.number, "--tax-id", "0123", "--username", kSimAdmin};
    flags.insert(flags.end(), c.flags.begin(), c.flags.end());
    auto r = Create(flags);
    EXPECT_EQ(r.exitCode, c.exit) << c.number << "\n" << Show(r);
    auto reqs = RequestsTo("documents");
    // A failed case must send nothing, and its stderr must contain the expected error prefix. A
    // successful case must carry the type both in the multipart form and in the printed document.
    if (c.exit != 0) {
      EXPECT_TRUE(reqs.empty()) << c.number;
      EXPECT_NE(r.err.find(c.sent), std::string::npos) << c.number << "\n" << r.err;
      continue;
    }
    ASSERT_EQ(reqs.size(), 1u) << c.number;
    EXPECT_EQ(Part(reqs[0].value("body", ""), "DocumentType"), c.sent) << c.number;
    EXPECT_EQ(json::parse(r.out, nullptr, false).value("documentType", ""), c.sent) << r.out;
  }
}

TEST_F(DocumentsCreate, SendsTheFormInUTCWithTheAttachment) {
  TempDir dir;
  // The \x01\x02 bytes check that binary content survives the upload. The upper-case ".PDF" name
  // still has to give application/pdf.
  const std::string pdf = "%PDF-1.4\nbinary \x01\x02 content\n%%EOF\n";
  const std::string path = dir.WriteFile("scan.PDF", pdf);
  struct Case {
    Words group;
    std::string number;
  };
  // The same form is sent under both the full group and the "docs" alias. The numbers differ, so
  // both documents are stored.
  for (const auto& c :
       std::vector<Case>{{{"admin", "documents", "create"}, "BR-1"}, {{"admin", "docs", "create"}, "BR-2"}}) {
    ASSERT_TRUE(sim().ClearRequests());
    auto r =
        Create({"--document-number", c.number, "--tax-id", "0123", "--document-type", "BusinessRegistration",
                "--valid-until", "2027-12-31T23:59:59.5+02:00", "--file", path, "--username", kSimAdmin},
               c.group);
    ASSERT_EQ(r.exitCode, 0) << Show(r);
    auto doc = json::parse(r.out, nullptr, false);
    EXPECT_EQ(doc.value("documentNumber", ""), c.number) << r.out;
    EXPECT_EQ(doc.value("taxId", ""), "0123");
    EXPECT_EQ(doc.value("documentType", ""), "BusinessRegistration");
    EXPECT_EQ(doc.value("validUntil", ""), "2027-12-31T21:59:59Z");
    EXPECT_FALSE(doc.value("verificationDocumentId", "").empty()) << r.out;

    auto reqs = RequestsTo("documents");
    ASSERT_EQ(reqs.size(), 1u);
    const std::string body = reqs[0].value("body", "");
    EXPECT_EQ(Part(body, "DocumentNumber"), c.number);
    EXPECT_EQ(Part(body, "TaxId"), "0123");
    EXPECT_EQ(Part(body, "DocumentType"), "BusinessRegistration");
    EXPECT_EQ(Part(body, "ValidUntil"), "2027-12-31T21:59:59Z");
    EXPECT_TRUE(Has(body,
                    "Content-Disposition: form-data; name=\"File\"; filename=\"scan.PDF\"\r\n"
                    "Content-Type: application/pdf\r\n\r\n"))
        << body;
    // The simulator's recorded bodySize must equal the recorded body's length, so Part reads the
    // whole body and not a truncated one.
    EXPECT_EQ(reqs[0].value("bodySize", 0), static_cast<int>(body.size()));
    EXPECT_TRUE(SimProcess::Header(reqs[0], "Authorization").starts_with("Bearer ")) << reqs[0];
    EXPECT_TRUE(SimProcess::Header(reqs[0], "Content-Type").starts_with("multipart/form-data; boundary="));
  }
  // The simulator keeps both documents. The first one stored the attachment's type and its exact
  // byte count.
  auto docs = sim().Documents();
  ASSERT_EQ(docs.size(), 2u) << docs;
  EXPECT_EQ(docs[0]["file"]["contentType"], "application/pdf") << docs;
  EXPECT_EQ(docs[0]["file"]["size"], pdf.size()) << docs;

  // There is one audit line per command. The alias is recorded under the canonical command name
  // "admin documents create".
  auto lines = AuditLines();
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& l : lines) {
    EXPECT_EQ(l["command"], "admin documents create");
    EXPECT_EQ(l["username"], kSimAdmin);
    EXPECT_EQ(l["method"], "POST");
    EXPECT_EQ(l["url"], kDocumentsPath);
    EXPECT_EQ(l["outcome"], "ok");
    EXPECT_FALSE(l.contains("errorCode")) << l;
  }
}

TEST_F(DocumentsCreate, FailuresInsideTheCallAreAudited) {
  TempDir dir;
  const std::string missing = dir.Path() + "/missing.pdf";
  // The fault answers 404 to exactly one request to the documents endpoint, so the case that
  // expects 404 has to come first.
  ASSERT_TRUE(sim().AddFault({{"endpoint", "documents"}, {"mode", "status"}, {"status", 404}, {"count", 1}}));
  // Consumed by the first request that reaches the endpoint (the 404 case below), so give its case first.
  struct Case {
    Words flags;
    int exit;
    std::string err;
    std::string code;
    size_t sent;
  };
  const Words base = {"--document-number", "D-9",        "--document-type",
                      "TinCertificate",    "--username", kSimAdmin};
  auto plus = [&](Words extra) {
    Words w = base;
    w.insert(w.end(), extra.begin(), extra.end());
    return w;
  };
  // The second case creates D-9, and the third sends the same number again and expects 409
  // CONFLICT. The order of these cases matters.
  const std::vector<Case> cases = {
      {plus({"--tax-id", "T"}), 6, "error: POST " + std::string(kDocumentsPath) + " -> 404: ", "NOT_FOUND",
       1},
      {plus({"--tax-id", "T"}), 0, "", "", 1},
      {plus({"--tax-id", "T"}), 6, "error: POST " + std::string(kDocumentsPath) + " -> 409: ", "CONFLICT", 1},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    ASSERT_TRUE(sim().ClearRequests());
    auto r = Create(c.flags);
    const std::string label = ::testing::PrintToString(c.flags);
    EXPECT_EQ(r.exitCode, c.exit) << label << "\n" << Show(r);
    if (!c.err.empty()) {
      EXPECT_TRUE(Has(r.err, c.err)) << label << "\n" << r.err;
    }
    EXPECT_EQ(RequestsTo("documents").size(), c.sent) << label;
    auto lines = AuditLines();
    // Every command that reached the gateway adds exactly one audit line. Its outcome and
    // errorCode follow the exit status, and errorCode is empty on success.
    ASSERT_EQ(lines.size(), i + 1) << label;
    EXPECT_EQ(lines.back().value("outcome", ""), c.exit == 0 ? "ok" : "error") << label;
    EXPECT_EQ(lines.back().value("errorCode", ""), c.code) << label;
  }
}

// An attachment that is missing, not a regular file (a FIFO must not hang the command) or over
// documents.maxFileSize is a usage error before the token is looked up or anything is sent.
TEST_F(DocumentsCreate, AttachmentsThatCannotBeSentAreRefusedFirst) {
  LoginAdmin();
  TempDir dir;
  const std::string fifo = dir.Path() + "/scan.pdf";
  // Opening a FIFO for reading would block without a writer. The r.timedOut check below shows the
  // command rejects it by type instead of opening it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The file is 2048 bytes, so it exceeds a 1 KiB limit. At the end it is accepted under 2 KiB,
  // which is also 2048 bytes, so the limit includes its own value.
  const std::string big = dir.WriteFile("big.pdf", std::string(2048, 'x'));
  const std::string missing = dir.Path() + "/missing.pdf";
  const struct {
    std::string file;
    std::string config;
    std::string err;
  } cases[] = {
      {missing, "", "error: --file: open " + missing + ": no such file or directory\n"},
      {dir.Path(), "", "error: --file: " + dir.Path() + " is not a regular file but a directory\n"},
      {fifo, "", "error: --file: " + fifo + " is not a regular file but a FIFO\n"},
      {"/dev/zero", "", "error: --file: /dev/zero is not a regular file but a character device\n"},
      {big, "environments:\n  dev:\n    documents:\n      maxFileSize: 1KiB\n",
       "error: --file: " + big +
           " is larger than 1 KiB (2048 bytes)\n"
           "hint:  the limit is the configuration key environments.dev.documents.maxFileSize\n"},
  };
  for (const auto& c : cases) {
    // The first four cases use an empty configuration, so only the size case sets maxFileSize.
    WriteConfig(c.config);
    auto r = Create({"--document-number", "D-1", "--document-type", "TinCertificate", "--username", kSimAdmin,
                     "--tax-id", "T", "--file", c.file});
    EXPECT_EQ(r.exitCode, 2) << Show(r);
    EXPECT_TRUE(r.err.ends_with(c.err)) << r.err;
    EXPECT_FALSE(r.timedOut);
  }
  // None of the five refusals reached the gateway. Only the final call, with the raised limit, may
  // send anything.
  EXPECT_TRUE(RequestsTo("documents").empty());
  WriteConfig("environments:\n  dev:\n    documents:\n      maxFileSize: 2KiB\n");
  auto fits = Create({"--document-number", "D-2", "--document-type", "TinCertificate", "--username",
                      kSimAdmin, "--tax-id", "T", "--file", big});
  EXPECT_EQ(fits.exitCode, 0) << Show(fits);
}

// The viewer signs in successfully, but the gateway refuses the create. Exit 3 comes with the
// privilege hint, and the refusal is audited with FORBIDDEN.
TEST_F(DocumentsCreate, AccountWithoutThePrivilegeGetsTheHint) {
  auto login = Run({"admin", "auth", "login", "--username", testsupport::kSimViewer},
                   {{"TAMRIX_PASSWORD", testsupport::kSimViewerPassword}});
  ASSERT_EQ(login.exitCode, 0) << Show(login);
  auto r = Create({"--document-number", "D", "--tax-id", "T", "--document-type", "IdCard", "--username",
                   testsupport::kSimViewer});
  EXPECT_EQ(r.exitCode, 3) << Show(r);
  EXPECT_TRUE(Has(r.err,
                  "\nhint:  Your account lacks the required privilege. Use a sys-admin account that holds "
                  "ManageVerificationDocuments.\n"))
      << r.err;
  EXPECT_EQ(AuditLines().back().value("errorCode", ""), "FORBIDDEN");
}

}  // namespace
}  // namespace tamrix::e2e
