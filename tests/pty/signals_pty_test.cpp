// SIGINT, SIGTERM and SIGHUP reaching the real tamrix binary on a terminal while it blocks: in the password
// prompt, in a transfer under the spinner, and in the wait between two retries. Each time the
// process ends with exit code 130, the gateway sees no further request, and the terminal modes
// are the ones the program found. How long the process took to end after the signal is printed
// as a figure; the tests only guard against hangs.
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "support/process.hpp"
#include "support/pty.hpp"
#include "support/sim.hpp"

namespace tamrix {
namespace {

using namespace std::chrono_literals;
using testsupport::PtyProcess;
using testsupport::SimProcess;

size_t RequestsTo(SimProcess& sim, const std::string& endpoint) {
  size_t n = 0;
  for (const auto& r : sim.Requests()) n += r.value("endpoint", "") == endpoint ? 1 : 0;
  return n;
}

// The modes of a terminal nobody has touched: what every run must leave behind.
termios FreshModes() {
  auto pair = testsupport::PtyPair::Open();
  return pair ? pair->Modes() : termios{};
}

struct Blocking {
  const char* name;
  std::vector<std::string> args;
  nlohmann::json fault;    // on `endpoint`; null for none
  std::string endpoint;    // the endpoint the command calls
  std::string screenText;  // shown once the process blocks where the case wants it
  size_t requestsBefore;   // requests the gateway has seen by then (and must still see at the end)
  std::string error;       // the error line the command ends with
};

TEST(SignalsOnTerminal, EveryBlockingPointEndsWith130AndSendsNothingMore) {
  auto started = SimProcess::Start({.https = true});
  ASSERT_TRUE(started) << started.error().text();
  SimProcess& sim = *started;

  const std::vector<Blocking> cases = {
      {"password prompt",
       {"admin", "auth", "login", "--username", testsupport::kSimAdmin},
       nullptr,
       "login",
       "Password for sysadmin@dev: ",
       0,
       "error: interrupted\r\n"},
      // Every answer is held back for 30 s: the command is in its transfer, the spinner turning.
      {"transfer under the spinner",
       {"partner", "verify-email", "--token", "tok"},
       {{"mode", "delay"}, {"delayMs", 30000}, {"count", -1}},
       "verify",
       "Verifying partner email...",
       1,
       "error: interrupted before the gateway answered: the e-mail address may have been verified, which "
       "uses the token up: if running the command again says the token is invalid or expired, it was\r\n"},
      // Every answer is a 503: after the fourth the client waits about 0.8 s before the fifth.
      {"wait between retries",
       {"--retries", "8", "partner", "verify-email", "--token", "tok"},
       {{"mode", "status"}, {"status", 503}, {"count", -1}},
       "verify",
       "Verifying partner email...",
       4,
       "error: interrupted\r\n"},
  };

  // SIGHUP (the terminal closed) ends the program as SIGTERM does.
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", signal " + std::to_string(signal));
      ASSERT_TRUE(sim.Reset());
      if (!c.fault.is_null()) {
        nlohmann::json fault = c.fault;
        fault["endpoint"] = c.endpoint;
        ASSERT_TRUE(sim.AddFault(fault));
      }
      testsupport::TempHome home;
      PtyProcess::Options opts;
      for (const auto& [name, value] : home.Env()) opts.env.push_back(value ? name + "=" + *value : name);
      opts.env.push_back("TERM=xterm-256color");
      opts.env.push_back("NO_COLOR=1");
      opts.env.push_back("TAMRIX_BASE_URL=" + sim.BaseURL());
      opts.env.push_back("SSL_CERT_FILE=" + sim.CAFile());
      std::vector<std::string> argv = c.args;
      argv.insert(argv.begin(), TAMRIX_BIN);
      auto p = PtyProcess::Spawn(argv, opts);
      ASSERT_TRUE(p) << p.error().text();

      ASSERT_TRUE(p->WaitFor(c.screenText)) << p->output();
      for (auto deadline = std::chrono::steady_clock::now() + 20s;
           RequestsTo(sim, c.endpoint) < c.requestsBefore;) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the gateway never saw the requests";
        std::this_thread::sleep_for(10ms);
      }
      std::this_thread::sleep_for(100ms);  // let the last answer arrive: the retry case is then in its wait

      const auto sent = std::chrono::steady_clock::now();
      p->Signal(signal);
      const auto code = p->Wait();
      const auto took =
          std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - sent);
      ASSERT_TRUE(code.has_value()) << "no exit after the signal\n" << p->output();
      EXPECT_EQ(*code, 130) << p->output();
      EXPECT_TRUE(p->output().ends_with(c.error)) << testing::PrintToString(p->output());
      EXPECT_TRUE(testsupport::SameModes(p->Modes(), FreshModes())) << "terminal modes changed";
      std::printf("[ figure   ] %-27s signal %2d: exit after %5.1f ms\n", c.name, signal,
                  took.count() / 1000.0);

      // A stray retry would arrive within the next backoff; none may.
      std::this_thread::sleep_for(1s);
      EXPECT_EQ(RequestsTo(sim, c.endpoint), c.requestsBefore);
    }
  }
}

// The state letter of a process from /proc ('T' when stopped), or 0 when it is gone.
char ProcessState(pid_t pid) {
  FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (f == nullptr) return 0;
  char buf[512] = {0};
  const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  const std::string stat(buf, n);
  const auto paren = stat.rfind(')');
  return paren == std::string::npos || paren + 2 >= stat.size() ? 0 : stat[paren + 2];
}

// How long a step of a test below may take before it counts as a hang. The steps wait for what
// they need (a state, a text, a mode) however long a loaded machine takes, up to this bound.
constexpr auto kHang = 120s;

// Reads the screen until `done` holds (true), the child is gone, or kHang passes (false).
bool WaitUntil(PtyProcess& p, const std::function<bool()>& done) {
  for (auto deadline = std::chrono::steady_clock::now() + kHang; !done();) {
    const char state = ProcessState(p.pid());
    if (state == 0 || state == 'Z' || std::chrono::steady_clock::now() >= deadline) return done();
    p.ReadFor(10ms);
  }
  return true;
}

// Waits until the child's terminal modes satisfy `ok` (the program sets them from another thread
// than the one the test watches).
bool WaitForModes(PtyProcess& p, const std::function<bool(const termios&)>& ok) {
  return WaitUntil(p, [&] { return ok(p.Modes()); });
}

class OtherSignalsOnTerminal : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = SimProcess::Start({.https = true});
    ASSERT_TRUE(started) << started.error().text();
    sim_.emplace(std::move(*started));
  }

  errs::Result<PtyProcess> Spawn(const std::vector<std::string>& args) {
    PtyProcess::Options opts;
    for (const auto& [name, value] : home_.Env()) opts.env.push_back(value ? name + "=" + *value : name);
    opts.env.push_back("TERM=xterm-256color");
    opts.env.push_back("NO_COLOR=1");
    opts.env.push_back("TAMRIX_BASE_URL=" + sim_->BaseURL());
    opts.env.push_back("SSL_CERT_FILE=" + sim_->CAFile());
    std::vector<std::string> argv = args;
    argv.insert(argv.begin(), TAMRIX_BIN);
    return PtyProcess::Spawn(argv, opts);
  }

  std::optional<SimProcess> sim_;
  testsupport::TempHome home_;
};

// SIGQUIT ends the program at once, but only after the terminal is as it found it: at the
// no-echo prompt and under the spinner's raw key mode.
TEST_F(OtherSignalsOnTerminal, QuitRestoresTheTerminalBeforeTheEnd) {
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string screenText;
  } cases[] = {
      {"password prompt",
       {"admin", "auth", "login", "--username", testsupport::kSimAdmin},
       "Password for sysadmin@dev: "},
      {"spinner", {"partner", "verify-email", "--token-stdin"}, "Verifying partner email..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(sim_->AddFault({{"endpoint", "verify"}, {"mode", "delay"}, {"delayMs", 30000}}));
    auto p = Spawn(c.args);
    ASSERT_TRUE(p) << p.error().text();
    if (std::string(c.name) == "spinner") p->Write("tok\r");
    ASSERT_TRUE(p->WaitFor(c.screenText)) << p->output();
    // The text is shown just before the modes change: wait for them, or the signal would come
    // before there is anything to restore.
    const termios fresh = FreshModes();
    ASSERT_TRUE(WaitForModes(*p, [&](const termios& t) { return !testsupport::SameModes(t, fresh); }))
        << "the command changed no mode";
    p->Signal(SIGQUIT);
    const auto code = p->Wait();
    ASSERT_TRUE(code.has_value()) << p->output();
    EXPECT_EQ(*code, 128 + SIGQUIT) << p->output();
    EXPECT_TRUE(testsupport::SameModes(p->Modes(), FreshModes())) << "terminal modes changed";
    ASSERT_TRUE(sim_->Reset());
  }
}

// Ctrl+C under the spinner is the user's interrupt: the call in flight ends at once, as with
// SIGINT, instead of the display stopping while the operation goes on to completion.
TEST_F(OtherSignalsOnTerminal, CtrlCUnderTheSpinnerCancelsTheCall) {
  ASSERT_TRUE(sim_->AddFault({{"endpoint", "verify"}, {"mode", "delay"}, {"delayMs", 30000}}));
  auto p = Spawn({"partner", "verify-email", "--token-stdin"});
  ASSERT_TRUE(p) << p.error().text();
  p->Write("tok\r");
  ASSERT_TRUE(p->WaitFor("Verifying partner email...")) << p->output();
  for (auto deadline = std::chrono::steady_clock::now() + 20s; RequestsTo(*sim_, "verify") < 1;) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the gateway never saw the request";
    std::this_thread::sleep_for(10ms);
  }
  const auto sent = std::chrono::steady_clock::now();
  p->Write("\x03");
  const auto code = p->Wait();
  const auto took =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - sent);
  ASSERT_TRUE(code.has_value()) << "the call went on after Ctrl+C\n" << p->output();
  EXPECT_EQ(*code, 130) << p->output();
  EXPECT_TRUE(p->output().ends_with(
      "error: interrupted before the gateway answered: the e-mail address may have been verified, which uses "
      "the token up: if running the command again says the token is invalid or expired, it was\r\n"))
      << testing::PrintToString(p->output());
  EXPECT_TRUE(testsupport::SameModes(p->Modes(), FreshModes()));
  std::printf("[ figure   ] Ctrl+C under the spinner: exit after %.1f ms\n", took.count() / 1000.0);
}

// Ctrl+Z at the prompt: the terminal is given back while the program is stopped, and on SIGCONT
// the prompt's modes come back with the prompt itself, and the sign-in goes on.
TEST_F(OtherSignalsOnTerminal, StopAndContinueAtThePrompt) {
  auto p = Spawn({"admin", "auth", "login", "--username", testsupport::kSimAdmin});
  ASSERT_TRUE(p) << p.error().text();
  const std::string prompt = "Password for sysadmin@dev: ";
  ASSERT_TRUE(p->WaitFor(prompt, kHang)) << p->output();
  // The prompt is shown just before echo goes off: wait for that, as a user would.
  ASSERT_TRUE(WaitUntil(*p, [&] { return !(p->Modes().c_lflag & ECHO); })) << "echo stays on while asking";

  p->Write("\x1a");  // Ctrl+Z: the terminal sends SIGTSTP
  ASSERT_TRUE(WaitUntil(*p, [&] { return ProcessState(p->pid()) == 'T'; })) << "the program did not stop";
  const termios fresh = FreshModes();
  EXPECT_TRUE(WaitUntil(*p, [&] { return testsupport::SameModes(p->Modes(), fresh); }))
      << "the shell gets a terminal that echoes: lflag " << p->Modes().c_lflag;

  const std::size_t mark = p->output().size();
  p->Signal(SIGCONT);
  ASSERT_TRUE(WaitUntil(*p, [&] { return p->OutputSince(mark).find("\r\n" + prompt) != std::string::npos; }))
      << "the prompt is not asked again: " << testing::PrintToString(p->OutputSince(mark));
  ASSERT_TRUE(WaitUntil(*p, [&] { return !(p->Modes().c_lflag & ECHO); })) << "echo stays on after SIGCONT";
  p->Write(std::string(testsupport::kSimAdminPassword) + "\r");
  const auto code = p->Wait(kHang);
  ASSERT_TRUE(code.has_value()) << p->output();
  EXPECT_EQ(*code, 0) << p->output();
  EXPECT_TRUE(testsupport::SameModes(p->Modes(), FreshModes()));
  EXPECT_EQ(RequestsTo(*sim_, "login"), 1u);
}

}  // namespace
}  // namespace tamrix
