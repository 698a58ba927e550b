// admin auth login on the fixture: where the password and the user name come from, what reaches
// the gateway, when the token store is written (only after a 2xx and a token worth keeping), and
// the rendered summary.
#include "cli/cmd/admin_auth_login.hpp"

#include <gtest/gtest.h>

#include "api/identity.hpp"
#include "api/server_error.hpp"
#include "cli/password.hpp"
#include "unit/cli/cmd_fixture.hpp"

namespace tamrix::cli {
namespace {

using namespace testing;

// A sign-in answer: tokens, an expiry one hour after the fixture's clock, a confirmation mail.
const std::string kLoginOK =
    R"({"accessToken":"at-fresh-0001","refreshToken":"rt-fresh-0001","expiresAt":"2030-03-17T18:46:40Z",)"
    R"("emailConfirmationSent":true})";
const util::Time kFreshExpiry = util::Time::FromUnix(1'900'003'600);

// The JSON body of the only request, or a discarded value.
nlohmann::json sentBody(const CmdFixture& t) {
  // Returning a discarded value when there is not exactly one request makes the comparison with
  // any expected body fail, so a case that sent nothing or sent twice fails the check instead of
  // reading past the end of the list.
  if (t.Requests().size() != 1) return nlohmann::json::value_t::discarded;
  // Passing false as the last argument makes a body that is not valid JSON parse to a discarded
  // value instead of throwing.
  return nlohmann::json::parse(t.Requests()[0].body, nullptr, false);
}

// The password is taken from the --password flag, then from stdin, then from TAMRIX_PASSWORD. An
// empty value counts as no source. Every case gets a fresh fixture with a 200 queued, so each
// resolved password reaches the gateway.
TEST(AdminAuthLogin, PasswordSources) {
  struct Case {
    std::string name;
    Words flags;
    std::string in;                       // standard input (a pipe)
    std::optional<std::string> variable;  // TAMRIX_PASSWORD
    // An empty value marks a case that must fail as a usage error before any request is made; the
    // message field is read only then.
    std::string sent;                     // the password on the wire; empty: nothing sent
    bool warned = false;                  // the --password warning
    std::string message = "";             // the error when nothing was sent
  };
  const std::string noPrompt =
      "password required but --no-prompt is set; pipe via --password-stdin or export TAMRIX_PASSWORD";
  // The "no terminal" case expects this message even though stdin holds a line: piped input is
  // read only under --password-stdin.
  const std::string noTerminal = "stdin is not a terminal; pass --password-stdin or set TAMRIX_PASSWORD";
  const std::vector<Case> cases = {
      {"flag, with its warning", {"--password", "Flag-pw-0001"}, "", std::nullopt, "Flag-pw-0001", true},
      {"flag beats stdin and the variable",
       {"--password=Flag-pw-0001", "--password-stdin"},
       "Stdin-pw-0001\n",
       "Env-pw-0001",
       "Flag-pw-0001",
       true},
      {"stdin line without its CR LF",
       {"--password-stdin"},
       "Stdin-pw-0001\r\n",
       std::nullopt,
       "Stdin-pw-0001"},
      {"stdin takes the first line only",
       {"--password-stdin"},
       "Stdin-pw-0001\nline two\n",
       std::nullopt,
       "Stdin-pw-0001"},
      {"stdin without a line end", {"--password-stdin"}, "Stdin-pw-0001", std::nullopt, "Stdin-pw-0001"},
      {"stdin beats the variable", {"--password-stdin"}, "Stdin-pw-0001\n", "Env-pw-0001", "Stdin-pw-0001"},
      {"the variable", {}, "", "Env-pw-0001", "Env-pw-0001"},
      {"the variable under --no-prompt", {"--no-prompt"}, "", "Env-pw-0001", "Env-pw-0001"},
      {"an empty flag is no flag", {"--password="}, "", "Env-pw-0001", "Env-pw-0001"},
      {"--no-prompt and no source", {"--no-prompt"}, "", std::nullopt, "", false, noPrompt},
      {"an empty variable is no source", {"--no-prompt"}, "", "", "", false, noPrompt},
      {"no terminal and no source", {}, "typed-ahead-0001\n", std::nullopt, "", false, noTerminal},
      {"empty stdin",
       {"--password-stdin"},
       "",
       "Env-pw-0001",
       "",
       false,
       "Login: Username and Password are required"},
  };
  for (const auto& c : cases) {
    CmdFixture t;
    t.in = c.in;
    // The optional separates an unset variable from one set to an empty string, and the "an empty
    // variable is no source" case needs the second.
    if (c.variable) t.env.Set("TAMRIX_PASSWORD", *c.variable);
    t.Answer({FakeHttp::Status(200, kLoginOK)});
    // The user name is fixed so that only the password source differs between cases.
    Words args = {"admin", "auth", "login", "--username", "alice"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto r = t.Run(args);

    // The warning is expected only when a non-empty --password supplied the password;
    // "--password=" falls through to the variable with no warning.
    EXPECT_EQ(Has(t.err.str(), kPasswordFlagWarning), c.warned) << c.name << "\n" << t.err.str();
    // Every candidate secret is checked in every case, including the ones that were not used,
    // across stdout, stderr and the error message.
    for (const char* secret : {"Flag-pw-0001", "Stdin-pw-0001", "Env-pw-0001", "typed-ahead-0001"}) {
      EXPECT_FALSE(Has(t.out.str() + t.err.str() + MessageOf(r), secret)) << c.name << " shows " << secret;
    }
    if (c.sent.empty()) {
      EXPECT_EQ(ExitOf(r), 2) << c.name;
      EXPECT_EQ(CodeOf(r), "USAGE_ERROR") << c.name;
      EXPECT_EQ(MessageOf(r), c.message) << c.name;
      EXPECT_TRUE(t.Requests().empty()) << c.name;
      // The store may be opened (its directory is checked before anything is sent); nothing is written.
      EXPECT_EQ(t.TokensText(), std::nullopt) << c.name;
      EXPECT_EQ(t.out.str(), "") << c.name;
      continue;
    }
    // ASSERT returns from the whole test, so one failing case stops the cases after it.
    ASSERT_EQ(ExitOf(r), 0) << c.name << ": " << MessageOf(r);
    // The body must hold exactly these two keys; any extra field breaks the equality.
    EXPECT_EQ(sentBody(t), (nlohmann::json{{"Username", "alice"}, {"Password", c.sent}})) << c.name;
    // The entry is looked up under "dev", the environment used when neither --env nor config picks
    // one.
    ASSERT_TRUE(t.Cached("dev", "alice")) << c.name;
  }
}

// A non-empty --username wins; otherwise the auth.username of the environment picked by --env or
// activeEnvironment is used. The error names that environment's config key.
TEST(AdminAuthLogin, UsernameFromFlagOrConfig) {
  const std::string config =
      "environments:\n"
      "  dev:\n    auth:\n      username: cfg-dev\n"
      "  test:\n    auth:\n      username: cfg-test\n";
  struct Case {
    std::string name;
    std::string config;
    Words args;
    std::string env;       // where the token is cached
    std::string username;  // sent and cached; empty: the error below
    std::string message = "";
  };
  const std::vector<Case> cases = {
      {"flag without config", "", {"admin", "auth", "login", "--username", "flag-user"}, "dev", "flag-user"},
      {"config of the active environment", config, {"admin", "auth", "login"}, "dev", "cfg-dev"},
      {"flag beats config",
       config,
       {"admin", "auth", "login", "--username", "flag-user"},
       "dev",
       "flag-user"},
      {"--env picks its own block", config, {"--env", "test", "admin", "auth", "login"}, "test", "cfg-test"},
      {"activeEnvironment picks its own block",
       "activeEnvironment: test\n" + config,
       {"admin", "auth", "login"},
       "test",
       "cfg-test"},
      {"an empty flag keeps the config", config, {"admin", "auth", "login", "--username="}, "dev", "cfg-dev"},
      {"no user anywhere",
       "",
       {"admin", "auth", "login"},
       "dev",
       "",
       "--username is required (or set environments.dev.auth.username in config)"},
      {"only another environment has one",
       "environments:\n  test:\n    auth:\n      username: cfg-test\n",
       {"--env", "prod", "admin", "auth", "login"},
       "prod",
       "",
       "--username is required (or set environments.prod.auth.username in config)"},
  };
  for (const auto& c : cases) {
    CmdFixture t;
    // An empty config string means no config file is written at all.
    if (!c.config.empty()) t.WriteConfig(c.config);
    // The password always comes from the variable, so only the user name resolution varies.
    t.env.Set("TAMRIX_PASSWORD", "Env-pw-0001");
    t.Answer({FakeHttp::Status(200, kLoginOK)});
    auto r = t.Run(c.args);
    if (c.username.empty()) {
      EXPECT_EQ(ExitOf(r), 2) << c.name;
      EXPECT_EQ(MessageOf(r), c.message) << c.name;
      EXPECT_TRUE(t.Requests().empty()) << c.name;
      EXPECT_EQ(t.TokensText(), std::nullopt) << c.name;
      continue;
    }
    ASSERT_EQ(ExitOf(r), 0) << c.name << ": " << MessageOf(r);
    ASSERT_EQ(t.Requests().size(), 1u) << c.name;
    // The login URL depends on the environment, and the token is cached under that same
    // environment.
    EXPECT_EQ(t.Requests()[0].url, CmdFixture::URLOf(api::kLoginPath, c.env)) << c.name;
    // value() returns "" when the key is absent or the body was discarded, so a missing Username
    // fails the comparison.
    EXPECT_EQ(sentBody(t).value("Username", ""), c.username) << c.name;
    auto cached = t.Cached(c.env, c.username);
    ASSERT_TRUE(cached) << c.name;
    EXPECT_EQ(cached->AccessToken, "at-fresh-0001") << c.name;
  }
}

// The store is written once the gateway said yes with a usable token, and not otherwise: a failed
// sign-in keeps the earlier login of the same user as it was.
TEST(AdminAuthLogin, StoresTheTokenOnlyAfterASuccess) {
  // The earlier login of the same user that a failed sign-in must leave untouched.
  const secret::Entry earlier{"dev", "alice", "at-earlier-0001", "rt-earlier-0001",
                              util::Time::FromUnix(1'900'000'600)};
  struct Case {
    std::string name;
    FakeHttp::Outcome answer;
    int exit;
    std::string code;
    std::string messageHas;
  };
  // Each outcome maps to its own exit code and error code: 401 to 3, 400 to 6, 500 and unusable
  // 200 bodies to 5, no answer to 4. The 400 case checks that an echoed password comes back as
  // [REDACTED].
  const std::vector<Case> cases = {
      {"200 with tokens", FakeHttp::Status(200, kLoginOK), 0, "", ""},
      {"401", FakeHttp::Status(401, R"({"title":"Invalid credentials"})"), 3, "UNAUTHORIZED",
       "POST /api/v1/identity/open/auth/token/login -> 401: Invalid credentials"},
      {"400 echoing the password", FakeHttp::Status(400, R"({"detail":"password Env-pw-0001 is too weak"})"),
       6, "BAD_REQUEST", "password [REDACTED] is too weak"},
      {"500", FakeHttp::Status(500, R"({"title":"boom"})"), 5, "SERVER_ERROR", "-> 500: boom"},
      {"200 without a token", FakeHttp::Status(200, R"({"refreshToken":"rt-1"})"), 5, "SERVER_ERROR",
       "login response missing accessToken"},
      {"200 with a token a header cannot carry", FakeHttp::Status(200, R"({"accessToken":"at 1\r\nX: y"})"),
       5, "SERVER_ERROR", "accessToken holds a character a token cannot hold"},
      {"200 that is not JSON", FakeHttp::Status(200, "<html>"), 5, "SERVER_ERROR", "decode POST"},
      {"no answer", FakeHttp::Fail("connection refused"), 4, "NETWORK_ERROR", "connection refused"},
  };
  for (const auto& c : cases) {
    CmdFixture t;
    t.Seed(earlier);
    t.env.Set("TAMRIX_PASSWORD", "Env-pw-0001");
    t.Answer({c.answer});
    // With retries at zero, the one queued answer covers the whole run, and the one-request check
    // below also holds for the 500 and network cases.
    auto r = t.Run({"--retries", "0", "admin", "auth", "login", "--username", "alice"});
    EXPECT_EQ(ExitOf(r), c.exit) << c.name << ": " << MessageOf(r);
    EXPECT_EQ(CodeOf(r), c.code) << c.name;
    EXPECT_TRUE(Has(MessageOf(r), c.messageHas)) << c.name << ": " << MessageOf(r);
    EXPECT_FALSE(Has(MessageOf(r) + t.out.str() + t.err.str(), "Env-pw-0001")) << c.name;
    EXPECT_EQ(t.Requests().size(), 1u) << c.name;
    auto cached = t.Cached("dev", "alice");
    // An entry exists in every case, either the fresh one or the seeded one.
    ASSERT_TRUE(cached) << c.name;
    if (c.exit == 0) {
      // On success the store is opened exactly once.
      EXPECT_EQ(t.storesOpened, 1) << c.name;
      EXPECT_EQ(cached->AccessToken, "at-fresh-0001") << c.name;
      EXPECT_EQ(cached->RefreshToken, "rt-fresh-0001") << c.name;
      EXPECT_TRUE(SameInstant(cached->ExpiresAt, kFreshExpiry)) << c.name;
      continue;
    }
    // The store is opened before the request (its directory is checked first); the entry stays.
    EXPECT_EQ(cached->AccessToken, earlier.AccessToken) << c.name;
    EXPECT_EQ(cached->RefreshToken, earlier.RefreshToken) << c.name;
    EXPECT_EQ(t.out.str(), "") << c.name << ": a failure renders no summary";
  }
}

TEST(AdminAuthLogin, ATokenThatCannotBeStoredFailsTheSignIn) {
  CmdFixture t;
  // A file under tokens.json turns that path into a directory, so writing the token file fails
  // after the gateway has already said yes.
  t.WriteFile("cache/tamrix/tokens.json/occupied", "");  // a directory where the file belongs
  t.env.Set("TAMRIX_PASSWORD", "Env-pw-0001");
  t.Answer({FakeHttp::Status(200, kLoginOK)});
  auto r = t.Run({"admin", "auth", "login", "--username", "alice"});
  // A 200 whose token cannot be saved still ends as SECRET_ERROR with exit 8, and the message
  // names the token file's path.
  EXPECT_EQ(ExitOf(r), 8) << MessageOf(r);
  EXPECT_EQ(CodeOf(r), "SECRET_ERROR");
  EXPECT_TRUE(Has(MessageOf(r), t.TokensPath())) << MessageOf(r);
  EXPECT_EQ(t.out.str(), "") << "no summary for a sign-in whose token is lost";
  // The error path must not leak the fresh access token either.
  EXPECT_FALSE(Has(MessageOf(r) + t.err.str(), "at-fresh-0001"));
}

TEST(AdminAuthLogin, SendsOneRequestAndRendersTheSummary) {
  CmdFixture t;
  t.env.Set("TAMRIX_PASSWORD", "Env-pw-0001");
  t.Answer({FakeHttp::Status(200, kLoginOK)});
  // Global flags come before the command words.
  auto r = t.Run(
      {"--output", "json", "--header", "X-Trace: t-1", "admin", "auth", "login", "--username", "alice"});
  ASSERT_EQ(ExitOf(r), 0) << MessageOf(r);

  ASSERT_EQ(t.Requests().size(), 1u);
  const api::HttpRequest& req = t.Requests()[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.url, CmdFixture::URLOf(api::kLoginPath));
  // FindHeader returns null when the header is absent, so the ASSERT guards the dereference below.
  const std::string* trace = api::testing::FindHeader(req, "X-Trace");
  ASSERT_NE(trace, nullptr) << "--header values go along";
  EXPECT_EQ(*trace, "t-1");
  // Login carries no Authorization header, even with custom headers set.
  EXPECT_EQ(api::testing::FindHeader(req, "Authorization"), nullptr);

  // ordered_json compares keys in order, so the summary must list its fields in exactly this
  // sequence and leave out both tokens.
  EXPECT_EQ(ParseOrdered(t.out.str()), (nlohmann::ordered_json{{"username", "alice"},
                                                               {"env", "dev"},
                                                               {"expiresAt", "2030-03-17T18:46:40Z"},
                                                               {"emailConfirmationSent", true}}))
      << t.out.str();
  EXPECT_FALSE(Has(t.out.str(), "at-fresh-0001")) << "the summary never shows a token";
  EXPECT_FALSE(Has(t.out.str(), "rt-fresh-0001"));
  // Stderr holds only the header warning; no password warning appears because the password came
  // from the variable.
  EXPECT_EQ(t.err.str(), "WARNING: 1 custom --header value(s) attached to every request.\n");
}

}  // namespace
}  // namespace tamrix::cli
