// Secrets in what tamrix prints, through the real binary: the gateway echoing a token back, a base
// URL that carries a password or a query, a token typed on the command line.
#include "e2e/e2e_util.hpp"

namespace tamrix::e2e {
namespace {

class SecretOutput : public SimCase {};

// Redaction hides a secret that is long enough to be told from ordinary words, wherever it occurs
// whole; a short one leaves the text as the gateway wrote it rather than blanking its letters.
TEST_F(SecretOutput, EchoedTokensAreHiddenWithoutManglingTheMessage) {
  const std::string sim400 = "Invalid or expired verification token.";
  const struct {
    std::string token;
    bool echo;      // the gateway repeats the query in its message
    bool redacted;  // "[REDACTED]" takes the token's place
  } cases[] = {
      {"e", false, false},
      {"ver", false, false},
      {"Xk9-Tq2z", true, true},
      {"0123456789abcdef0123456789abcdef", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    if (c.echo) {
      ASSERT_TRUE(sim().AddFault({{"endpoint", "verify"}, {"mode", "echo"}, {"status", 400}}));
    }
    auto r = Run({"partner", "verify-email", "--token-stdin"}, {}, c.token + "\n");
    EXPECT_EQ(r.exitCode, 6) << Show(r);
    if (!c.echo) {
      EXPECT_TRUE(Has(r.err, "-> 400: " + sim400 + "\n")) << r.err;
    }
    EXPECT_EQ(Has(r.err, "[REDACTED]"), c.redacted) << r.err;
    if (c.redacted) {
      EXPECT_FALSE(Has(r.out + r.err, c.token)) << r.err;
    }
  }
}

TEST_F(SecretOutput, BaseURLWarningShowsNoCredentials) {
  const std::string base = sim().BaseURL();
  // A query or fragment is refused outright (see GatewayOutcomes); credentials are taken.
  const std::string withSecrets =
      "https://ops:Pa55-Secret@" + base.substr(std::string("https://").size()) + "/";
  auto r = Run({"config", "path"}, {{"TAMRIX_BASE_URL", withSecrets}});
  ASSERT_EQ(r.exitCode, 0) << Show(r);
  const std::string shown = base;  // the base URL without its trailing "/"
  EXPECT_TRUE(Has(r.err, "(target=" + shown + ");")) << r.err;
  EXPECT_FALSE(Has(r.out + r.err, "Secret")) << r.err;
  EXPECT_FALSE(Has(r.out + r.err, "ops:")) << r.err;
}

TEST_F(SecretOutput, TokenOnTheCommandLineIsWarnedAbout) {
  const std::string warning =
      "WARNING: a token given with --token is visible to other users in the OS process list. Use "
      "--token-stdin or "
      "TAMRIX_PARTNER_TOKEN instead.\n";
  auto flag = Run({"partner", "verify-email", "--token", "tok-on-the-line"});
  EXPECT_TRUE(Has(flag.err, warning)) << flag.err;
  auto piped = Run({"partner", "verify-email", "--token-stdin"}, {}, "tok-piped\n");
  EXPECT_FALSE(Has(piped.err, "WARNING: a token")) << piped.err;
}

}  // namespace
}  // namespace tamrix::e2e
