// partner register of the real binary on a terminal: fields that are missing are reported before
// the password prompt could appear, so a user is never asked for a password that cannot be used.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/pty.hpp"

namespace tamrix {
namespace {

using testsupport::PtyProcess;

TEST(PartnerRegisterOnTerminal, MissingFieldsComeBeforeThePrompt) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"nothing given", {"partner", "register"}, "error: required partner fields missing: --company-name / "},
      {"some fields given",
       {"partner", "register", "--company-name", "Acme", "--email", "a@acme.example", "--jurisdiction", "ba"},
       "error: required partner fields missing: --tax-id / taxid, "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempHome home;
    PtyProcess::Options opts;
    for (const auto& [name, value] : home.Env()) opts.env.push_back(value ? name + "=" + *value : name);
    opts.env.push_back("NO_COLOR=1");
    std::vector<std::string> argv = c.args;
    argv.insert(argv.begin(), TAMRIX_BIN);
    auto p = PtyProcess::Spawn(argv, opts);
    ASSERT_TRUE(p) << p.error().text();
    // Before the fix this waited at the prompt; the guard of Wait turns a hang into a failure.
    auto code = p->Wait();
    ASSERT_TRUE(code) << p->output();
    EXPECT_EQ(*code, 2) << p->output();
    EXPECT_NE(p->output().find(c.error), std::string::npos) << p->output();
    EXPECT_EQ(p->output().find("Password for new partner admin user"), std::string::npos) << p->output();
    EXPECT_EQ(p->output().find("WARNING: Jurisdiction"), std::string::npos) << p->output();
  }
}

}  // namespace
}  // namespace tamrix
