// config view --origin and config get --origin on the fixture: each value with where it comes from
// (default, the file and the key's line, a TAMRIX_ variable, a global flag), in the plain form and
// as JSON or YAML, with secrets masked in the view as they are without --origin.
#include <gtest/gtest.h>

#include "unit/cli/cmd_fixture.hpp"

namespace tamrix::cli {
namespace {

using namespace testing;

constexpr const char* kConfig =
    "activeEnvironment: dev\n"       // 1
    "defaults:\n"                    // 2
    "    output: plain\n"            // 3
    "    timeout: 20s\n"             // 4
    "environments:\n"                // 5
    "    prod:\n"                    // 6
    "        timeout: 1m\n"          // 7
    "        auth:\n"                // 8
    "            username: alice\n"  // 9
    "            password: hunter2-in-file\n";

TEST(ConfigViewOrigin, NamesTheSourceOfEveryValue) {
  CmdFixture t;
  t.WriteConfig(kConfig);
  t.env.Set("TAMRIX_DEFAULTS_RETRIES", "7");
  // --env prod makes prod the viewed environment, so only its keys appear. --timeout overrides
  // both defaults.timeout and the active environment's timeout, so both report flag:--timeout even
  // though the file sets 20s and 1m.
  auto r = t.Run({"--env", "prod", "--timeout", "45s", "config", "view", "--origin"});
  ASSERT_EQ(ExitOf(r), 0) << MessageOf(r);
  const std::string file = "file:" + t.ConfigPath();
  EXPECT_EQ(t.out.str(),
            "flag:--env\tactiveenvironment: prod\n"
            "default\tdefaults.insecure: false\n"
            "default\tdefaults.logformat: text\n" +
                file + ":3\tdefaults.output: plain\n" +
                "env:TAMRIX_DEFAULTS_RETRIES\tdefaults.retries: \"7\"\n"
                "flag:--timeout\tdefaults.timeout: 45s\n" +
                file + ":10\tenvironments.prod.auth.password: \"***\"\n" + file +
                ":9\tenvironments.prod.auth.username: alice\n" +
                "flag:--timeout\tenvironments.prod.timeout: 45s\n");
  // Searching for the prefix hunter2 also catches a partial leak of the password.
  EXPECT_FALSE(Has(t.out.str() + t.err.str(), "hunter2"));
}

TEST(ConfigViewOrigin, StructuredOnlyWhenTheFlagAsksForIt) {
  struct Case {
    std::string name;
    Words args;
    bool json;  // else YAML
  };
  const std::vector<Case> cases = {
      {"json", {"--output", "json", "config", "view", "--origin"}, true},
      {"JSON in capitals", {"--output", "JSON", "config", "view", "--origin"}, true},
      {"yaml", {"--output", "yaml", "config", "view", "--origin"}, false},
  };
  for (const auto& c : cases) {
    CmdFixture t;
    t.WriteConfig(kConfig);
    auto r = t.Run(c.args);
    ASSERT_EQ(ExitOf(r), 0) << c.name << ": " << MessageOf(r);
    const std::string out = t.out.str();
    EXPECT_FALSE(Has(out, "hunter2")) << c.name;
    // YAML rows are checked as text: each record is a list item with key, value and origin, and
    // the timeout value is quoted as "20s".
    if (!c.json) {
      EXPECT_TRUE(
          Has(out, "- key: defaults.timeout\n  value: \"20s\"\n  origin: file:" + t.ConfigPath() + ":4\n"))
          << c.name << "\n"
          << out;
      EXPECT_TRUE(Has(out, "- key: environments.prod.auth.password\n  value: \"***\"\n  origin: file:"))
          << out;
      continue;
    }
    auto j = ParseOrdered(out);
    ASSERT_TRUE(j.is_array()) << c.name << "\n" << out;
    std::map<std::string, nlohmann::ordered_json> byKey;
    for (const auto& item : j) {
      // Each JSON record has exactly key, value and origin. Indexing records by key makes the
      // checks below independent of their order.
      ASSERT_EQ(item.size(), 3u) << item.dump();
      byKey[item.at("key").get<std::string>()] = item;
    }
    EXPECT_EQ(byKey["defaults.output"].at("value"), "json") << c.name;  // the flag's value
    EXPECT_EQ(byKey["defaults.output"].at("origin"), "flag:--output") << c.name;
    EXPECT_EQ(byKey["defaults.timeout"].at("origin"), "file:" + t.ConfigPath() + ":4") << c.name;
    // JSON keeps types, so retries is the number 3 and insecure is the boolean false, not strings.
    EXPECT_EQ(byKey["defaults.retries"].at("value"), 3) << c.name;  // typed, not text
    EXPECT_EQ(byKey["defaults.insecure"].at("value"), false) << c.name;
    EXPECT_EQ(byKey["environments.prod.auth.password"].at("value"), "***") << c.name;
  }

  // --output plain, table or auto keep the plain form (and so does a format from the settings).
  for (const Words& args :
       {Words{"--output", "table", "config", "view", "--origin"},
        Words{"--output", "auto", "config", "view", "--origin"}, Words{"config", "view", "--origin"}}) {
    CmdFixture t;
    // The file asks for json, yet the plain form must result, since only the --output flag selects
    // a structured form here.
    t.WriteConfig("defaults:\n    output: json\n");
    ASSERT_EQ(ExitOf(t.Run(args)), 0);
    // The plain form starts with the activeenvironment row, which has the default origin.
    EXPECT_TRUE(t.out.str().starts_with("default\tactiveenvironment: dev\n")) << t.out.str();
  }
}

TEST(ConfigGetOrigin, PrintsTheOriginBeforeTheValue) {
  struct Case {
    std::string name;
    Words globals;
    std::vector<std::pair<std::string, std::string>> env;
    std::string key;
    std::string out;  // "@file" stands for "file:" and the path
  };
  // "@file" rows cite kConfig lines: 4 for the default timeout, 7 for prod's timeout and 9 for the
  // username. TAMRIX_ENV feeds activeEnvironment although its name does not follow the key path.
  // --timeout without --env leaves prod's timeout at file:7.
  const std::vector<Case> cases = {
      {"built-in default", {}, {}, "defaults.retries", "default\t3\n"},
      {"file with the line", {}, {}, "defaults.timeout", "@file:4\t20s\n"},
      {"nested key in any case", {}, {}, "Environments.Prod.Auth.Username", "@file:9\talice\n"},
      {"variable",
       {},
       {{"TAMRIX_DEFAULTS_TIMEOUT", "5s"}},
       "defaults.timeout",
       "env:TAMRIX_DEFAULTS_TIMEOUT\t5s\n"},
      {"bound variable", {}, {{"TAMRIX_ENV", "prod"}}, "activeEnvironment", "env:TAMRIX_ENV\tprod\n"},
      {"flag over variable",
       {"--output", "table"},
       {{"TAMRIX_DEFAULTS_OUTPUT", "json"}},
       "defaults.output",
       "flag:--output\ttable\n"},
      {"--retries", {"--retries", "0"}, {}, "defaults.retries", "flag:--retries\t0\n"},
      {"--insecure", {"--insecure"}, {}, "defaults.insecure", "flag:--insecure\ttrue\n"},
      {"--log-format", {"--log-format", "json"}, {}, "defaults.logFormat", "flag:--log-format\tjson\n"},
      {"per-environment key under --env",
       {"--env", "prod", "--timeout", "2s"},
       {},
       "environments.prod.timeout",
       "flag:--timeout\t2s\n"},
      {"another environment's key keeps its origin",
       {"--timeout", "2s"},
       {},
       "environments.prod.timeout",
       "@file:7\t1m\n"},
      {"unset", {}, {}, "audit.path", "(unset)\n"},
      {"a section lists its settings",
       {},
       {},
       "environments.prod",
       "@file:10\tenvironments.prod.auth.password: \"***\"\n"
       "@file:9\tenvironments.prod.auth.username: alice\n"
       "@file:7\tenvironments.prod.timeout: 1m\n"},
  };
  for (const auto& c : cases) {
    CmdFixture t;
    t.WriteConfig(kConfig);
    for (const auto& [k, v] : c.env) t.env.Set(k, v);
    Words args = c.globals;
    // The globals come first, followed by the subcommand, the key and --origin.
    args.insert(args.end(), {"config", "get", c.key, "--origin"});
    auto r = t.Run(args);
    ASSERT_EQ(ExitOf(r), 0) << c.name << ": " << MessageOf(r);
    std::string want = c.out;
    // The search restarts from the beginning after each replacement, so every "@file" becomes
    // "file:" plus the fixture's path.
    for (auto at = want.find("@file"); at != std::string::npos; at = want.find("@file"))
      want.replace(at, 5, "file:" + t.ConfigPath());
    EXPECT_EQ(t.out.str(), want) << c.name;
  }
}

TEST(ConfigGetOrigin, StructuredRecord) {
  CmdFixture t;
  t.WriteConfig(kConfig);
  ASSERT_EQ(ExitOf(t.Run({"--output", "json", "config", "get", "DEFAULTS.TIMEOUT", "--origin"})), 0);
  EXPECT_EQ(ParseOrdered(t.out.str()), nlohmann::ordered_json({{"key", "DEFAULTS.TIMEOUT"},
                                                               {"value", "20s"},
                                                               {"origin", "file:" + t.ConfigPath() + ":4"}}));

  // This fixture writes no file, so the username has no value, and both value and origin print as
  // YAML null.
  CmdFixture unset;
  ASSERT_EQ(
      ExitOf(unset.Run({"--output", "yaml", "config", "get", "environments.dev.auth.username", "--origin"})),
      0);
  EXPECT_EQ(unset.out.str(), "key: environments.dev.auth.username\nvalue: null\norigin: null\n");
}

// Without --origin the commands print what they always did, whatever the flags override.
TEST(ConfigOrigin, WithoutTheFlagNothingChanges) {
  CmdFixture t;
  t.WriteConfig(kConfig);
  // Without --origin, get prints the file's 20s despite --timeout 45s.
  ASSERT_EQ(ExitOf(t.Run({"--timeout", "45s", "config", "get", "defaults.timeout"})), 0);
  EXPECT_EQ(t.out.str(), "20s\n");
  CmdFixture v;
  v.WriteConfig(kConfig);
  ASSERT_EQ(ExitOf(v.Run({"--timeout", "45s", "--env", "prod", "config", "view"})), 0);
  // view likewise keeps the file's timeout and activeenvironment dev, despite --timeout 45s and
  // --env prod.
  EXPECT_TRUE(Has(v.out.str(), "    timeout: 20s\n")) << v.out.str();
  EXPECT_TRUE(Has(v.out.str(), "activeenvironment: dev\n")) << v.out.str();
}

}  // namespace
}  // namespace tamrix::cli
