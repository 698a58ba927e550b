// The global flags that change how a command runs: --timeout bounds each request, --quiet holds
// back what is only informational, --no-color takes the colours off. Through the real binary.
#include "e2e/e2e_util.hpp"

namespace tamrix::e2e {
namespace {

class GlobalFlags : public SimCase {
 protected:
  RunResult Login(const Words& flags) const {
    Words args = flags;
    args.insert(args.end(), {"--no-prompt", "admin", "auth", "login", "--username", kSimAdmin});
    return Run(args, {{"TAMRIX_PASSWORD", kSimAdminPassword}});
  }
};

TEST_F(GlobalFlags, TimeoutMustBeAPositiveDuration) {
  struct Case {
    const char* value;
    std::string err;
  };
  const Case cases[] = {
      {"banana", "error: invalid --timeout \"banana\": "},
      {"0s", "error: invalid --timeout \"0s\": the timeout must be longer than zero\n"},
      {"-1s", "error: invalid --timeout \"-1s\": the timeout must be longer than zero\n"},
      {"30", "error: invalid --timeout \"30\": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto r = Login({"--timeout", c.value});
    EXPECT_EQ(r.exitCode, 2) << Show(r);
    const auto at = r.err.find("error: ");
    ASSERT_NE(at, std::string::npos) << r.err;
    EXPECT_TRUE(r.err.substr(at).starts_with(c.err)) << r.err;
    EXPECT_NE(r.err.find("hint:  give a duration such as 30s"), std::string::npos) << r.err;
  }
  EXPECT_TRUE(sim().Requests().empty()) << "nothing is sent with a bad timeout";
}

// The flag is the per-request limit: a stalled gateway is given up after it, not after the
// configured 30 s. No retries, so one attempt shows the limit alone.
TEST_F(GlobalFlags, TimeoutOverridesTheConfiguredOne) {
  ASSERT_TRUE(sim().AddFault({{"endpoint", "login"}, {"mode", "delay"}, {"delayMs", 20000}, {"count", -1}}));
  const auto started = std::chrono::steady_clock::now();
  auto r = Login({"--timeout", "1s", "--retries", "0"});
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(r.exitCode, 4) << Show(r);
  EXPECT_NE(r.err.find("error: "), std::string::npos) << r.err;
  std::printf("[ figure ] login against a 20 s stall with --timeout 1s ended after %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  EXPECT_EQ(sim().Requests().size(), 1u);
}

// --quiet holds back notes and informational lines, never results, errors or warnings.
TEST_F(GlobalFlags, QuietKeepsResultsErrorsAndWarnings) {
  ASSERT_EQ(Login({}).exitCode, 0);

  auto logout = Run({"-q", "admin", "auth", "logout", "--username", kSimAdmin});
  EXPECT_EQ(logout.exitCode, 0) << Show(logout);
  EXPECT_EQ(logout.out, "Logged out sysadmin@dev (local cache cleared).\n");
  EXPECT_EQ(logout.err.find("Note:"), std::string::npos) << logout.err;
  EXPECT_EQ(logout.err, BaseURLWarning()) << "the base-URL warning stays";

  auto loud = Run({"admin", "auth", "logout", "--username", kSimAdmin});
  EXPECT_EQ(loud.out, "No cached token for sysadmin@dev; nothing to clear.\n");

  auto init = Run({"--quiet", "config", "init"});
  EXPECT_EQ(init.exitCode, 0) << Show(init);
  EXPECT_EQ(init.out, "") << "the starter-file line is informational";
  EXPECT_TRUE(ReadOr(ConfigPath())) << "the file is still written";

  auto failed = Run({"-q", "admin", "documents", "create", "--username", "nobody", "--document-number", "D",
                     "--tax-id", "T", "--document-type", "IdCard"});
  EXPECT_EQ(failed.exitCode, 3) << Show(failed);
  EXPECT_NE(failed.err.find("error: no cached token for nobody@dev"), std::string::npos) << failed.err;

  auto login = Login({"--quiet", "--output", "json"});
  EXPECT_EQ(login.exitCode, 0) << Show(login);
  EXPECT_NE(login.out.find("\"username\": \"sysadmin\""), std::string::npos) << "the result is printed";
}

}  // namespace
}  // namespace tamrix::e2e
