// The config commands through the real binary: the starter file and its modes, path, view,
// set/get with their quoting and refusals, envs in every format, and the broken setups that must
// stop every command without touching the files.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "e2e/e2e_util.hpp"

namespace tamrix::e2e {
namespace {

const std::string kStarter =
    "# Tamrix CLI configuration.\n"
    "#\n"
    "# - Base URLs are NOT in this file. The CLI knows the URL for each\n"
    "#   environment (dev/test/prod) from its compiled-in table. Operators\n"
    "#   pick one via --env or activeEnvironment below.\n"
    "# - Secrets (passwords, tokens) are NEVER stored here. They live in the\n"
    "#   OS secret store (or the file-fallback under your data directory) and\n"
    "#   are passed via --password-stdin / TAMRIX_PASSWORD / prompt.\n"
    "\n"
    "activeEnvironment: dev\n"
    "defaults:\n"
    "    output: auto\n"
    "    timeout: 30s\n"
    "    retries: 3\n"
    "    insecure: false\n"
    "    logFormat: text\n"
    "environments:\n"
    "    dev: {}\n"
    "    prod:\n"
    "        timeout: 1m0s\n"
    "    test: {}\n"
    "audit:\n"
    "    enabled: false\n";

using ConfigCmd = HomeCase;

TEST_F(ConfigCmd, InitWritesAPrivateStarterOnceUnlessForced) {
  auto first = Run({"config", "init"});
  ASSERT_EQ(first.exitCode, 0) << Show(first);
  EXPECT_EQ(first.out,
            "Wrote starter config to: " + ConfigPath() +
                "\nDefaults to env=dev. To switch: edit activeEnvironment, or pass --env test|prod.\n");
  EXPECT_EQ(first.err, "");
  EXPECT_EQ(ReadOr(ConfigPath()), kStarter);
  EXPECT_EQ(ModeOf(home.ConfigDir() + "/tamrix"), 0700);
  EXPECT_EQ(ModeOf(ConfigPath()), 0600);

  // A second init refuses and leaves the (edited) file alone.
  const std::string edited = "activeEnvironment: prod\n";
  WriteConfig(edited);
  auto second = Run({"config", "init"});
  EXPECT_EQ(second.exitCode, 7) << Show(second);
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(second.err,
            "error: config file already exists at " + ConfigPath() + "; use --force to overwrite\n");
  EXPECT_EQ(ReadOr(ConfigPath()), edited);

  // --force rewrites the starter content and keeps the mode the user gave the file.
  ASSERT_EQ(::chmod(ConfigPath().c_str(), 0640), 0);
  auto forced = Run({"config", "init", "--force"});
  EXPECT_EQ(forced.exitCode, 0) << Show(forced);
  EXPECT_EQ(ReadOr(ConfigPath()), kStarter);
  EXPECT_EQ(ModeOf(ConfigPath()), 0640);
}

TEST_F(ConfigCmd, PathNamesTheFileOrRefusesAMissingExplicitOne) {
  TempDir dir;
  const std::string present = dir.WriteFile("present.yaml", "defaults:\n  output: json\n");
  const std::string missing = dir.Path() + "/missing.yaml";
  struct Case {
    Words args;
    int exit;
    std::string out, err;
  };
  const std::vector<Case> cases = {
      // The default path is printed although nothing is there yet.
      {{"config", "path"}, 0, ConfigPath() + "\n", ""},
      {{"--config", present, "config", "path"}, 0, present + "\n", ""},
      {{"--config", missing, "config", "path"}, 7, "", "error: config file not found: " + missing + "\n"},
  };
  for (const auto& c : cases) {
    auto r = Run(c.args);
    EXPECT_EQ(r.exitCode, c.exit) << ::testing::PrintToString(c.args) << "\n" << Show(r);
    EXPECT_EQ(r.out, c.out) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.err, c.err) << ::testing::PrintToString(c.args);
  }
  EXPECT_FALSE(ReadOr(ConfigPath())) << "config path must not create the file";
  EXPECT_FALSE(ReadOr(missing));
}

TEST_F(ConfigCmd, ViewMergesEnvironmentVariablesAndMasksSecrets) {
  WriteConfig(
      "defaults:\n  output: auto\n"
      "environments:\n  dev:\n    auth:\n      username: alice\n      password: hunter2-in-file\n");
  auto r = Run({"config", "view"}, {{"TAMRIX_DEFAULTS_OUTPUT", "json"}});
  ASSERT_EQ(r.exitCode, 0) << Show(r);
  EXPECT_EQ(r.out,
            "activeenvironment: dev\n"
            "defaults:\n"
            "    insecure: false\n"
            "    logformat: text\n"
            "    output: json\n"
            "    retries: 3\n"
            "    timeout: 30s\n"
            "environments:\n"
            "    dev:\n"
            "        auth:\n"
            "            password: \"***\"\n"
            "            username: alice\n");
  EXPECT_FALSE(Has(r.out + r.err, "hunter2-in-file"));
}

TEST_F(ConfigCmd, SetAndGetRoundTrip) {
  ASSERT_EQ(Run({"config", "init"}).exitCode, 0);
  struct Step {
    Words args;
    std::string out;
    EnvOverrides env = {};
  };
  const std::vector<Step> steps = {
      {{"config", "get", "DEFAULTS.RETRIES"}, "3\n"},
      {{"config", "get", "defaults"},
       "map[insecure:false logformat:text output:auto retries:3 timeout:30s]\n"},
      {{"config", "get", "environments"}, "map[dev:map[] prod:map[timeout:1m0s] test:map[]]\n"},
      {{"config", "get", "no.such.key"}, "(unset)\n"},
      {{"config", "get", "defaults.retries"}, "7\n", {{"TAMRIX_DEFAULTS_RETRIES", "7"}}},
      {{"config", "set", "defaults.output", "json"}, "Set defaults.output = \"json\"\n"},
      {{"config", "get", "defaults.output"}, "json\n"},
      // The value is echoed with Go-like quoting; the file keeps it byte for byte.
      {{"config", "set", "environments.dev.auth.username", "a \"b\"\\\tc"},
       "Set environments.dev.auth.username = \"a \\\"b\\\"\\\\\\tc\"\n"},
      {{"config", "get", "environments.dev.auth.username"}, "a \"b\"\\\tc\n"},
      {{"config", "set", "defaults.retries", "5"}, "Set defaults.retries = \"5\"\n"},
      {{"config", "get", "Defaults.Retries"}, "5\n"},
      {{"config", "set", "environments.prod.timeout", "45s"}, "Set environments.prod.timeout = \"45s\"\n"},
      {{"config", "get", "environments.prod.timeout"}, "45s\n"},
      {{"config", "set", "audit.enabled", "true"}, "Set audit.enabled = \"true\"\n"},
  };
  for (const auto& s : steps) {
    auto r = Run(s.args, s.env);
    EXPECT_EQ(r.exitCode, 0) << ::testing::PrintToString(s.args) << "\n" << Show(r);
    EXPECT_EQ(r.out, s.out) << ::testing::PrintToString(s.args);
    EXPECT_EQ(r.err, "") << ::testing::PrintToString(s.args);
  }
  // The rewritten file has lower-cased keys and quoted number/boolean texts, keeps its mode, and the
  // next load still reads it (the audit log is on now: `view` shows it).
  const auto file = ReadOr(ConfigPath()).value_or("");
  EXPECT_TRUE(Has(file, "retries: \"5\"")) << file;
  EXPECT_TRUE(Has(file, "enabled: \"true\"")) << file;
  EXPECT_TRUE(Has(file, "activeenvironment: dev")) << file;
  EXPECT_FALSE(Has(file, "# Tamrix CLI configuration.")) << file;
  EXPECT_EQ(ModeOf(ConfigPath()), 0600);
  auto view = Run({"config", "view"});
  ASSERT_EQ(view.exitCode, 0) << Show(view);
  EXPECT_TRUE(Has(view.out, "audit:\n    enabled: \"true\"\n")) << view.out;
}

TEST_F(ConfigCmd, SetWithoutAFileSeedsAHeaderlessStarter) {
  auto r = Run({"config", "set", "defaults.output", "plain"});
  ASSERT_EQ(r.exitCode, 0) << Show(r);
  EXPECT_EQ(ModeOf(home.ConfigDir() + "/tamrix"), 0700);
  EXPECT_EQ(ModeOf(ConfigPath()), 0600);
  const auto file = ReadOr(ConfigPath()).value_or("");
  EXPECT_TRUE(file.starts_with("activeenvironment: dev\n")) << file;
  EXPECT_TRUE(Has(file, "    logformat: text\n")) << file;
  EXPECT_TRUE(Has(file, "    output: plain\n")) << file;
  EXPECT_EQ(Run({"config", "get", "defaults.output"}).out, "plain\n");
}

TEST_F(ConfigCmd, RefusedKeysLeaveTheFileByteIdentical) {
  const std::string baseURLMsg =
      "baseUrl is not configurable; URLs are baked in per environment. Use --base-url for one-off overrides.";
  struct Case {
    std::string key;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"auth.password",
       "refusing to write secret-like key \"auth.password\" to config; pass at runtime instead"},
      {"defaults.apiKey",
       "refusing to write secret-like key \"defaults.apiKey\" to config; pass at runtime instead"},
      {"auth.Token", "refusing to write secret-like key \"auth.Token\" to config; pass at runtime instead"},
      {"SECRETS", "refusing to write secret-like key \"SECRETS\" to config; pass at runtime instead"},
      {"environments.dev.baseUrl", baseURLMsg},
      {"BASEURL", baseURLMsg},
  };
  for (bool withFile : {true, false}) {
    if (withFile) {
      ASSERT_EQ(Run({"config", "init"}).exitCode, 0);
    }
    const auto before = ReadOr(ConfigPath());
    for (const auto& c : cases) {
      auto r = Run({"config", "set", c.key, "x"});
      EXPECT_EQ(r.exitCode, 7) << c.key << "\n" << Show(r);
      EXPECT_EQ(r.out, "") << c.key;
      EXPECT_EQ(r.err, "error: " + c.message + "\n") << c.key;
      EXPECT_EQ(ReadOr(ConfigPath()), before)
          << c.key << (withFile ? " changed the file" : " created a file");
    }
    ::unlink(ConfigPath().c_str());
  }
  // A key that only contains the word passes the base URL check.
  auto ok = Run({"config", "set", "baseUrlOverride", "https://example.test"});
  EXPECT_EQ(ok.exitCode, 0) << Show(ok);
}

TEST_F(ConfigCmd, EnvsRendersTheBuiltInTableInEveryFormat) {
  auto asJSON = Run({"config", "envs", "--output", "json"});
  ASSERT_EQ(asJSON.exitCode, 0) << Show(asJSON);
  auto list = json::parse(asJSON.out, nullptr, false);
  ASSERT_TRUE(list.is_array()) << asJSON.out;
  ASSERT_EQ(list.size(), 3u);
  const std::vector<std::string> names = {"dev", "prod", "test"};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(list[i]["env"], names[i]);
    ASSERT_TRUE(list[i]["url"].is_string());
    EXPECT_TRUE(list[i]["url"].get<std::string>().starts_with("https://")) << list[i];
    EXPECT_EQ(list[i].size(), 2u) << list[i];
  }
  const std::string url = list[0]["url"];

  // Piped output defaults to JSON; an override of the base URL never changes the table.
  auto piped = Run({"config", "envs", "--base-url", "https://elsewhere.test"},
                   {{"TAMRIX_BASE_URL", "https://x.test"}});
  EXPECT_EQ(piped.exitCode, 0) << Show(piped);
  EXPECT_EQ(json::parse(piped.out, nullptr, false), list);
  EXPECT_FALSE(Has(piped.out, "elsewhere")) << piped.out;

  for (const std::string format : {"plain", "table", "yaml"}) {
    auto r = Run({"config", "envs", "--output", format});
    EXPECT_EQ(r.exitCode, 0) << format << "\n" << Show(r);
    EXPECT_TRUE(json::parse(r.out, nullptr, false).is_discarded()) << format << " printed JSON:\n" << r.out;
    for (const auto& n : names) EXPECT_TRUE(Has(r.out, n)) << format << ":\n" << r.out;
    EXPECT_TRUE(Has(r.out, url)) << format << ":\n" << r.out;
  }
}

// Setups that stop every command (config included) with CONFIG_ERROR and must not write anything.
TEST_F(ConfigCmd, BrokenSetupsStopEveryCommandAndChangeNothing) {
  TempDir dir;
  struct Case {
    std::string name;
    std::string file;  // default config file content; empty = none
    EnvOverrides env;
    Words global;           // flags before the command
    std::string errPrefix;  // the start of the error line
  };
  const std::vector<Case> cases = {
      {"broken YAML", "defaults: [unclosed\n", {}, {}, "error: read " + ConfigPath() + ": "},
      {"unknown active environment",
       "activeEnvironment: staging\n",
       {},
       {},
       "error: unknown environment \"staging\"; valid: [dev prod test]\n"},
      {"TAMRIX_ENV unknown",
       "",
       {{"TAMRIX_ENV", "PROD"}},
       {},
       "error: unknown environment \"PROD\"; valid: [dev prod test]\n"},
      {"retries not a number",
       "defaults:\n  retries: 3\n",
       {{"TAMRIX_DEFAULTS_RETRIES", "abc"}},
       {},
       "error: parse " + ConfigPath() + ": "},
      {"relative XDG_CONFIG_HOME",
       "",
       {{"XDG_CONFIG_HOME", "relative/dir"}},
       {},
       "error: cannot resolve OS user config dir: "},
      {"--config names a directory",
       "activeEnvironment: test\n",
       {},
       {"--config", dir.Path()},
       "error: read config file: " + dir.Path() + " is not a regular file but a directory\n"},
  };
  const std::vector<Words> commands = {{"config", "view"},
                                       {"config", "get", "defaults.output"},
                                       {"config", "set", "defaults.output", "json"},
                                       {"config", "init", "--force"},
                                       {"config", "envs"},
                                       {"admin", "auth", "whoami"}};
  for (const auto& c : cases) {
    ::unlink(ConfigPath().c_str());
    if (!c.file.empty()) WriteConfig(c.file);
    const auto before = ReadOr(ConfigPath());
    for (const auto& cmd : commands) {
      Words args = c.global;
      args.insert(args.end(), cmd.begin(), cmd.end());
      auto r = Run(args, c.env);
      const std::string label = c.name + ": " + ::testing::PrintToString(args);
      EXPECT_EQ(r.exitCode, 7) << label << "\n" << Show(r);
      EXPECT_EQ(r.out, "") << label;
      EXPECT_TRUE(r.err.starts_with(c.errPrefix)) << label << "\n" << r.err;
      EXPECT_EQ(ReadOr(ConfigPath()), before) << label;
    }
  }
  EXPECT_FALSE(ReadOr(home.CacheDir() + "/tamrix/tokens.json"));
}

TEST_F(ConfigCmd, ValidEnvGetsPastAnUnknownActiveEnvironment) {
  WriteConfig("activeEnvironment: staging\n");
  auto fixed = Run({"--env", "dev", "config", "set", "activeEnvironment", "test"});
  ASSERT_EQ(fixed.exitCode, 0) << Show(fixed);
  EXPECT_EQ(fixed.out, "Set activeEnvironment = \"test\"\n");
  auto after = Run({"config", "get", "activeEnvironment"});
  EXPECT_EQ(after.exitCode, 0) << Show(after);
  EXPECT_EQ(after.out, "test\n");
}

TEST_F(ConfigCmd, SetWritesThroughASymlinkedConfig) {
  TempDir dotfiles;
  const std::string target = dotfiles.WriteFile("tamrix.yaml", "defaults:\n  output: auto\n", 0640);
  ASSERT_TRUE(util::MkdirAll(home.ConfigDir() + "/tamrix", 0700));
  ASSERT_EQ(::symlink(target.c_str(), ConfigPath().c_str()), 0);

  auto r = Run({"config", "set", "defaults.output", "json"});
  ASSERT_EQ(r.exitCode, 0) << Show(r);
  struct stat st {};
  ASSERT_EQ(::lstat(ConfigPath().c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link was replaced by a file";
  EXPECT_TRUE(Has(ReadOr(target).value_or(""), "output: json")) << ReadOr(target).value_or("");
  EXPECT_EQ(ModeOf(target), 0640);
  EXPECT_EQ(Run({"config", "get", "defaults.output"}).out, "json\n");
}

// --origin through the binary: a value from the file (with its line), one from a TAMRIX_ variable
// and one from a global flag, each named; secrets stay masked.
TEST_F(ConfigCmd, OriginNamesFileVariableAndFlag) {
  WriteConfig(
      "defaults:\n"
      "  output: auto\n"
      "  timeout: 20s\n"
      "environments:\n  dev:\n    auth:\n      password: hunter2-in-file\n");
  const EnvOverrides env = {{"TAMRIX_DEFAULTS_RETRIES", "7"}};
  const std::string file = "file:" + ConfigPath();

  auto view = Run({"--timeout", "45s", "config", "view", "--origin"}, env);
  ASSERT_EQ(view.exitCode, 0) << Show(view);
  EXPECT_EQ(view.out,
            "default\tactiveenvironment: dev\n"
            "default\tdefaults.insecure: false\n"
            "default\tdefaults.logformat: text\n" +
                file + ":2\tdefaults.output: auto\n" +
                "env:TAMRIX_DEFAULTS_RETRIES\tdefaults.retries: \"7\"\n"
                "flag:--timeout\tdefaults.timeout: 45s\n" +
                file + ":7\tenvironments.dev.auth.password: \"***\"\n");
  EXPECT_FALSE(Has(view.out + view.err, "hunter2"));

  struct Case {
    Words args;
    std::string out;
  };
  const std::vector<Case> cases = {
      {{"config", "get", "defaults.output", "--origin"}, file + ":2\tauto\n"},
      {{"config", "get", "defaults.retries", "--origin"}, "env:TAMRIX_DEFAULTS_RETRIES\t7\n"},
      {{"--output", "plain", "config", "get", "defaults.output", "--origin"}, "flag:--output\tplain\n"},
      {{"config", "get", "activeEnvironment", "--origin"}, "default\tdev\n"},
  };
  for (const auto& c : cases) {
    auto r = Run(c.args, env);
    EXPECT_EQ(r.exitCode, 0) << Show(r);
    EXPECT_EQ(r.out, c.out) << util::ListV(c.args);
  }

  auto j = Run({"--output", "json", "config", "view", "--origin"}, env);
  ASSERT_EQ(j.exitCode, 0) << Show(j);
  auto list = json::parse(j.out, nullptr, false);
  ASSERT_TRUE(list.is_array()) << j.out;
  std::map<std::string, json> byKey;
  for (const auto& item : list) byKey[item.at("key").get<std::string>()] = item;
  EXPECT_EQ(byKey["defaults.timeout"],
            json({{"key", "defaults.timeout"}, {"value", "20s"}, {"origin", file + ":3"}}));
  EXPECT_EQ(byKey["defaults.output"],
            json({{"key", "defaults.output"}, {"value", "json"}, {"origin", "flag:--output"}}));
  EXPECT_EQ(byKey["defaults.retries"].at("origin"), "env:TAMRIX_DEFAULTS_RETRIES");
  EXPECT_EQ(byKey["environments.dev.auth.password"].at("value"), "***");
  EXPECT_FALSE(Has(j.out, "hunter2"));
}

}  // namespace
}  // namespace tamrix::e2e
