// admin onboard on a terminal: the progress line, and Ctrl+C once (no new rows; the requests in
// flight end and are recorded) and twice (what is in flight is cancelled and recorded unknown).
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/onboard_util.hpp"
#include "support/process.hpp"
#include "support/pty.hpp"
#include "support/sim.hpp"
#include "util/fs.hpp"
#include "util/strings.hpp"

namespace tamrix {
namespace {

using testsupport::PtyProcess;
using testsupport::SimProcess;

class OnboardOnTerminal : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = SimProcess::Start({.https = true});
    ASSERT_TRUE(started) << started.error().text();
    sim_.emplace(std::move(*started));
    testsupport::RunOptions opts;
    opts.env = Env();
    opts.env["TAMRIX_PASSWORD"] = testsupport::kSimAdminPassword;
    auto login = testsupport::RunTamrix(
        {"--no-prompt", "admin", "auth", "login", "--username", testsupport::kSimAdmin}, opts);
    ASSERT_EQ(login.exitCode, 0) << login.err;
    manifest_ = files_.WriteFile("m.csv", e2e::OnboardCSV(1, 20));
  }

  testsupport::EnvOverrides Env() const {
    auto env = home_.Env();
    env["TAMRIX_BASE_URL"] = sim_->BaseURL();
    env["SSL_CERT_FILE"] = sim_->CAFile();
    return env;
  }

  errs::Result<PtyProcess> Spawn() {
    PtyProcess::Options opts;
    for (const auto& [name, value] : Env()) opts.env.push_back(value ? name + "=" + *value : name);
    opts.env.push_back("TERM=xterm-256color");
    opts.env.push_back("NO_COLOR=1");
    return PtyProcess::Spawn({TAMRIX_BIN, "--no-prompt", "admin", "onboard", manifest_, "--username",
                              testsupport::kSimAdmin, "--parallel", "2"},
                             opts);
  }

  // The last state of each step in the journal, and whether any step ended "sending".
  std::vector<std::string> States() const {
    std::vector<std::string> out;
    for (const auto& line : util::Split(util::ReadFile(manifest_ + ".journal").value_or(""), '\n')) {
      if (line.empty()) continue;
      const auto rec = nlohmann::json::parse(line, nullptr, false);  // a line being written is skipped
      if (rec.is_object()) out.push_back(rec.value("state", ""));
    }
    return out;
  }

  std::optional<SimProcess> sim_;
  testsupport::TempHome home_;
  testsupport::TempDir files_;
  std::string manifest_;
};

TEST_F(OnboardOnTerminal, CtrlCOnceLetsTheRowsInFlightFinish) {
  ASSERT_TRUE(sim_->AddFault({{"endpoint", "any"}, {"mode", "delay"}, {"delayMs", 150}, {"count", -1}}));
  auto p = Spawn();
  ASSERT_TRUE(p) << p.error().text();
  ASSERT_TRUE(p->WaitFor("/20")) << p->output();  // the progress line
  // The progress line shows before the first row starts: wait until a request reached the gateway
  // (a step begun but not yet sent when the stop comes is not sent at all).
  const auto sent = [this] {
    const auto reqs = sim_->Requests();
    return std::ranges::any_of(reqs, [](const auto& r) { return r.value("endpoint", "") != "login"; });
  };
  for (int i = 0; i < 200 && !sent(); ++i) p->ReadFor(std::chrono::milliseconds(10));
  ASSERT_TRUE(sent()) << p->output();
  p->Write("\x03");
  // Said at once, on a line of its own (the progress line cleared first).
  EXPECT_TRUE(p->WaitFor("\x1b[2Kstopping: no new row starts; ")) << p->output();
  EXPECT_TRUE(p->WaitFor("finishing (press Ctrl+C again to cancel")) << p->output();
  auto code = p->Wait();
  ASSERT_TRUE(code.has_value()) << p->output();
  EXPECT_EQ(*code, 130) << p->output();
  EXPECT_TRUE(p->output().find("not-started") != std::string::npos) << p->output();
  // Every step that was begun has its outcome recorded: done when its request was on the wire,
  // failed (sent by a rerun) when the stop came before it went out; nothing is left unknown.
  auto states = States();
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(std::count(states.begin(), states.end(), "unknown"), 0);
  EXPECT_EQ(
      std::count(states.begin(), states.end(), "sending"),
      std::count(states.begin(), states.end(), "done") + std::count(states.begin(), states.end(), "failed"));
  EXPECT_GT(std::count(states.begin(), states.end(), "done"), 0);
  EXPECT_LT(sim_->Outbox().size(), 20u);
}

TEST_F(OnboardOnTerminal, CtrlCTwiceCancelsWhatIsInFlight) {
  ASSERT_TRUE(
      sim_->AddFault({{"endpoint", "documents"}, {"mode", "delay"}, {"delayMs", 5000}, {"count", -1}}));
  auto p = Spawn();
  ASSERT_TRUE(p) << p.error().text();
  // Both workers have their first request out (its journal line is written just before).
  for (int i = 0; i < 200 && States().size() < 2; ++i) p->ReadFor(std::chrono::milliseconds(20));
  ASSERT_EQ(States().size(), 2u) << p->output();
  p->ReadFor(std::chrono::milliseconds(200));
  p->Write("\x03");
  p->ReadFor(std::chrono::milliseconds(100));
  p->Write("\x03");
  auto code = p->Wait(std::chrono::seconds(4));
  ASSERT_TRUE(code.has_value()) << "the second Ctrl+C did not cancel the requests in flight\n" << p->output();
  EXPECT_EQ(*code, 130) << p->output();
  auto states = States();
  EXPECT_EQ(std::count(states.begin(), states.end(), "unknown"), 2) << p->output();
  EXPECT_TRUE(p->output().find("unknown") != std::string::npos) << p->output();
}

}  // namespace
}  // namespace tamrix
