// Passwords do not outlive the command: the real binary runs under gdb, which stops it at its
// final exit_group and writes a core file of everything it still holds; the password given on
// standard input or in TAMRIX_PASSWORD must not be in it. Skipped in sanitizer builds (their
// shadow memory makes a core file useless) and where gdb or ptrace is not available.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/e2e_util.hpp"
#include "support/sanitized.hpp"

namespace tamrix::e2e {
namespace {

using testsupport::kSanitized;

class SecretsInMemory : public SimCase {
 protected:
  // Runs tamrix with `args` under gdb, standard input from `stdinFile`; returns the core file's
  // bytes at the moment the process ends (empty after a recorded skip or failure).
  std::string CoreAtExit(const Words& args, const std::string& stdinFile, const EnvOverrides& extra) {
    const std::string core = scratch.Path() + "/core";
    // gdb hands the run line to a shell: arguments in single quotes, then the redirection.
    std::string run = "run";
    for (const auto& a : args) run += " '" + a + "'";
    run += " < '" + stdinFile + "'";
    const std::vector<std::string> argv = {"gdb",     "-q",
                                           "-batch",  "-nx",
                                           "-ex",     "set startup-with-shell on",
                                           "-ex",     "catch syscall exit_group",
                                           "-ex",     run,
                                           "-ex",     "gcore " + core,
                                           "-ex",     "kill",
                                           TAMRIX_BIN};
    RunOptions opts{.env = BaseEnv(), .timeout = std::chrono::seconds(180)};
    for (const auto& [k, v] : extra) opts.env[k] = v;
    auto r = testsupport::Run(argv, opts);
    if (!r.startError.empty()) {
      skipWhy = "gdb is not installed";
      return "";
    }
    if (Has(r.out + r.err, "ptrace")) {
      skipWhy = "ptrace is not allowed here";
      return "";
    }
    auto bytes = ReadOr(core);
    EXPECT_TRUE(bytes.has_value()) << "no core file\n" << Show(r);
    gdbOutput = r.out + r.err;
    return bytes.value_or("");
  }

  TempDir scratch;
  std::string skipWhy;
  std::string gdbOutput;  // for failure messages
};

TEST_F(SecretsInMemory, PasswordsAreGoneWhenTheCommandEnds) {
  if (kSanitized) GTEST_SKIP() << "sanitizer build";
  const std::string partnerFile = scratch.WriteFile(
      "p.yaml",
      "companyname: Mem d.o.o.\nemail: mem@x.example\ntaxid: T-MEM\ncountrycode: BA\njurisdiction: BA\n"
      "username: memuser\nuseremail: memuser@x.example\nname: N\nsurname: S\nphonenumber: '1'\naddress: A\n"
      "websiteurl: https://x.example\ndocumentnumber: DOC-MEM\n");
  const std::string empty = scratch.WriteFile("empty", "");
  const std::string partnerPassword = "Partner-Canary-51d9e";
  const std::string adminLine = scratch.WriteFile("admin-pw", std::string(kSimAdminPassword) + "\n");
  const std::string partnerLine = scratch.WriteFile("partner-pw", partnerPassword + "\n");

  struct Case {
    const char* name;
    Words args;
    std::string stdinFile;
    EnvOverrides env;
    std::string password;
    std::string endpoint;  // the call that carries the password
  };
  const std::vector<Case> cases = {
      {"login, password on stdin",
       {"admin", "auth", "login", "--username", kSimAdmin, "--password-stdin"},
       adminLine,
       {},
       kSimAdminPassword,
       "login"},
      {"login, password in TAMRIX_PASSWORD",
       {"--no-prompt", "admin", "auth", "login", "--username", kSimAdmin},
       empty,
       {{"TAMRIX_PASSWORD", kSimAdminPassword}},
       kSimAdminPassword,
       "login"},
      {"partner register, password on stdin",
       {"partner", "register", "--from-file", partnerFile, "--password-stdin"},
       partnerLine,
       {},
       partnerPassword,
       "signup"},
      {"partner register, password in TAMRIX_PASSWORD",
       {"--no-prompt", "partner", "register", "--from-file", partnerFile},
       empty,
       {{"TAMRIX_PASSWORD", partnerPassword}},
       partnerPassword,
       "signup"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(sim().Reset());
    const std::string core = CoreAtExit(c.args, c.stdinFile, c.env);
    if (!skipWhy.empty()) GTEST_SKIP() << skipWhy;
    ASSERT_FALSE(core.empty());
    EXPECT_EQ(RequestsTo(c.endpoint).size(), 1u) << "the command did not reach the gateway\n" << gdbOutput;
    const size_t at = core.find(c.password);
    EXPECT_EQ(at, std::string::npos) << "the password is still in the process's memory: "
                                     << testing::PrintToString(core.substr(at < 200 ? 0 : at - 200, 300));
  }
}

}  // namespace
}  // namespace tamrix::e2e
