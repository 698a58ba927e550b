// An explicit --output json or yaml through the real binary for the commands whose result is a
// line of text (version, config get/path/set/envs, admin auth logout): the JSON parses and holds
// the facts the text states, and without the flag (or with plain, table or auto) the text is
// byte for byte what it always was.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <string>
#include <vector>

#include "config/environments.hpp"
#include "e2e/e2e_util.hpp"

namespace tamrix::e2e {
namespace {

class StructuredOutput : public HomeCase {
 protected:
  void SetUp() override { Seed(); }

  // The config file and one cached token for alice in dev, as a fresh case has them.
  void Seed() const {
    WriteConfig(
        "defaults:\n  output: auto\n  retries: 4\nenvironments:\n  prod:\n    auth:\n      username: ops\n");
    WriteTokens({json{{"env", "dev"},
                      {"username", "alice"},
                      {"accessToken", "at-never-printed"},
                      {"expiresAt", "2099-01-01T00:00:00Z"}}});
  }
};

TEST_F(StructuredOutput, JSONHoldsWhatTheTextSays) {
  struct Case {
    std::string name;
    Words args;
    std::string text;  // the usual output ("@config" stands for the config path)
    std::function<void(const json&)> check;
  };
  const std::string path = ConfigPath();
  const std::vector<Case> cases = {
      {"config path",
       {"config", "path"},
       path + "\n",
       [&](const json& j) {
         EXPECT_EQ(j, json({{"path", path}}));
       }},
      {"config get of a setting",
       {"config", "get", "defaults.retries"},
       "4\n",
       [](const json& j) {
         EXPECT_EQ(j, json({{"key", "defaults.retries"}, {"value", 4}}));
       }},
      {"config get of a default",
       {"config", "get", "Defaults.Insecure"},
       "false\n",
       [](const json& j) {
         EXPECT_EQ(j, json({{"key", "Defaults.Insecure"}, {"value", false}}));
       }},
      {"config get of a section",
       {"config", "get", "environments"},
       "prod:\n    auth:\n        username: ops\n",
       [](const json& j) {
         EXPECT_EQ(j,
                   json({{"key", "environments"}, {"value", {{"prod", {{"auth", {{"username", "ops"}}}}}}}}));
       }},
      {"config get of nothing",
       {"config", "get", "audit.path"},
       "(unset)\n",
       [](const json& j) {
         EXPECT_EQ(j, json({{"key", "audit.path"}, {"value", nullptr}}));
       }},
      {"config set",
       {"config", "set", "defaults.output", "plain"},
       "Set defaults.output = \"plain\"\n",
       [&](const json& j) {
         EXPECT_EQ(j, json({{"key", "defaults.output"}, {"value", "plain"}, {"path", path}}));
       }},
      {"logout",
       {"admin", "auth", "logout", "--username", "alice"},
       "Logged out alice@dev (local cache cleared).\n",
       [](const json& j) {
         EXPECT_EQ(j, json({{"username", "alice"}, {"environment", "dev"}, {"removed", true}}));
       }},
      {"logout with nothing cached",
       {"--env", "prod", "admin", "auth", "logout"},
       "No cached token for ops@prod; nothing to clear.\n",
       [](const json& j) {
         EXPECT_EQ(j, json({{"username", "ops"}, {"environment", "prod"}, {"removed", false}}));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each format in a fresh state (set and logout change it), so each sees the same facts.
    for (const std::string format : {"", "plain", "table", "auto", "json", "JSON"}) {
      Seed();
      Words args = c.args;
      if (!format.empty()) args.insert(args.begin(), {"--output", format});
      auto r = Run(args);
      ASSERT_EQ(r.exitCode, 0) << format << "\n" << Show(r);
      EXPECT_FALSE(Has(r.out + r.err, "at-never-printed"));
      if (util::ToLower(format) != "json") {
        EXPECT_EQ(r.out, c.text) << format;
        continue;
      }
      auto j = json::parse(r.out, nullptr, false);
      ASSERT_FALSE(j.is_discarded()) << r.out;
      c.check(j);
    }
  }
}

TEST_F(StructuredOutput, VersionStatesTheSameFactsAsItsLine) {
  auto text = Run({"version"});
  ASSERT_EQ(text.exitCode, 0) << Show(text);
  auto r = Run({"--output", "json", "version"});
  ASSERT_EQ(r.exitCode, 0) << Show(r);
  auto j = json::parse(r.out, nullptr, false);
  ASSERT_TRUE(j.is_object()) << r.out;
  EXPECT_EQ(j.size(), 4u) << r.out;
  EXPECT_EQ(text.out,
            fmt::format("tamrix {} (commit {}, built {}, {})\n", j.value("version", "?"),
                        j.value("commit", "?"), j.value("buildDate", "?"), j.value("runtime", "?")));
  // Like the line, it needs no readable configuration.
  WriteConfig("defaults: [broken\n");
  auto broken = Run({"--output", "yaml", "version"});
  EXPECT_EQ(broken.exitCode, 0) << Show(broken);
  EXPECT_TRUE(broken.out.starts_with("version: ")) << broken.out;
  for (const std::string format : {"plain", "table", "auto"}) {
    EXPECT_EQ(Run({"--output", format, "version"}).out, text.out) << format;
  }
  // A format no command takes is the usage error every command gives.
  auto bogus = Run({"--output", "bogus", "version"});
  EXPECT_EQ(bogus.exitCode, 2) << Show(bogus);
  EXPECT_EQ(bogus.out, "");
  EXPECT_TRUE(bogus.err.starts_with("error: invalid output format \"bogus\" (from --output)")) << bogus.err;
}

TEST_F(StructuredOutput, YAMLHasTheSameRecords) {
  struct Case {
    Words args;
    std::string out;
  };
  const std::vector<Case> cases = {
      {{"config", "path"}, "path: " + ConfigPath() + "\n"},
      {{"config", "get", "defaults.retries"}, "key: defaults.retries\nvalue: 4\n"},
      {{"config", "get", "audit.path"}, "key: audit.path\nvalue: null\n"},
      {{"admin", "auth", "logout", "--username", "alice"},
       "username: alice\nenvironment: dev\nremoved: true\n"},
      {{"config", "envs"},
       "- env: dev\n  url: " + config::LookupURL("dev").value_or("?") +
           "\n- env: prod\n  url: " + config::LookupURL("prod").value_or("?") +
           "\n- env: test\n  url: " + config::LookupURL("test").value_or("?") + "\n"},
  };
  for (const auto& c : cases) {
    Words args = {"--output", "yaml"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = Run(args);
    EXPECT_EQ(r.exitCode, 0) << Show(r);
    EXPECT_EQ(r.out, c.out) << util::ListV(c.args);
  }
}

}  // namespace
}  // namespace tamrix::e2e
