// admin auth login / logout / whoami through the real binary against the simulator: every
// password source and its precedence, username errors before any password is read, what a
// failed login leaves behind, the cached entries and what whoami shows of them.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "e2e/e2e_util.hpp"
#include "util/timeutil.hpp"

namespace tamrix::e2e {
namespace {

const std::string kPasswordFlagWarning =
    "WARNING: --password=<value> exposes the password to the OS process list. Use --password-stdin or "
    "TAMRIX_PASSWORD instead.\n";

// An RFC 3339 time `seconds` from now, in UTC.
std::string FromNow(int64_t seconds) {
  auto now = util::Time::Now();
  // Only whole seconds are shifted; FormatRFC3339 drops the fraction anyway.
  now.sec += seconds;
  // UTC() sets the offset to zero, so the text ends in "Z".
  return util::FormatRFC3339(now.UTC());
}

using AdminAuth = SimCase;

// Each case is a separate login with its own flags, standard input and environment. The test then
// checks the exit code, the single login request or its absence, the warning, and that the
// password appears nowhere in the output.
TEST_F(AdminAuth, PasswordSourcesAndTheirPrecedence) {
  const std::string pw = kSimAdminPassword;
  struct Case {
    std::string name;
    Words flags;                    // after "admin auth login --username sysadmin"
    std::optional<std::string> in;  // standard input (a pipe)
    EnvOverrides env;
    int exit;
    // `sent` being nullopt means no login request may reach the simulator.
    std::optional<std::string> sent;  // the Password the gateway received; nullopt = nothing sent
    std::string errHas;               // a line stderr must contain
  };
  // Trailing CR and LF are cut from the stdin line, but spaces are kept, so " pw " reaches the
  // gateway and is refused with exit 3, and only the first line counts. An empty stdin is an empty
  // password: it stops with exit 2 before any request even though TAMRIX_PASSWORD is set. An empty
  // --password falls through to the variable. The flag outranks stdin and the variable, and stdin
  // outranks the variable.
  const std::vector<Case> cases = {
      {"stdin with CRLF", {"--password-stdin"}, pw + "\r\n", {}, 0, pw, ""},
      {"stdin ending in mixed line ends", {"--password-stdin"}, pw + "\n\r\r\n", {}, 0, pw, ""},
      {"stdin keeps spaces", {"--password-stdin"}, " " + pw + " \n", {}, 3, " " + pw + " ", ""},
      {"stdin first line only", {"--password-stdin"}, pw + "\nsecond line\n", {}, 0, pw, ""},
      {"stdin wins over the variable",
       {"--password-stdin"},
       pw + "\n",
       {{"TAMRIX_PASSWORD", "env-wrong"}},
       0,
       pw,
       ""},
      {"empty stdin is an empty password",
       {"--password-stdin"},
       "",
       {{"TAMRIX_PASSWORD", pw}},
       2,
       std::nullopt,
       "error: Login: Username and Password are required\n"},
      {"variable, untrimmed", {}, std::nullopt, {{"TAMRIX_PASSWORD", pw}}, 0, pw, ""},
      {"variable with --no-prompt", {"--no-prompt"}, std::nullopt, {{"TAMRIX_PASSWORD", pw}}, 0, pw, ""},
      {"flag wins over stdin",
       {"--password", pw, "--password-stdin"},
       "stdin-wrong\n",
       {},
       0,
       pw,
       kPasswordFlagWarning},
      {"flag wins over the variable",
       {"--password", pw},
       std::nullopt,
       {{"TAMRIX_PASSWORD", "env-wrong"}},
       0,
       pw,
       kPasswordFlagWarning},
      {"empty flag counts as not given",
       {"--password", ""},
       std::nullopt,
       {{"TAMRIX_PASSWORD", pw}},
       0,
       pw,
       ""},
      {"empty variable and --no-prompt",
       {"--no-prompt"},
       std::nullopt,
       {{"TAMRIX_PASSWORD", ""}},
       2,
       std::nullopt,
       "error: password required but --no-prompt is set; pipe via --password-stdin or export "
       "TAMRIX_PASSWORD\n"},
      {"no source, input not a terminal",
       {},
       std::nullopt,
       {},
       2,
       std::nullopt,
       "error: stdin is not a terminal; pass --password-stdin or set TAMRIX_PASSWORD\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty request log, so RequestsTo("login") sees only this run.
    ASSERT_TRUE(sim().ClearRequests());
    Words args = {"admin", "auth", "login", "--username", kSimAdmin};
    // --no-prompt is a global flag; it may stand anywhere.
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto r = Run(args, c.env, c.in);
    EXPECT_EQ(r.exitCode, c.exit) << c.name << "\n" << Show(r);
    auto reqs = RequestsTo("login");
    if (c.sent) {
      // Exactly one login request, so no retry with another source.
      ASSERT_EQ(reqs.size(), 1u) << c.name;
      // The body is parsed without exceptions.
      auto body = json::parse(reqs[0].value("body", ""), nullptr, false);
      EXPECT_EQ(body.value("Password", "<none>"), *c.sent) << c.name;
      EXPECT_EQ(body.value("Username", ""), kSimAdmin) << c.name;
    } else {
      EXPECT_TRUE(reqs.empty()) << c.name;
    }
    if (!c.errHas.empty()) {
      EXPECT_TRUE(Has(r.err, c.errHas)) << c.name << "\n" << r.err;
    }
    // The warning must appear exactly in the cases that expect it and in no other, which also
    // covers the empty --password case.
    EXPECT_EQ(Has(r.err, "WARNING: --password=<value>"), c.errHas == kPasswordFlagWarning) << c.name << "\n"
                                                                                           << r.err;
    // The password must not be echoed in any case, failures included.
    EXPECT_FALSE(Has(r.out + r.err, pw)) << c.name;
  }
}

TEST_F(AdminAuth, UsernameIsCheckedBeforeAnyPasswordIsRead) {
  struct Case {
    Words globals;
    std::string env;
  };
  // Two environments times three password sources gives six runs, and each must stop at the
  // missing user name.
  for (const auto& c : std::vector<Case>{{{}, "dev"}, {{"--env", "prod"}, "prod"}}) {
    for (const Words& source : std::vector<Words>{{"--password", "x"}, {"--password-stdin"}, {}}) {
      Words args = c.globals;
      args.insert(args.end(), {"admin", "auth", "login"});
      args.insert(args.end(), source.begin(), source.end());
      // Standard input offers a password every time. The exact stderr match below shows it was
      // neither read nor prompted for.
      auto r = Run(args, {}, "typed-password\n");
      const std::string label = ::testing::PrintToString(args);
      EXPECT_EQ(r.exitCode, 2) << label << "\n" << Show(r);
      // No password warning, no prompt, nothing sent: only the base-URL warning and the error.
      EXPECT_EQ(r.err, BaseURLWarning() + "error: --username is required (or set environments." + c.env +
                           ".auth.username in config)\n")
          << label;
      EXPECT_EQ(r.out, "");
    }
  }
  // logout needs the user name as well, and names the default environment dev in its error.
  auto logout = Run({"admin", "auth", "logout"});
  EXPECT_EQ(logout.exitCode, 2) << Show(logout);
  EXPECT_TRUE(
      Has(logout.err, "error: --username is required (or set environments.dev.auth.username in config)\n"));
  // Nothing in this test so far reached the simulator.
  EXPECT_TRUE(sim().Requests().empty());

  // The configured user name of the active environment is used.
  WriteConfig("environments:\n  dev:\n    auth:\n      username: " + std::string(kSimAdmin) + "\n");
  auto r = Run({"admin", "auth", "login", "--password-stdin"}, {}, std::string(kSimAdminPassword) + "\n");
  EXPECT_EQ(r.exitCode, 0) << Show(r);
  EXPECT_EQ(json::parse(r.out, nullptr, false).value("username", ""), kSimAdmin) << r.out;
}

TEST_F(AdminAuth, FailedLoginIsAuditedAndTouchesNoTokenFile) {
  EnableAudit();
  auto bad =
      Run({"admin", "auth", "login", "--username", kSimAdmin}, {{"TAMRIX_PASSWORD", "wrong-password"}});
  // In these tests exit 3 marks a login the gateway refused.
  EXPECT_EQ(bad.exitCode, 3) << Show(bad);
  EXPECT_EQ(bad.out, "");
  // The token store is chosen before the password goes out, so its notice comes first.
  EXPECT_TRUE(bad.err.starts_with(BaseURLWarning())) << bad.err;
  EXPECT_TRUE(
      bad.err.ends_with("error: POST " + std::string(kLoginPath) +
                        " -> 401: Invalid username or password.\nhint:  Re-run `tamrix admin auth login`.\n"))
      << bad.err;
  // No token file can be read after the refused login.
  EXPECT_FALSE(ReadOr(TokensPath())) << "a failed login wrote the token file";

  auto good =
      Run({"admin", "auth", "login", "--username", kSimAdmin}, {{"TAMRIX_PASSWORD", kSimAdminPassword}});
  ASSERT_EQ(good.exitCode, 0) << Show(good);
  // The successful login prints nothing on stderr beyond the two notices.
  EXPECT_EQ(good.err, BaseURLWarning() + StoreNotice());

  auto lines = AuditLines();
  // One audit line per login, failed or not.
  ASSERT_EQ(lines.size(), 2u);
  // Exactly these members, in this order.
  const std::string firstLine = util::Split(ReadOr(AuditPath()).value_or(""), '\n')[0];
  size_t at = 0;
  for (const char* key : {"time", "command", "env", "username", "method", "url", "outcome", "errorCode"}) {
    // Each search starts where the previous key was found, so a key written before its predecessor
    // is reported missing.
    auto pos = firstLine.find("\"" + std::string(key) + "\":", at);
    EXPECT_NE(pos, std::string::npos) << key << " missing or out of order: " << firstLine;
    // After a miss, `at` stays put, so the later keys are still checked against the last one
    // found.
    at = pos == std::string::npos ? at : pos;
  }
  EXPECT_EQ(lines[0]["command"], "admin auth login");
  EXPECT_EQ(lines[0]["env"], "dev");
  EXPECT_EQ(lines[0]["username"], kSimAdmin);
  EXPECT_EQ(lines[0]["method"], "POST");
  EXPECT_EQ(lines[0]["url"], kLoginPath);
  EXPECT_EQ(lines[0]["outcome"], "error");
  EXPECT_EQ(lines[0]["errorCode"], "UNAUTHORIZED");
  // Eight members means the failed line carries no httpStatus or requestId.
  EXPECT_EQ(lines[0].size(), 8u) << lines[0];
  EXPECT_EQ(lines[1]["outcome"], "ok");
  EXPECT_FALSE(lines[1].contains("errorCode")) << lines[1];
  EXPECT_FALSE(lines[1].contains("httpStatus")) << lines[1];
  EXPECT_FALSE(lines[1].contains("requestId")) << lines[1];
  // The audit time is written in UTC.
  EXPECT_TRUE(lines[1].value("time", "").ends_with("Z")) << lines[1];
  EXPECT_EQ(ModeOf(AuditPath()), 0600);
  EXPECT_EQ(ModeOf(home.StateDir() + "/tamrix"), 0700);
}

TEST_F(AdminAuth, LoginCachesTheTokensAndShowsNoneOfThem) {
  auto r = Run({"admin", "auth", "login", "--username", kSimAdmin}, {{"TAMRIX_PASSWORD", kSimAdminPassword}});
  ASSERT_EQ(r.exitCode, 0) << Show(r);
  auto summary = json::parse(r.out, nullptr, false);
  ASSERT_TRUE(summary.is_object()) << r.out;
  // The first quote in the output belongs to "username", so it is the first key.
  EXPECT_EQ(r.out.find("\"username\""), r.out.find('"')) << "first key must be username:\n" << r.out;
  // Four members means no token is among them.
  EXPECT_EQ(summary.size(), 4u) << r.out;
  EXPECT_EQ(summary["username"], kSimAdmin);
  EXPECT_EQ(summary["env"], "dev");
  EXPECT_EQ(summary["emailConfirmationSent"], false);
  ASSERT_TRUE(summary["expiresAt"].is_string());

  EXPECT_EQ(ModeOf(TokensPath()), 0600);
  EXPECT_EQ(ModeOf(home.CacheDir() + "/tamrix"), 0700);
  auto file = json::parse(ReadOr(TokensPath()).value_or(""), nullptr, false);
  // Entries are keyed "<env>/<username>".
  const auto& entry = file["entries"]["dev/" + std::string(kSimAdmin)];
  ASSERT_TRUE(entry.is_object()) << file;
  const std::string access = entry.value("accessToken", "");
  const std::string refresh = entry.value("refreshToken", "");
  ASSERT_FALSE(access.empty());
  EXPECT_EQ(entry["expiresAt"], summary["expiresAt"]);

  // Signing in again replaces the cached entry.
  auto again =
      Run({"admin", "auth", "login", "--username", kSimAdmin}, {{"TAMRIX_PASSWORD", kSimAdminPassword}});
  ASSERT_EQ(again.exitCode, 0) << Show(again);
  auto file2 = json::parse(ReadOr(TokensPath()).value_or(""), nullptr, false);
  EXPECT_EQ(file2["entries"].size(), 1u) << file2;
  // Together with the single entry, the changed access token shows that the entry was replaced and
  // not added.
  EXPECT_NE(file2["entries"]["dev/" + std::string(kSimAdmin)].value("accessToken", ""), access);

  // Each output format of whoami is checked separately.
  for (const std::string format : {"json", "plain", "table"}) {
    auto who = Run({"--output", format, "admin", "auth", "whoami"});
    EXPECT_EQ(who.exitCode, 0) << Show(who);
    // Tokens from both logins are checked against whoami's output and the first login's output.
    for (const auto& secret :
         {access, refresh, file2["entries"]["dev/" + std::string(kSimAdmin)].value("accessToken", "")}) {
      // A token the gateway did not return is empty and is skipped.
      if (!secret.empty()) {
        EXPECT_FALSE(Has(who.out + who.err + r.out + r.err, secret)) << format;
      }
    }
  }
}

TEST_F(AdminAuth, WhoamiListsTheEntriesOfTheActiveEnvironment) {
  auto empty = Run({"admin", "auth", "whoami"});
  ASSERT_EQ(empty.exitCode, 0) << Show(empty);
  // With no cache file, whoami still succeeds and reports the file path and hasEntries false.
  EXPECT_EQ(json::parse(empty.out, nullptr, false),
            (json{{"env", "dev"}, {"cacheFile", TokensPath()}, {"hasEntries", false}}))
      << empty.out;
  EXPECT_EQ(empty.err, BaseURLWarning() + StoreNotice());

  // One expiry an hour away and one ten seconds away.
  const std::string later = FromNow(3600), soon = FromNow(10);
  // Two dev entries and one prod entry; only bob has a refresh token.
  WriteTokens({
      {{"env", "dev"}, {"username", "alice"}, {"accessToken", "at-alice"}, {"expiresAt", later}},
      {{"env", "dev"},
       {"username", "bob"},
       {"accessToken", "at-bob"},
       {"refreshToken", "rt-bob"},
       {"expiresAt", soon}},
      {{"env", "prod"}, {"username", "carol"}, {"accessToken", "at-carol"}, {"expiresAt", later}},
  });
  auto r = Run({"admin", "auth", "whoami"});
  ASSERT_EQ(r.exitCode, 0) << Show(r);
  auto got = json::parse(r.out, nullptr, false);
  EXPECT_EQ(got["hasEntries"], true);
  // Only the two dev entries are listed, because dev is the active environment.
  ASSERT_EQ(got["identities"].size(), 2u) << r.out;
  EXPECT_EQ(got["identities"][0],
            (json{{"username", "alice"}, {"env", "dev"}, {"expiresAt", later}, {"expired", false}}));
  // Ten seconds before the expiry is inside the 30-second margin.
  EXPECT_EQ(got["identities"][1],
            (json{{"username", "bob"}, {"env", "dev"}, {"expiresAt", soon}, {"expired", true}}));
  // No access or refresh token appears in whoami's output.
  for (const char* token : {"at-alice", "at-bob", "rt-bob", "at-carol"})
    EXPECT_FALSE(Has(r.out + r.err, token));

  auto prod = Run({"--env", "prod", "admin", "auth", "whoami"});
  auto prodJSON = json::parse(prod.out, nullptr, false);
  // Switching to prod with --env lists carol alone.
  ASSERT_EQ(prodJSON["identities"].size(), 1u) << prod.out;
  EXPECT_EQ(prodJSON["identities"][0]["username"], "carol");
}

TEST_F(AdminAuth, LogoutIsLocalAndSaysWhetherItRemovedAnything) {
  WriteTokens(
      {{{"env", "dev"}, {"username", "alice"}, {"accessToken", "at-alice"}, {"expiresAt", FromNow(3600)}},
       {{"env", "prod"}, {"username", "alice"}, {"accessToken", "at-alice-prod"}}});
  const std::string note = "Note: the server token may still be valid until its natural expiry.\n";
  struct Case {
    Words args;
    std::string out;
    bool note;  // the reminder about the server-side token follows a removal only
  };
  // The cases run in order: ghost finds nothing, alice's entry is removed, then alice finds
  // nothing.
  const std::vector<Case> cases = {
      {{"admin", "auth", "logout", "--username", "ghost"},
       "No cached token for ghost@dev; nothing to clear.\n",
       false},
      {{"admin", "auth", "logout", "--username", "alice"},
       "Logged out alice@dev (local cache cleared).\n",
       true},
      {{"admin", "auth", "logout", "--username", "alice"},
       "No cached token for alice@dev; nothing to clear.\n",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    auto r = Run(c.args);
    // Logout exits 0 whether or not it removed anything.
    EXPECT_EQ(r.exitCode, 0) << Show(r);
    EXPECT_EQ(r.out, c.out);
    // The note about the server token must follow a removal and nothing else.
    EXPECT_EQ(r.err.ends_with(note), c.note) << r.err;
  }
  auto file = json::parse(ReadOr(TokensPath()).value_or(""), nullptr, false);
  // Only dev/alice is gone; prod/alice stays.
  EXPECT_FALSE(file["entries"].contains("dev/alice")) << file;
  EXPECT_TRUE(file["entries"].contains("prod/alice")) << "logout touched another environment: " << file;
  // Logout works on the local cache alone.
  EXPECT_TRUE(sim().Requests().empty()) << "logout must not call the gateway";
}

TEST_F(AdminAuth, LogoutWithNothingCachedCreatesNoFile) {
  auto r = Run({"admin", "auth", "logout", "--username", "ghost"});
  EXPECT_EQ(r.exitCode, 0) << Show(r);
  EXPECT_EQ(r.out, "No cached token for ghost@dev; nothing to clear.\n");
  // ModeOf returning -1 means no token file exists.
  EXPECT_EQ(ModeOf(TokensPath()), -1) << "logout wrote a token file";
}

}  // namespace
}  // namespace tamrix::e2e
