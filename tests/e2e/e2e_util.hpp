// Shared helpers for the end-to-end suites of the configuration and operation commands: a fresh
// home per case, one HTTPS gateway simulator per test binary (reset before every case), and
// readers for the files the binary leaves behind (config.yaml, tokens.json, audit.log).
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/process.hpp"
#include "support/sim.hpp"
#include "util/fs.hpp"
#include "util/strings.hpp"

namespace tamrix::e2e {

using json = nlohmann::json;
using testsupport::EnvOverrides;
using testsupport::kSimAdmin;
using testsupport::kSimAdminPassword;
using testsupport::RunOptions;
using testsupport::RunResult;
using testsupport::SimProcess;
using testsupport::TempDir;
using testsupport::TempHome;
using Words = std::vector<std::string>;

inline constexpr const char* kLoginPath = "/api/v1/identity/open/auth/token/login";
inline constexpr const char* kDocumentsPath = "/api/v1/identity/protected/verification-documents";
inline constexpr const char* kSignupPath = "/api/v1/identity/open/auth/signup/partner";
inline constexpr const char* kVerifyPath = "/api/v1/identity/open/auth/partner/verify-email";

// The contents of a file, or nullopt when it cannot be read.
inline std::optional<std::string> ReadOr(const std::string& path) {
  auto r = util::ReadFile(path);
  if (!r) return std::nullopt;
  return *r;
}

// The permission bits of a path (not following a final symlink when `link`), or -1 when absent.
inline int ModeOf(const std::string& path, bool link = false) {
  struct stat st {};
  if ((link ? ::lstat(path.c_str(), &st) : ::stat(path.c_str(), &st)) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

// Parses every line of a JSON-lines file; a line that is not JSON fails the test.
inline std::vector<json> JSONLines(const std::string& text) {
  std::vector<json> out;
  for (const auto& line : util::Split(text, '\n')) {
    if (line.empty()) continue;
    auto j = json::parse(line, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << "not a JSON line: " << line;
    out.push_back(std::move(j));
  }
  return out;
}

// Whether `text` contains `needle`.
inline bool Has(const std::string& text, const std::string& needle) {
  return text.find(needle) != std::string::npos;
}

// A one-line description of a run for assertion messages.
inline std::string Show(const RunResult& r) {
  return "exit " + std::to_string(r.exitCode) + (r.timedOut ? " (timed out)" : "") + "\nstdout: " + r.out +
         "\nstderr: " + r.err + (r.startError.empty() ? "" : "\nstart error: " + r.startError);
}

// The one simulator of this test binary (HTTPS with its own CA), started on first use and stopped
// when the binary ends; null (after a recorded failure) when it cannot start.
inline SimProcess* SharedSim() {
  static std::unique_ptr<SimProcess> sim = [] {
    auto started = SimProcess::Start({.https = true});
    if (!started) {
      ADD_FAILURE() << "simulator did not start: " << started.error().text();
      return std::unique_ptr<SimProcess>();
    }
    return std::make_unique<SimProcess>(std::move(*started));
  }();
  return sim.get();
}

// A fresh home with no simulator: for commands that never reach the gateway.
class HomeCase : public ::testing::Test {
 protected:
  // The environment of every run: the fresh home, no D-Bus session (tokens go to the file).
  virtual EnvOverrides BaseEnv() const { return home.Env(); }

  RunResult Run(const Words& args, const EnvOverrides& extra = {}, std::optional<std::string> in = {}) const {
    RunOptions opts;
    opts.env = BaseEnv();
    for (const auto& [k, v] : extra) opts.env[k] = v;
    opts.stdinData = std::move(in);
    return testsupport::RunTamrix(args, opts);
  }

  std::string ConfigPath() const { return home.ConfigDir() + "/tamrix/config.yaml"; }
  std::string TokensPath() const { return home.CacheDir() + "/tamrix/tokens.json"; }
  std::string AuditPath() const { return home.StateDir() + "/tamrix/audit.log"; }

  // Writes the configuration file at the default path (creating its directory).
  void WriteConfig(const std::string& yaml) const {
    ASSERT_TRUE(util::MkdirAll(home.ConfigDir() + "/tamrix", 0700));
    ASSERT_TRUE(util::WriteFileAtomic(ConfigPath(), yaml, 0600));
  }

  // Every line of the audit log (none when it does not exist).
  std::vector<json> AuditLines() const { return JSONLines(ReadOr(AuditPath()).value_or("")); }

  // Writes tokens.json with `entries` ({"env","username","accessToken",...} objects).
  void WriteTokens(const std::vector<json>& entries) const {
    json byKey = json::object();
    for (const auto& e : entries)
      byKey[e.at("env").get<std::string>() + "/" + e.at("username").get<std::string>()] = e;
    ASSERT_TRUE(util::MkdirAll(home.CacheDir() + "/tamrix", 0700));
    ASSERT_TRUE(util::WriteFileAtomic(TokensPath(), json{{"entries", byKey}}.dump(2), 0600));
  }

  // The notice the token store prints when it falls back to its file.
  std::string StoreNotice() const {
    return "notice: OS keyring unavailable; tokens stored in " + TokensPath() +
           " (0600). To enable keyring, install gnome-keyring/pass (Linux) or unlock the Keychain (macOS).\n";
  }

  TempHome home;
};

// A fresh home whose runs talk to the shared simulator through TAMRIX_BASE_URL over verified TLS.
class SimCase : public HomeCase {
 protected:
  void SetUp() override {
    ASSERT_NE(simPtr(), nullptr);
    ASSERT_TRUE(sim().Reset());
  }
  // The simulator the runs talk to; null when it could not start.
  virtual SimProcess* simPtr() const { return SharedSim(); }
  SimProcess& sim() const { return *simPtr(); }

  EnvOverrides BaseEnv() const override {
    auto env = home.Env();
    env["TAMRIX_BASE_URL"] = sim().BaseURL();
    env["SSL_CERT_FILE"] = sim().CAFile();
    return env;
  }

  // The warning every run prints because the base URL comes from TAMRIX_BASE_URL.
  std::string BaseURLWarning() const {
    return "WARNING: base URL overridden via --base-url/TAMRIX_BASE_URL (target=" + sim().BaseURL() +
           "); this bypasses the compiled-in environment table.\n";
  }

  // Signs the simulator's admin in (password from TAMRIX_PASSWORD); the test fails if it does not.
  void LoginAdmin() const {
    auto r = Run({"--no-prompt", "admin", "auth", "login", "--username", kSimAdmin},
                 {{"TAMRIX_PASSWORD", kSimAdminPassword}});
    ASSERT_EQ(r.exitCode, 0) << Show(r);
  }

  // Forgets what earlier batch runs did in this home (the ledgers of every environment), as when
  // the simulator forgot the partners they registered.
  void ForgetEarlierRuns() const {
    const std::string dir = home.StateDir() + "/tamrix";
    for (const char* env : {"dev", "test", "prod"}) ::unlink((dir + "/onboard-" + env + ".ledger").c_str());
  }

  // Switches the audit log on (default location) with a minimal configuration file.
  void EnableAudit(const std::string& extra = "") const { WriteConfig("audit:\n  enabled: true\n" + extra); }

  // The requests the simulator recorded on one endpoint ("login", "documents", "signup", "verify").
  std::vector<json> RequestsTo(const std::string& endpoint) const {
    std::vector<json> out;
    for (const auto& r : sim().Requests()) {
      if (r.value("endpoint", "") == endpoint) out.push_back(r);
    }
    return out;
  }
};

}  // namespace tamrix::e2e
