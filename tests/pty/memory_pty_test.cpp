// A password typed at the prompt does not outlive the command: tamrix runs under gdb on a real
// terminal, the password is typed, and the core file gdb writes at the final exit_group must not
// hold it. Skipped in sanitizer builds and where gdb or ptrace is not available.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/pty.hpp"
#include "support/sanitized.hpp"
#include "support/sim.hpp"
#include "util/fs.hpp"

namespace tamrix {
namespace {

using namespace std::chrono_literals;
using testsupport::PtyProcess;
using testsupport::SimProcess;

using testsupport::kSanitized;

TEST(SecretsInMemoryOnTerminal, APasswordTypedAtThePromptIsGoneWhenTheCommandEnds) {
  if (kSanitized) GTEST_SKIP() << "sanitizer build";
  if (!util::ReadFile("/usr/bin/gdb")) GTEST_SKIP() << "gdb is not installed";
  auto sim = SimProcess::Start({.https = true});
  ASSERT_TRUE(sim) << sim.error().text();
  testsupport::TempHome home;
  testsupport::TempDir scratch;
  const std::string core = scratch.Path() + "/core";

  PtyProcess::Options opts;
  for (const auto& [name, value] : home.Env()) opts.env.push_back(value ? name + "=" + *value : name);
  opts.env.push_back("NO_COLOR=1");
  opts.env.push_back("TAMRIX_BASE_URL=" + sim->BaseURL());
  opts.env.push_back("SSL_CERT_FILE=" + sim->CAFile());
  auto p = PtyProcess::Spawn({"/usr/bin/gdb", "-q", "-batch", "-nx", "-ex", "catch syscall exit_group", "-ex",
                              "run admin auth login --username " + std::string(testsupport::kSimAdmin), "-ex",
                              "gcore " + core, "-ex", "kill", TAMRIX_BIN},
                             opts);
  ASSERT_TRUE(p) << p.error().text();
  if (!p->WaitFor("Password for sysadmin@dev: ", 60s)) {
    if (p->output().find("ptrace") != std::string::npos) GTEST_SKIP() << "ptrace is not allowed here";
    FAIL() << "no prompt\n" << p->output();
  }
  p->Write(std::string(testsupport::kSimAdminPassword) + "\r");
  ASSERT_TRUE(p->Wait(120s).has_value()) << p->output();
  size_t logins = 0;
  for (const auto& r : sim->Requests()) logins += r.value("endpoint", "") == "login" ? 1 : 0;
  EXPECT_EQ(logins, 1u) << "the sign-in did not reach the gateway\n" << p->output();

  auto bytes = util::ReadFile(core);
  ASSERT_TRUE(bytes) << "no core file\n" << p->output();
  EXPECT_EQ(bytes->find(testsupport::kSimAdminPassword), std::string::npos)
      << "the password is still in the process's memory";
}

}  // namespace
}  // namespace tamrix
