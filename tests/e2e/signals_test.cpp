// SIGINT and SIGTERM while an operation waits on a slow gateway: every operation command ends
// with exit 130 long before the gateway would answer, says what the gateway may have done with the
// request it got, sends nothing more after the signal (no retry), and records the cancelled call
// in the audit log.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "e2e/e2e_util.hpp"

namespace tamrix::e2e {
namespace {

class Signals : public SimCase {
 protected:
  void SetUp() override {
    SimCase::SetUp();
    EnableAudit();
    LoginAdmin();
    auto doc = Run({"admin", "documents", "create", "--document-number", "DOC-S", "--tax-id", "T",
                    "--document-type", "IdCard", "--username", kSimAdmin});
    ASSERT_EQ(doc.exitCode, 0) << Show(doc);
    partnerFile = files.WriteFile(
        "p.yaml",
        "companyname: C\nemail: e@x.example\ntaxid: T\ncountrycode: BA\njurisdiction: BA\nusername: u\n"
        "useremail: u@x.example\nname: N\nsurname: S\nphonenumber: '1'\naddress: A\nwebsiteurl: "
        "https://x.example\n"
        "documentnumber: DOC-S\npassword: Partner-pw1\n");
  }
  TempDir files;
  std::string partnerFile;
};

TEST_F(Signals, InterruptDuringASlowCallEndsTheCommandAndSendsNothingMore) {
  struct Case {
    std::string endpoint;
    Words args;
    std::string auditCommand;
    std::string auditCode;  // login leaves the code empty for a failure that is not an error record
    std::string mayHaveHappened;
  };
  const std::vector<Case> cases = {
      {"login",
       {"admin", "auth", "login", "--username", kSimAdmin, "--password-stdin"},
       "admin auth login",
       "",
       "no token was stored; signing in again is safe"},
      {"documents",
       {"admin", "documents", "create", "--document-number", "DOC-2", "--tax-id", "T", "--document-type",
        "IdCard", "--username", kSimAdmin},
       "admin documents create",
       "UNCLASSIFIED",
       "the document may have been created; check before running the command again"},
      {"signup",
       {"partner", "register", "--from-file", partnerFile},
       "partner register",
       "UNCLASSIFIED",
       "the partner may have been registered; check before running the command again"},
      {"verify",
       {"partner", "verify-email", "--token", "tok"},
       "partner verify-email",
       "UNCLASSIFIED",
       "the e-mail address may have been verified, which uses the token up: if running the command again "
       "says "
       "the token is invalid or expired, it was"},
  };
  for (int signal : {SIGINT, SIGTERM}) {
    for (const auto& c : cases) {
      const std::string label = c.endpoint + " / signal " + std::to_string(signal);
      SCOPED_TRACE(label);
      ASSERT_TRUE(sim().ClearRequests());
      ASSERT_TRUE(sim().ClearFaults());
      ::unlink(AuditPath().c_str());
      // Every request to the endpoint is held for 30 s; a client that retried would show up at once.
      ASSERT_TRUE(
          sim().AddFault({{"endpoint", c.endpoint}, {"mode", "delay"}, {"delayMs", 30000}, {"count", -1}}));

      RunOptions opts{.env = BaseEnv(), .stdinData = std::string(kSimAdminPassword) + "\n"};
      opts.timeout = std::chrono::seconds(25);  // a hang guard, well below the gateway's delay
      opts.signalWhen = [&](const std::string&, const std::string&) {
        return !RequestsTo(c.endpoint).empty();
      };
      opts.signalNumber = signal;
      auto r = testsupport::RunTamrix(c.args, opts);
      EXPECT_FALSE(r.timedOut) << label;
      EXPECT_EQ(r.signal, 0) << label << ": killed by signal " << r.signal;
      EXPECT_EQ(r.exitCode, 130) << label << "\n" << Show(r);
      EXPECT_TRUE(
          r.err.ends_with("error: interrupted before the gateway answered: " + c.mayHaveHappened + "\n"))
          << label << "\n"
          << r.err;
      EXPECT_FALSE(Has(r.err, "context canceled")) << label;
      EXPECT_EQ(r.out, "") << label;

      // Give a stray retry time to arrive; none may.
      std::this_thread::sleep_for(std::chrono::milliseconds(600));
      EXPECT_EQ(RequestsTo(c.endpoint).size(), 1u) << label;
      EXPECT_EQ(sim().Requests().size(), 1u) << label;

      auto lines = AuditLines();
      ASSERT_EQ(lines.size(), 1u) << label;
      EXPECT_EQ(lines[0].value("command", ""), c.auditCommand) << label;
      EXPECT_EQ(lines[0].value("outcome", ""), "error") << label;
      EXPECT_EQ(lines[0].value("errorCode", ""), c.auditCode) << label;
    }
  }
  // A cancelled login caches nothing new: the entry from SetUp is the only one.
  auto file = json::parse(ReadOr(TokensPath()).value_or("{}"), nullptr, false);
  EXPECT_EQ(file["entries"].size(), 1u) << file;
}

}  // namespace
}  // namespace tamrix::e2e
