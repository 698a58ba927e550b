// The real binary on a real gnome-keyring (run through scripts/with-keyring) against the gateway
// simulator: a sign-out reaches the token wherever an earlier sign-in put it, and many sign-ins at
// once print nothing but our own lines.
#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/process.hpp"
#include "support/sim.hpp"
#include "util/fs.hpp"
#include "util/strings.hpp"

namespace tamrix::testsupport {
namespace {

bool Has(const std::string& text, const std::string& needle) {
  return text.find(needle) != std::string::npos;
}

std::string Show(const RunResult& r) {
  return "exit " + std::to_string(r.exitCode) + "\nstdout: " + r.out + "\nstderr: " + r.err;
}

class CliOnKeyring : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto started = SimProcess::Start({.https = true});
    ASSERT_TRUE(started) << started.error().text();
    sim_ = std::make_unique<SimProcess>(std::move(*started));
  }
  static void TearDownTestSuite() { sim_.reset(); }

  void SetUp() override {
    ASSERT_FALSE(util::Getenv("DBUS_SESSION_BUS_ADDRESS").empty()) << "run through scripts/with-keyring";
    ASSERT_NE(sim_, nullptr);
    testsupport::Run({"secret-tool", "clear", "service", "tamrix"});
  }

  // The environment of a run: its own cache, the simulator, and the session bus or none.
  EnvOverrides Env(bool bus) const {
    EnvOverrides env = {{"XDG_CACHE_HOME", cache_.Path()},
                        {"TAMRIX_BASE_URL", sim_->BaseURL()},
                        {"SSL_CERT_FILE", sim_->CAFile()},
                        {"TAMRIX_PASSWORD", kSimAdminPassword}};
    if (!bus) {
      env["DBUS_SESSION_BUS_ADDRESS"] = std::nullopt;
      env["XDG_RUNTIME_DIR"] = noBus_.Path();
    }
    return env;
  }
  RunResult Tamrix(const std::vector<std::string>& args, bool bus) const {
    return RunTamrix(args, {.env = Env(bus)});
  }
  RunResult Login(bool bus) const {
    return Tamrix({"--no-prompt", "admin", "auth", "login", "--username", kSimAdmin}, bus);
  }
  RunResult Logout(bool bus) const {
    return Tamrix({"admin", "auth", "logout", "--username", kSimAdmin}, bus);
  }

  // Whether the keyring holds the admin's item.
  static bool InKeyring() {
    auto r = testsupport::Run(
        {"secret-tool", "lookup", "service", "tamrix", "username", std::string("dev/") + kSimAdmin});
    return r.exitCode == 0 && Has(r.out, "sim-at-");
  }
  std::string TokensFile() const {
    return util::ReadFile(cache_.Path() + "/tamrix/tokens.json").value_or("");
  }

  static std::unique_ptr<SimProcess> sim_;
  TempDir cache_;
  TempDir noBus_;
};

std::unique_ptr<SimProcess> CliOnKeyring::sim_;

// The backend is chosen per process, so a sign-out may run where the sign-in did not.
TEST_F(CliOnKeyring, LogoutRemovesTheTokenFromEveryBackendItReaches) {
  // Signed in while no Secret Service answered: the token is in the file.
  ASSERT_EQ(Login(false).exitCode, 0);
  ASSERT_TRUE(Has(TokensFile(), "sim-at-"));
  auto out = Logout(true);
  EXPECT_EQ(out.exitCode, 0) << Show(out);
  EXPECT_EQ(out.out, std::string("Logged out ") + kSimAdmin + "@dev (local cache cleared).\n");
  EXPECT_FALSE(Has(TokensFile(), "sim-at-")) << "the file still holds the token";

  // Signed in on the keyring, signing out where it does not answer: the item is still there, so
  // that is an error, not "Logged out".
  ASSERT_EQ(Login(true).exitCode, 0);
  ASSERT_TRUE(InKeyring());
  auto unreachable = Logout(false);
  EXPECT_EQ(unreachable.exitCode, 8) << Show(unreachable);
  EXPECT_TRUE(
      Has(unreachable.err, "is kept in the OS secret store, which does not answer now; it was not removed"))
      << unreachable.err;
  EXPECT_FALSE(Has(unreachable.out, "Logged out")) << unreachable.out;
  EXPECT_TRUE(InKeyring());

  auto reachable = Logout(true);
  EXPECT_EQ(reachable.exitCode, 0) << Show(reachable);
  EXPECT_TRUE(Has(reachable.out, "Logged out")) << reachable.out;
  EXPECT_FALSE(InKeyring());
  const auto index = nlohmann::json::parse(
      util::ReadFile(cache_.Path() + "/tamrix/tokens-index.json").value_or("{}"), nullptr, false);
  EXPECT_FALSE(index.value("keys", nlohmann::json::object()).contains("dev")) << index;

  auto again = Logout(true);
  EXPECT_EQ(again.exitCode, 0) << Show(again);
  EXPECT_EQ(again.out, std::string("No cached token for ") + kSimAdmin + "@dev; nothing to clear.\n");
}

// libsecret used to print GLib criticals when several clients removed the same item at once.
TEST_F(CliOnKeyring, ManyLoginsAndLogoutsAtOncePrintOnlyOurOwnLines) {
  constexpr int kProcs = 32;
  const std::string warning = "WARNING: base URL overridden";
  for (const char* what : {"login", "logout"}) {
    SCOPED_TRACE(what);
    std::vector<RunResult> results(kProcs);
    std::vector<std::thread> threads;
    for (int i = 0; i < kProcs; ++i) {
      threads.emplace_back([&, i] {
        results[static_cast<size_t>(i)] = std::string(what) == "login" ? Login(true) : Logout(true);
      });
    }
    for (auto& t : threads) t.join();
    for (const auto& r : results) {
      EXPECT_EQ(r.exitCode, 0) << Show(r);
      // Our own lines only: the base-URL warning, the reminder after a sign-out, and the notice
      // of a process whose probe lost the race against the deadline on a busy machine.
      for (const auto& line : util::Split(r.err, '\n')) {
        if (line.empty() || line.starts_with(warning) || line.starts_with("Note: ") ||
            line.starts_with("notice: ")) {
          continue;
        }
        ADD_FAILURE() << "unexpected line on standard error: " << line;
      }
    }
    EXPECT_EQ(InKeyring(), std::string(what) == "login");
  }
}

}  // namespace
}  // namespace tamrix::testsupport
