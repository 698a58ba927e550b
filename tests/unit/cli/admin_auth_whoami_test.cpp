// admin auth whoami on the fixture: the cached identities of the invocation's environment, judged
// expired by the factory's clock, and never a token.
#include "cli/cmd/admin_auth_whoami.hpp"

#include <gtest/gtest.h>

#include "unit/cli/cmd_fixture.hpp"

namespace tamrix::cli {
namespace {

using namespace testing;

// The dev entries cover each expiry case. Alice is 3600 s ahead, so not expired. Bob is 1000 s
// past, so expired. Carol is only 20 s ahead, inside the 30 s margin, so expired. Dave has a zero
// Time, so never expired and rendered as year 0001.
TEST(AdminAuthWhoami, ListsTheEnvironmentsEntriesWithTheirExpiry) {
  // Relative to the fixture's clock (kNow = 1'900'000'000): an entry counts as expired from 30 s
  // before its expiry on, and one without expiry never does.
  const std::vector<secret::Entry> seeded = {
      {"dev", "alice", "at-secret-alice", "rt-secret-alice", util::Time::FromUnix(1'900'003'600)},
      {"dev", "bob", "at-secret-bob", "", util::Time::FromUnix(1'899'999'000)},
      {"dev", "carol", "at-secret-carol", "", util::Time::FromUnix(1'900'000'020)},
      {"dev", "dave", "at-secret-dave", "", util::Time{}},
      {"test", "erin", "at-secret-erin", "", util::Time::FromUnix(1'900'003'600)},
  };
  // Rows are ordered_json, so key order counts when compared.
  auto row = [](const std::string& user, const std::string& env, const std::string& at, bool expired) {
    return nlohmann::ordered_json{{"username", user}, {"env", env}, {"expiresAt", at}, {"expired", expired}};
  };
  struct Case {
    std::string name;
    Words args;
    std::string env;
    nlohmann::ordered_json identities;  // null: none cached
  };
  const std::vector<Case> cases = {
      {"the active environment",
       {"--output", "json", "admin", "auth", "whoami"},
       "dev",
       {row("alice", "dev", "2030-03-17T18:46:40Z", false), row("bob", "dev", "2030-03-17T17:30:00Z", true),
        row("carol", "dev", "2030-03-17T17:47:00Z", true),
        row("dave", "dev", "0001-01-01T00:00:00Z", false)}},
      {"--env",
       {"--env", "test", "--output", "json", "admin", "auth", "whoami"},
       "test",
       {row("erin", "test", "2030-03-17T18:46:40Z", false)}},
      {"an environment with nothing cached",
       {"--env", "prod", "--output", "json", "admin", "auth", "whoami"},
       "prod",
       nullptr},
  };
  for (const auto& c : cases) {
    CmdFixture t;
    for (const auto& e : seeded) t.Seed(e);
    auto r = t.Run(c.args);
    ASSERT_EQ(ExitOf(r), 0) << c.name << ": " << MessageOf(r);
    // The summary always has env, cacheFile and hasEntries; identities is added only when the
    // environment has entries.
    nlohmann::ordered_json want = {
        {"env", c.env}, {"cacheFile", t.TokensPath()}, {"hasEntries", !c.identities.is_null()}};
    if (!c.identities.is_null()) want["identities"] = c.identities;
    EXPECT_EQ(ParseOrdered(t.out.str()), want) << c.name << "\n" << t.out.str();
    // Every seeded token contains "secret", so no token may appear in stdout or stderr.
    EXPECT_FALSE(Has(t.out.str() + t.err.str(), "secret")) << c.name << ": a token was shown";
    EXPECT_TRUE(t.Requests().empty()) << c.name;
  }
}

// With expiry at 1'900'000'000, a clock 31 s earlier is not expired, 29 s earlier is expired, and
// 1 s after is expired. Exactly 30 s before is not tested.
TEST(AdminAuthWhoami, TheClockDecidesExpiry) {
  const secret::Entry entry{"dev", "alice", "at-1", "", util::Time::FromUnix(1'900'000'000)};
  struct Case {
    util::Time now;
    bool expired;
  };
  const std::vector<Case> cases = {
      {util::Time::FromUnix(1'899'999'969), false},
      {util::Time::FromUnix(1'899'999'971), true},  // within 30 s of the expiry
      {util::Time::FromUnix(1'900'000'001), true},
  };
  for (const auto& c : cases) {
    CmdFixture t;
    t.Seed(entry);
    // Setting now replaces the fixture's clock, which is the clock the command's expiry check
    // uses.
    t.now = c.now;
    auto r = t.Run({"--output", "json", "admin", "auth", "whoami"});
    ASSERT_EQ(ExitOf(r), 0) << MessageOf(r);
    auto doc = ParseOrdered(t.out.str());
    ASSERT_TRUE(doc.contains("identities")) << t.out.str();
    EXPECT_EQ(doc["identities"][0]["expired"], c.expired) << util::FormatRFC3339(c.now);
  }
}

// With no token file, hasEntries is false, the identities key is absent, and the file is not
// created.
TEST(AdminAuthWhoami, WithoutACacheFileItSaysSoAndCreatesNothing) {
  CmdFixture t;
  auto r = t.Run({"admin", "auth", "whoami"});  // piped output: JSON by default
  ASSERT_EQ(ExitOf(r), 0) << MessageOf(r);
  EXPECT_EQ(ParseOrdered(t.out.str()),
            (nlohmann::ordered_json{{"env", "dev"}, {"cacheFile", t.TokensPath()}, {"hasEntries", false}}))
      << t.out.str();
  EXPECT_EQ(t.TokensText(), std::nullopt);
}

}  // namespace
}  // namespace tamrix::cli
