// SIGINT and SIGTERM reaching the real tamrix binary on a terminal while it blocks: in the password
// prompt, in a transfer under the spinner, and in the wait between two retries. Each time the
// process ends with exit code 130, the gateway sees no further request, and the terminal modes
// are the ones the program found. How long the process took to end after the signal is printed
// as a figure; the tests only guard against hangs.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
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
  nlohmann::json fault;     // on `endpoint`; null for none
  std::string endpoint;     // the endpoint the command calls
  std::string screenText;   // shown once the process blocks where the case wants it
  size_t requestsBefore;    // requests the gateway has seen by then (and must still see at the end)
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
       0},
      // Every answer is held back for 30 s: the command is in its transfer, the spinner turning.
      {"transfer under the spinner",
       {"partner", "verify-email", "--token", "tok"},
       {{"mode", "delay"}, {"delayMs", 30000}, {"count", -1}},
       "verify",
       "Verifying partner email...",
       1},
      // Every answer is a 503: after the fourth the client waits about 0.8 s before the fifth.
      {"wait between retries",
       {"--retries", "8", "partner", "verify-email", "--token", "tok"},
       {{"mode", "status"}, {"status", 503}, {"count", -1}},
       "verify",
       "Verifying partner email...",
       4},
  };

  for (int signal : {SIGINT, SIGTERM}) {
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
      for (auto deadline = std::chrono::steady_clock::now() + 20s; RequestsTo(sim, c.endpoint) < c.requestsBefore;) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the gateway never saw the requests";
        std::this_thread::sleep_for(10ms);
      }
      std::this_thread::sleep_for(100ms);  // let the last answer arrive: the retry case is then in its wait

      const auto sent = std::chrono::steady_clock::now();
      p->Signal(signal);
      const auto code = p->Wait();
      const auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - sent);
      ASSERT_TRUE(code.has_value()) << "no exit after the signal\n" << p->output();
      EXPECT_EQ(*code, 130) << p->output();
      EXPECT_TRUE(p->output().ends_with("error: context canceled\r\n")) << testing::PrintToString(p->output());
      EXPECT_TRUE(testsupport::SameModes(p->Modes(), FreshModes())) << "terminal modes changed";
      std::printf("[ figure   ] %-27s signal %2d: exit after %5.1f ms\n", c.name, signal, took.count() / 1000.0);

      // A stray retry would arrive within the next backoff; none may.
      std::this_thread::sleep_for(1s);
      EXPECT_EQ(RequestsTo(sim, c.endpoint), c.requestsBefore);
    }
  }
}

}  // namespace
}  // namespace tamrix
