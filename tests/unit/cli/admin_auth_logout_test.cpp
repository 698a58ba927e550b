// admin auth logout on the fixture: which cached entry goes (the user's, in the invocation's
// environment, and no other), what is said about it, and the user name rules.
#include "cli/cmd/admin_auth_logout.hpp"

#include <gtest/gtest.h>

#include "unit/cli/cmd_fixture.hpp"

namespace tamrix::cli {
namespace {

using namespace testing;

const util::Time kLater = util::Time::FromUnix(1'900'003'600);

// Three entries are seeded, sharing a user across environments and an environment across users.
// Removal must therefore match both environment and user, and every entry not named in gone must
// survive.
TEST(AdminAuthLogout, RemovesOnlyTheNamedEntry) {
  struct Case {
    std::string name;
    std::string config;
    Words args;
    std::vector<std::string> gone;  // "env/user" removed; every other seeded entry stays
    std::string out;
    std::string err;
  };
  // The note is printed to stderr only when an entry was actually removed; the "nothing to clear"
  // cases expect stderr empty.
  const std::string note = "Note: the server token may still be valid until its natural expiry.\n";
  const std::vector<Case> cases = {
      {"flag",
       "",
       {"admin", "auth", "logout", "--username", "alice"},
       {"dev/alice"},
       "Logged out alice@dev (local cache cleared).\n",
       note},
      {"user from config",
       "environments:\n  dev:\n    auth:\n      username: bob\n",
       {"admin", "auth", "logout"},
       {"dev/bob"},
       "Logged out bob@dev (local cache cleared).\n",
       note},
      {"flag beats config",
       "environments:\n  dev:\n    auth:\n      username: bob\n",
       {"admin", "auth", "logout", "--username", "alice"},
       {"dev/alice"},
       "Logged out alice@dev (local cache cleared).\n",
       note},
      {"--env names the environment",
       "",
       {"--env", "test", "admin", "auth", "logout", "--username", "alice"},
       {"test/alice"},
       "Logged out alice@test (local cache cleared).\n",
       note},
      {"nobody cached under that name",
       "",
       {"admin", "auth", "logout", "--username", "carol"},
       {},
       "No cached token for carol@dev; nothing to clear.\n",
       ""},
      {"the name is exact",
       "",
       {"admin", "auth", "logout", "--username", "Alice"},
       {},
       "No cached token for Alice@dev; nothing to clear.\n",
       ""},
  };
  const std::vector<secret::Entry> seeded = {
      {"dev", "alice", "at-dev-alice", "", kLater},
      {"dev", "bob", "at-dev-bob", "", kLater},
      {"test", "alice", "at-test-alice", "", kLater},
  };
  for (const auto& c : cases) {
    CmdFixture t;
    if (!c.config.empty()) t.WriteConfig(c.config);
    for (const auto& e : seeded) t.Seed(e);
    auto r = t.Run(c.args);
    ASSERT_EQ(ExitOf(r), 0) << c.name << ": " << MessageOf(r);
    EXPECT_EQ(t.out.str(), c.out) << c.name;
    EXPECT_EQ(t.err.str(), c.err) << c.name;
    // Logout only touches the local cache and sends no request.
    EXPECT_TRUE(t.Requests().empty()) << c.name << ": logout is local";
    for (const auto& e : seeded) {
      // Each seeded entry's "env/user" key is looked up in gone to decide whether it should still
      // be cached.
      const bool gone = std::ranges::find(c.gone, e.Env + "/" + e.Username) != c.gone.end();
      EXPECT_EQ(t.Cached(e.Env, e.Username).has_value(), !gone)
          << c.name << ": " << e.Env << "/" << e.Username;
    }
    // Every seeded access token starts with "at-", so this catches any token echoed to the output.
    EXPECT_FALSE(Has(t.out.str() + t.err.str(), "at-")) << c.name << ": a token was shown";
  }
}

// With no token file, logout reports nothing to clear and does not create the file.
TEST(AdminAuthLogout, WithoutACacheFileNothingIsCreated) {
  CmdFixture t;
  auto r = t.Run({"admin", "auth", "logout", "--username", "alice"});
  ASSERT_EQ(ExitOf(r), 0) << MessageOf(r);
  EXPECT_EQ(t.out.str(), "No cached token for alice@dev; nothing to clear.\n");
  EXPECT_EQ(t.TokensText(), std::nullopt);
}

// Without a user name, logout fails before the store is opened (storesOpened stays 0), so the
// seeded file is unchanged.
TEST(AdminAuthLogout, WithoutAUserNameItStopsBeforeTheStore) {
  CmdFixture t;
  t.Seed({"dev", "alice", "at-dev-alice", "", kLater});
  // The file's text before the run is kept to show it is unchanged afterwards.
  const auto before = t.TokensText();
  auto r = t.Run({"admin", "auth", "logout"});
  EXPECT_EQ(ExitOf(r), 2);
  EXPECT_EQ(CodeOf(r), "USAGE_ERROR");
  EXPECT_EQ(MessageOf(r), "--username is required (or set environments.dev.auth.username in config)");
  EXPECT_EQ(t.storesOpened, 0);
  EXPECT_EQ(t.TokensText(), before);
  EXPECT_EQ(t.out.str(), "");
}

TEST(AdminAuthLogout, AnUnreadableCacheIsAnErrorThatKeepsTheFile) {
  CmdFixture t;
  // The file has to be left byte for byte as written.
  const std::string broken = "{\"dev/alice\": [not json";
  t.WriteFile("cache/tamrix/tokens.json", broken);
  auto r = t.Run({"admin", "auth", "logout", "--username", "alice"});
  // A cache that cannot be parsed is a SECRET_ERROR with exit 8 naming the file, not a silent
  // "nothing to clear".
  EXPECT_EQ(ExitOf(r), 8) << MessageOf(r);
  EXPECT_EQ(CodeOf(r), "SECRET_ERROR");
  EXPECT_TRUE(Has(MessageOf(r), t.TokensPath())) << MessageOf(r);
  EXPECT_EQ(t.TokensText(), broken);
  EXPECT_EQ(t.out.str(), "");
}

}  // namespace
}  // namespace tamrix::cli
