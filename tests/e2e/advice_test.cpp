// Messages that say what went wrong in the user's terms and advice that works when it is
// followed: the sign-in command that a missing, expired or refused token calls for names the
// user and the environment; a --valid-until that is not a time says what is expected and which
// part is out of range; one in the past is sent with a warning; usage errors of every command
// read alike.
#include "e2e/e2e_util.hpp"
#include "util/timeutil.hpp"

namespace tamrix::e2e {
namespace {

class Advice : public SimCase {
 protected:
  static Words Create(const Words& extra) {
    Words args = {"admin", "documents",       "create", "--document-number", "D-1", "--tax-id",
                  "T-1",   "--document-type", "IdCard"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
  // Standard error from the first "error: " or "WARNING: --valid-until" line on (the base URL
  // warning and the token store's notice come before).
  static std::string Tail(const std::string& err) {
    for (const char* start : {"WARNING: --valid-until", "error: "}) {
      if (auto at = err.find(start); at != std::string::npos) return err.substr(at);
    }
    return err;
  }
};

TEST_F(Advice, EveryMessagePointsAtTheFix) {
  auto ts = util::Time::Now();
  ts.sec -= 60;
  const std::string expiredAt = util::FormatRFC3339(ts.UTC());
  WriteTokens(
      {{{"env", "test"}, {"username", kSimAdmin}, {"accessToken", "at-ci"}, {"expiresAt", expiredAt}},
       {{"env", "dev"}, {"username", kSimAdmin}, {"accessToken", "at-ci"}, {"expiresAt", expiredAt}}});
  const std::string expected = "expected an RFC 3339 time such as 2027-12-31T23:59:59Z";
  const struct {
    const char* name;
    Words args;
    int exit;
    std::string tail;  // standard error from the first line of interest on
  } cases[] = {
      {"a date without a time", Create({"--valid-until", "2027-12-31", "--username", kSimAdmin}), 2,
       "error: invalid --valid-until \"2027-12-31\": " + expected +
           "\nhint:  for the end of that day: --valid-until 2027-12-31T23:59:59Z\n"},
      {"month and day out of range", Create({"--valid-until", "2027-13-45", "--username", kSimAdmin}), 2,
       "error: invalid --valid-until \"2027-13-45\": month 13 and day 45 are out of range; " + expected +
           "\n"},
      {"a time without its zone", Create({"--valid-until", "2027-12-31T23:59:59", "--username", kSimAdmin}),
       2,
       "error: invalid --valid-until \"2027-12-31T23:59:59\": " + expected +
           "\nhint:  for that time in UTC: --valid-until 2027-12-31T23:59:59Z\n"},
      {"expired token in another environment than the configured one",
       {"--env", "test", "admin", "documents", "create", "--document-number", "D-1", "--tax-id", "T-1",
        "--document-type", "IdCard", "--username", kSimAdmin},
       3,
       "error: cached token for " + std::string(kSimAdmin) + "@test is expired (at " + expiredAt +
           "); re-run `tamrix --env test admin auth login --username sysadmin`\n"},
      {"expired token in the configured environment", Create({"--username", kSimAdmin}), 3,
       "error: cached token for " + std::string(kSimAdmin) + "@dev is expired (at " + expiredAt +
           "); re-run `tamrix admin auth login --username sysadmin`\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Run(c.args);
    EXPECT_EQ(r.exitCode, c.exit) << Show(r);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(Tail(r.err), c.tail);
  }
  EXPECT_TRUE(sim().Requests().empty());

  // Followed, the advice works: the sign-in it names, word for word, then the command again.
  auto r = Run(cases[3].args);
  const auto open = r.err.find("re-run `tamrix ");
  ASSERT_NE(open, std::string::npos) << r.err;
  const auto begin = open + std::string("re-run `tamrix ").size();
  const Words advised = util::Split(r.err.substr(begin, r.err.find('`', begin) - begin), ' ');
  auto login = Run(advised, {{"TAMRIX_PASSWORD", kSimAdminPassword}});
  ASSERT_EQ(login.exitCode, 0) << Show(login);
  auto created = Run(cases[3].args);
  EXPECT_EQ(created.exitCode, 0) << Show(created);
}

// The gateway no longer takes the cached token: the hint signs in again as that user, and doing so
// makes the command work.
TEST_F(Advice, ARefusedTokenNamesTheUserToSignInAs) {
  LoginAdmin();
  ASSERT_TRUE(sim().AddFault({{"endpoint", "documents"}, {"mode", "status"}, {"status", 401}, {"count", 1}}));
  const Words args = Create({"--username", kSimAdmin});
  auto refused = Run(args);
  EXPECT_EQ(refused.exitCode, 3) << Show(refused);
  const std::string hint =
      "hint:  Re-run `tamrix admin auth login --username " + std::string(kSimAdmin) + "`.\n";
  EXPECT_TRUE(refused.err.ends_with(hint)) << refused.err;
  auto again = Run(args);
  EXPECT_EQ(again.exitCode, 0) << Show(again);
}

// Sign-in advice reaches what the command reached: the --config file it ran with, and a user name
// that a shell would split quoted. Followed word for word by a shell, it signs that user in.
TEST_F(Advice, SignInAdviceKeepsTheConfigFileAndQuotesTheUserName) {
  TempDir dir;
  const std::string config = dir.WriteFile("alt config.yaml", "activeEnvironment: dev\n");
  auto r = Run({"--config", config, "admin", "documents", "create", "--document-number", "D-1", "--tax-id",
                "T-1", "--document-type", "IdCard", "--username", "ops admin"});
  EXPECT_EQ(r.exitCode, 3) << Show(r);
  const std::string advised = "tamrix --config '" + config + "' admin auth login --username 'ops admin'";
  EXPECT_TRUE(Has(r.err, "error: no cached token for ops admin@dev; run `" + advised + "` first\n")) << r.err;
  EXPECT_TRUE(sim().Requests().empty());
}

// An expiry in the past is the gateway's to judge: sent as given, with a warning first.
TEST_F(Advice, APastValidUntilIsSentWithAWarning) {
  LoginAdmin();
  const struct {
    const char* given;
    std::string sent;
    std::string warning;
  } cases[] = {
      {"2020-01-01T00:00:00Z", "2020-01-01T00:00:00Z",
       "WARNING: --valid-until 2020-01-01T00:00:00Z is in the past; the document is created already "
       "expired.\n"},
      {"2099-12-31T23:59:59+01:00", "2099-12-31T22:59:59Z", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    ASSERT_TRUE(sim().ClearRequests());
    auto r =
        Run({"admin", "documents", "create", "--document-number", "PAST-" + std::to_string(++n), "--tax-id",
             "T-1", "--document-type", "IdCard", "--username", kSimAdmin, "--valid-until", c.given});
    EXPECT_EQ(r.exitCode, 0) << Show(r);
    EXPECT_EQ(Has(r.err, "WARNING: --valid-until"), !c.warning.empty()) << r.err;
    if (!c.warning.empty()) {
      EXPECT_TRUE(Has(r.err, c.warning)) << r.err;
    }
    auto reqs = RequestsTo("documents");
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_TRUE(Has(reqs[0].value("body", ""), "\r\n\r\n" + c.sent + "\r\n")) << reqs[0].value("body", "");
  }
}

}  // namespace
}  // namespace tamrix::e2e
