// Secrets never leak: distinctive passwords, access and refresh tokens and verification tokens
// are pushed through every command, output format and error path (a gateway that echoes the
// request back included), and none of them may appear on standard output or error, in the audit
// log or in the configuration file.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "e2e/e2e_util.hpp"
#include "e2e/own_sim.hpp"

namespace tamrix::e2e {
namespace {

const std::string kAdminPassword = "Canary-Admin-Pw-7Q3x";
const std::string kPartnerPassword = "Canary-Partner-Pw-5Kd9";
const std::string kFakeAccess = "CANARY-AT-91zqLm";
const std::string kFakeRefresh = "CANARY-RT-58kwPx";
const std::string kFakeVerify = "CANARY+VT/42=";

// Up to 400 characters on each side of the first `needle` in `text`.
std::string Around(const std::string& text, const std::string& needle) {
  const auto at = text.find(needle);
  if (at == std::string::npos) return "";
  const auto from = at > 400 ? at - 400 : 0;
  return text.substr(from, 800 + needle.size());
}

// A simulator of its own whose admin signs in with the canary password.
SimProcess* CanarySim() {
  static const std::unique_ptr<SimProcess> sim = StartSimWithAdmin(kAdminPassword);
  return sim.get();
}

class Canary : public SimCase {
 protected:
  SimProcess* simPtr() const override { return CanarySim(); }

  // Runs a command and keeps what it printed for the final check.
  RunResult Keep(const Words& args, const EnvOverrides& env = {}, std::optional<std::string> in = {}) {
    auto r = Run(args, env, std::move(in));
    EXPECT_FALSE(r.timedOut) << ::testing::PrintToString(args);
    // The arguments themselves carry secrets, so only the command's position is noted.
    printed += "\n--- run " + std::to_string(++runs) + "\n" + r.out + r.err;
    return r;
  }

  std::string printed;
  int runs = 0;
};

TEST_F(Canary, SecretsNeverAppearInOutputsLogsOrConfig) {
  EnableAudit("environments:\n  dev:\n    auth:\n      username: " + std::string(kSimAdmin) + "\n");
  TempDir files;
  const std::vector<std::string> formats = {"json", "plain", "table"};

  // Sign-in: every password source, every format, and the failures.
  for (const auto& f : formats) {
    EXPECT_EQ(Keep({"--output", f, "admin", "auth", "login", "--password-stdin"}, {}, kAdminPassword + "\n")
                  .exitCode,
              0);
  }
  Keep({"admin", "auth", "login", "--password", kAdminPassword});
  Keep({"admin", "auth", "login"}, {{"TAMRIX_PASSWORD", kAdminPassword}});
  Keep({"admin", "auth", "login", "--username", "nobody", "--password", kAdminPassword});
  ASSERT_TRUE(sim().AddFault({{"endpoint", "login"}, {"mode", "echo"}}));
  EXPECT_EQ(Keep({"admin", "auth", "login", "--password", kAdminPassword}).exitCode, 6);
  ASSERT_TRUE(sim().AddFault({{"endpoint", "login"}, {"mode", "echo"}, {"status", 500}, {"count", 4}}));
  EXPECT_EQ(Keep({"admin", "auth", "login", "--password", kAdminPassword}).exitCode, 5);
  ASSERT_TRUE(sim().AddFault(
      {{"endpoint", "login"}, {"mode", "raw"}, {"status", 200}, {"body", "{\"accessToken\":"}}));
  Keep({"admin", "auth", "login", "--password", kAdminPassword});
  EXPECT_EQ(Keep({"admin", "auth", "login", "--password", kAdminPassword}).exitCode, 0);

  // The tokens the gateway issued are canaries too, and so are fake ones cached for another user.
  auto cache = json::parse(ReadOr(TokensPath()).value_or("{}"), nullptr, false);
  const auto& entry = cache["entries"]["dev/" + std::string(kSimAdmin)];
  const std::string access = entry.value("accessToken", ""), refresh = entry.value("refreshToken", "");
  ASSERT_FALSE(access.empty());
  cache["entries"]["dev/ghost"] = {{"env", "dev"},
                                   {"username", "ghost"},
                                   {"accessToken", kFakeAccess},
                                   {"refreshToken", kFakeRefresh},
                                   {"expiresAt", "2999-01-01T00:00:00Z"}};
  ASSERT_TRUE(util::WriteFileAtomic(TokensPath(), cache.dump(2), 0600));

  for (const auto& f : formats) Keep({"--output", f, "admin", "auth", "whoami"});

  // Documents: success in every format, an unknown token (401), an echoing gateway, a 5xx.
  const std::string pdf = files.WriteFile("doc.pdf", "%PDF-1.4\n");
  int n = 0;
  for (const auto& f : formats) {
    EXPECT_EQ(
        Keep({"--output", f, "admin", "docs", "create", "--document-number", "DOC-" + std::to_string(++n),
              "--tax-id", "T", "--document-type", "IdCard", "--file", pdf})
            .exitCode,
        0);
  }
  EXPECT_EQ(Keep({"admin", "docs", "create", "--document-number", "X", "--tax-id", "T", "--document-type",
                  "IdCard", "--username", "ghost"})
                .exitCode,
            3);
  ASSERT_TRUE(sim().AddFault({{"endpoint", "documents"}, {"mode", "echo"}}));
  Keep({"admin", "docs", "create", "--document-number", "X", "--tax-id", "T", "--document-type", "IdCard"});
  ASSERT_TRUE(sim().AddFault({{"endpoint", "documents"}, {"mode", "status"}, {"status", 502}, {"count", 4}}));
  Keep({"admin", "docs", "create", "--document-number", "X", "--tax-id", "T", "--document-type", "IdCard"});

  // Partner registration with the partner password from each source, and its failures.
  const std::string partner =
      files.WriteFile("p.yaml",
                      "companyname: C\nemail: e@x.example\ncountrycode: BA\njurisdiction: bam\nusername: u\n"
                      "useremail: u@x.example\nname: N\nsurname: S\nphonenumber: '1'\naddress: "
                      "A\nwebsiteurl: https://x.example\n"
                      "documentnumber: DOC-1\n");
  const std::string partnerWithPassword =
      files.WriteFile("q.json", R"({"Password":")" + kPartnerPassword + R"("})");
  for (const auto& f : formats) {
    EXPECT_EQ(Keep({"--output", f, "partner", "register", "--from-file", partner, "--tax-id", "T-" + f,
                    "--password", kPartnerPassword})
                  .exitCode,
              0);
  }
  Keep({"partner", "register", "--from-file", partner, "--tax-id", "T-stdin", "--password-stdin"}, {},
       kPartnerPassword + "\n");
  Keep({"partner", "register", "--from-file", partner, "--tax-id", "T-env"},
       {{"TAMRIX_PASSWORD", kPartnerPassword}});
  Keep({"partner", "register", "--from-file", partnerWithPassword});  // missing fields
  Keep({"partner", "register", "--from-file", partner, "--tax-id", "T-json", "--password",
        kPartnerPassword});  // 409
  Keep({"partner", "register", "--from-file", partner, "--tax-id", "T-x", "--document-number", "NOPE",
        "--password", kPartnerPassword});  // 422
  ASSERT_TRUE(sim().AddFault({{"endpoint", "signup"}, {"mode", "echo"}}));
  Keep({"partner", "register", "--from-file", partner, "--tax-id", "T-echo", "--password", kPartnerPassword});
  ASSERT_TRUE(sim().AddFault({{"endpoint", "signup"}, {"mode", "echo"}, {"status", 503}, {"count", 4}}));
  Keep({"partner", "register", "--from-file", partner, "--tax-id", "T-echo", "--password", kPartnerPassword});

  // E-mail verification with the real tokens and a fake one, from every source.
  auto mail = sim().Outbox();
  ASSERT_FALSE(mail.empty());
  std::vector<std::string> verifyTokens = {kFakeVerify};
  for (const auto& m : mail) verifyTokens.push_back(m.value("token", ""));
  EXPECT_EQ(Keep({"--output", "table", "partner", "verify-email", "--token", verifyTokens[1]}).exitCode, 0);
  EXPECT_EQ(
      Keep({"--output", "plain", "partner", "verify-email", "--token-stdin"}, {}, verifyTokens[2] + "\n")
          .exitCode,
      0);
  EXPECT_EQ(Keep({"partner", "verify-email"}, {{"TAMRIX_PARTNER_TOKEN", verifyTokens[3]}}).exitCode, 0);
  EXPECT_EQ(Keep({"partner", "verify-email", "--token", verifyTokens[1]}).exitCode, 6);  // used
  Keep({"partner", "verify-email", "--token", kFakeVerify});
  ASSERT_TRUE(sim().AddFault({{"endpoint", "verify"}, {"mode", "echo"}}));
  Keep({"partner", "verify-email", "--token", kFakeVerify});
  ASSERT_TRUE(sim().AddFault({{"endpoint", "verify"}, {"mode", "echo"}, {"status", 500}, {"count", 4}}));
  Keep({"partner", "verify-email", "--token", verifyTokens[2]});
  ASSERT_TRUE(sim().AddFault({{"endpoint", "verify"}, {"mode", "redirect"}}));
  Keep({"partner", "verify-email", "--token", kFakeVerify});

  // Configuration commands: secret-like keys are refused, values never echoed from the file.
  Keep({"config", "set", "auth.password", kAdminPassword});
  Keep({"config", "set", "environments.dev.auth.token", access});
  Keep({"config", "set", "defaults.output", "json"});
  Keep({"config", "view"});
  Keep({"config", "get", "environments"});

  // Logging out and looking again.
  Keep({"admin", "auth", "logout"});
  Keep({"admin", "auth", "whoami", "--output", "table"});

  const std::string audit = ReadOr(AuditPath()).value_or("");
  const std::string config = ReadOr(ConfigPath()).value_or("");
  ASSERT_FALSE(audit.empty());
  std::vector<std::string> secrets = {kAdminPassword, kPartnerPassword,     access, refresh, kFakeAccess,
                                      kFakeRefresh,   "CANARY%2BVT%2F42%3D"};
  secrets.insert(secrets.end(), verifyTokens.begin(), verifyTokens.end());
  for (const auto& s : secrets) {
    ASSERT_FALSE(s.empty());
    EXPECT_FALSE(Has(printed, s)) << "printed: " << s << "\n" << Around(printed, s);
    EXPECT_FALSE(Has(audit, s)) << "audit log: " << s;
    EXPECT_FALSE(Has(config, s)) << "config file: " << s;
  }
  // The scenario did reach the gateway's error paths.
  EXPECT_TRUE(Has(printed, "-> 400: ")) << printed;
  EXPECT_TRUE(Has(printed, "-> 401: ")) << printed;
  EXPECT_TRUE(Has(printed, "echo: body=")) << printed;
}

}  // namespace
}  // namespace tamrix::e2e
