// The config commands through the real binary: the starter file and its modes, path, view,
// set/get with their quoting and refusals, envs in every format, and the broken setups that must
// stop every command without touching the files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <optional>
#include <string>
#include <thread>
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

// init must write the starter with a 0700 directory and a 0600 file, refuse when a file exists,
// and with --force rewrite the content while keeping the file's mode.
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
  // Content different from the starter, so the check after the refused init proves it did not
  // write.
  WriteConfig(edited);
  auto second = Run({"config", "init"});
  // 7 is the exit code of configuration errors throughout these tests.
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

// The default path is printed whether or not a file exists there, while a path given with --config
// must exist.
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
      {{"--config", missing, "config", "path"},
       7,
       "",
       "error: config file not found: " + missing +
           "\nhint:  check the path, or create the file with `tamrix --config " + missing +
           " config init`\n"},
  };
  for (const auto& c : cases) {
    auto r = Run(c.args);
    EXPECT_EQ(r.exitCode, c.exit) << ::testing::PrintToString(c.args) << "\n" << Show(r);
    EXPECT_EQ(r.out, c.out) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.err, c.err) << ::testing::PrintToString(c.args);
  }
  // ReadOr yields nullopt for an absent file, so this checks that printing the path did not create
  // it.
  EXPECT_FALSE(ReadOr(ConfigPath())) << "config path must not create the file";
  EXPECT_FALSE(ReadOr(missing));
}

// view shows the merged settings: defaults fill the keys the file lacks, TAMRIX_DEFAULTS_OUTPUT
// overrides the file's output, keys come out lower-cased and sorted, and the password is masked
// while the username is not.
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
  // The secret must appear in neither output, not even in a warning.
  EXPECT_FALSE(Has(r.out + r.err, "hunter2-in-file"));
}

// Each step must exit 0 with an empty standard error. Keys match without regard to case, an unset
// key prints "(unset)", a section prints as YAML and a TAMRIX_ variable wins over the file for
// get.
TEST_F(ConfigCmd, SetAndGetRoundTrip) {
  ASSERT_EQ(Run({"config", "init"}).exitCode, 0);
  struct Step {
    Words args;
    std::string out;
    // Extra environment variables of the step; empty for most steps.
    EnvOverrides env = {};
  };
  const std::vector<Step> steps = {
      {{"config", "get", "DEFAULTS.RETRIES"}, "3\n"},
      {{"config", "get", "defaults"},
       "insecure: false\nlogformat: text\noutput: auto\nretries: 3\ntimeout: 30s\n"},
      {{"config", "get", "environments"}, "dev: {}\nprod:\n    timeout: 1m0s\ntest: {}\n"},
      {{"config", "get", "audit.path"}, "(unset)\n"},
      {{"config", "get", "environments.staging.timeout"}, "(unset)\n"},
      {{"config", "get", "defaults.retries"}, "7\n", {{"TAMRIX_DEFAULTS_RETRIES", "7"}}},
      {{"config", "set", "defaults.output", "json"}, "Set defaults.output = \"json\"\n"},
      {{"config", "get", "defaults.output"}, "json\n"},
      // The value is echoed with Go-like quoting; the file keeps it byte for byte.
      {{"config", "set", "environments.dev.auth.username", "a \"b\"\\ #c"},
       "Set environments.dev.auth.username = \"a \\\"b\\\"\\\\ #c\"\n"},
      {{"config", "get", "environments.dev.auth.username"}, "a \"b\"\\ #c\n"},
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
  // The file keeps its comments and spelling, numbers and booleans are written as such, it keeps
  // its mode, and the next load still reads it (the audit log is on now: `view` shows it).
  const auto file = ReadOr(ConfigPath()).value_or("");
  EXPECT_TRUE(Has(file, "    retries: 5\n")) << file;
  EXPECT_TRUE(Has(file, "    enabled: true\n")) << file;
  EXPECT_TRUE(Has(file, "activeEnvironment: dev")) << file;
  EXPECT_TRUE(Has(file, "# Tamrix CLI configuration.")) << file;
  // The mode must survive the several rewrites done by the steps above.
  EXPECT_EQ(ModeOf(ConfigPath()), 0600);
  auto view = Run({"config", "view"});
  ASSERT_EQ(view.exitCode, 0) << Show(view);
  EXPECT_TRUE(Has(view.out, "audit:\n    enabled: true\n")) << view.out;
}

// `config set` changes the one value: the starter's comments, order, spelling and flow mappings
// stay byte for byte; a new key goes under its parent in the file's indentation.
TEST_F(ConfigCmd, SetKeepsTheUsersFile) {
  // Starts from the starter, so each expected file can be derived from kStarter.
  ASSERT_EQ(Run({"config", "init"}).exitCode, 0);
  auto r = Run({"config", "set", "defaults.output", "yaml"});
  ASSERT_EQ(r.exitCode, 0) << Show(r);
  std::string want = kStarter;
  // 12 is the length of "output: auto", so exactly that text is swapped and the rest of the file
  // must match byte for byte.
  want.replace(want.find("output: auto"), 12, "output: yaml");
  EXPECT_EQ(ReadOr(ConfigPath()), want);

  // Under test, whose value is the flow mapping {}, the new key must go inside the braces.
  ASSERT_EQ(Run({"config", "set", "environments.test.retries", "5"}).exitCode, 0);
  // "yes" is not accepted as a boolean, so this set fails with 7 and leaves the expected file
  // below unaffected.
  ASSERT_EQ(Run({"config", "set", "environments.prod.insecure", "yes"}).exitCode, 7) << "no boolean";
  ASSERT_EQ(Run({"config", "set", "environments.prod.auth.username", "ci-admin"}).exitCode, 0);
  // 8 is the length of "test: {}" and 22 that of prod's timeout line with its newline, after which
  // the new auth block follows in the file's four-space indentation.
  want.replace(want.find("test: {}"), 8, "test: {retries: 5}");
  want.replace(want.find("        timeout: 1m0s\n"), 22,
               "        timeout: 1m0s\n        auth:\n            username: ci-admin\n");
  EXPECT_EQ(ReadOr(ConfigPath()), want);
  // The edited file must still load, including the flow mapping that now holds a key.
  EXPECT_EQ(Run({"--env", "test", "config", "view", "--effective"}).exitCode, 0);
}

// set with no file must first write the starter, with the same modes init uses, and then change
// the one value in it.
TEST_F(ConfigCmd, SetWithoutAFileSeedsTheStarter) {
  auto r = Run({"config", "set", "defaults.output", "plain"});
  ASSERT_EQ(r.exitCode, 0) << Show(r);
  EXPECT_EQ(ModeOf(home.ConfigDir() + "/tamrix"), 0700);
  EXPECT_EQ(ModeOf(ConfigPath()), 0600);
  std::string want = kStarter;
  want.replace(want.find("output: auto"), 12, "output: plain");
  EXPECT_EQ(ReadOr(ConfigPath()), want);
  EXPECT_EQ(Run({"config", "get", "defaults.output"}).out, "plain\n");
}

// Secret-like keys are matched without regard to case (apiKey, Token, SECRETS) and baseUrl is
// refused at any level; each refusal must come before any write, with or without a file.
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
  // The first pass runs with the starter present and the second with no file, since the unlink at
  // the end of each pass removes it.
  for (bool withFile : {true, false}) {
    if (withFile) {
      ASSERT_EQ(Run({"config", "init"}).exitCode, 0);
    }
    // nullopt in the second pass, so the comparison also catches a file being created.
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
  // A key that only contains the word passes the base URL check, and is then no key of the file.
  auto other = Run({"config", "set", "baseUrlOverride", "https://example.test"});
  // Exit 7 again, but from the unknown-key check rather than from the base URL refusal.
  EXPECT_EQ(other.exitCode, 7) << Show(other);
  EXPECT_TRUE(other.err.starts_with("error: unknown config key \"baseUrlOverride\"")) << other.err;
}

// Each key takes only the values that later commands can use; anything else is refused with exit 7,
// a message naming the key, the value and what is accepted, and the file left byte for byte.
TEST_F(ConfigCmd, SetRefusesValuesByKeyAndKeepsTheFile) {
  struct Case {
    std::string key, value;
    std::string err;  // the start of standard error
  };
  // Only prefixes are compared, since each message goes on to list what is accepted. A timeout
  // must be a positive duration (both -1s and 0s are refused), and retries run from 0 to 10, so 11
  // is the first refused number.
  const std::vector<Case> cases = {
      {"activeEnvironment", "staging",
       "error: invalid value \"staging\" for activeEnvironment: expected one of dev, prod, test; "},
      {"defaults.timeout", "-1s", "error: invalid value \"-1s\" for defaults.timeout: expected a duration "},
      {"defaults.timeout", "0s", "error: invalid value \"0s\" for defaults.timeout: expected a duration "},
      {"defaults.timeout", "banana",
       "error: invalid value \"banana\" for defaults.timeout: expected a duration "},
      {"defaults.retries", "11",
       "error: invalid value \"11\" for defaults.retries: expected a whole number from 0 to 10; "},
      {"defaults.output", "xml", "error: invalid value \"xml\" for defaults.output: expected one of auto, "},
      {"audit.enabled", "yes", "error: invalid value \"yes\" for audit.enabled: expected true or false "},
      {"environments.prod.documents.maxFileSize", "lots",
       "error: invalid value \"lots\" for environments.prod.documents.maxFileSize: expected a size "},
      {"nosuch.key", "1",
       "error: unknown config key \"nosuch.key\"; the config file was not changed\nhint:  Known keys: "},
      {"auth.username", "alice",
       "error: unknown config key \"auth.username\"; the config file was not changed\nhint:  Did you mean "
       "this? environments.dev.auth.username, "},
      // Text the next load would take apart, or a terminal would obey.
      {"environments.dev.auth.username", "ci\x1b]0;pwned\x07",
       "error: invalid value \"ci\\x1b]0;pwned\\a\" for environments.dev.auth.username: control characters "
       "and "
       "invalid UTF-8 are not allowed in settings; the config file was not changed\n"},
      {"audit.path", "/tmp/a\xc2\x9b",
       "error: invalid value \"/tmp/a\\u009b\" for audit.path: control characters and invalid UTF-8 are not "
       "allowed in settings; the config file was not changed\n"},
  };
  // Each pass starts by removing the file; the first pass then writes one with an inline comment,
  // which must also survive every refusal.
  for (bool withFile : {true, false}) {
    ::unlink(ConfigPath().c_str());
    if (withFile) WriteConfig("defaults:\n  output: table   # kept as written\n");
    const auto before = ReadOr(ConfigPath());
    for (const auto& c : cases) {
      const std::string label = c.key + "=" + c.value + (withFile ? " (file)" : " (no file)");
      // "--" ends option parsing, so a value such as "-1s" reaches set as an argument instead of
      // being read as a flag.
      auto r = Run({"config", "set", "--", c.key, c.value});
      EXPECT_EQ(r.exitCode, 7) << label << "\n" << Show(r);
      EXPECT_EQ(r.out, "") << label;
      EXPECT_TRUE(r.err.starts_with(c.err)) << label << "\n" << r.err;
      EXPECT_EQ(ReadOr(ConfigPath()), before) << label;
    }
  }
  // What the keys do take still goes through.
  auto ok = Run({"config", "set", "DEFAULTS.OUTPUT", "YAML"});
  EXPECT_EQ(ok.exitCode, 0) << Show(ok);
  EXPECT_EQ(Run({"config", "get", "defaults.output"}).out, "YAML\n");
}

// config envs prints the compiled-in environment table; the JSON form pins its exact shape, and
// the other formats must carry the same names and URL.
TEST_F(ConfigCmd, EnvsRendersTheBuiltInTableInEveryFormat) {
  auto asJSON = Run({"config", "envs", "--output", "json"});
  ASSERT_EQ(asJSON.exitCode, 0) << Show(asJSON);
  // Parsing without exceptions yields a discarded value on bad input, so the assertion fails and
  // shows the output instead of throwing.
  auto list = json::parse(asJSON.out, nullptr, false);
  ASSERT_TRUE(list.is_array()) << asJSON.out;
  // Three entries in the order dev, prod, test, each with exactly the keys env and url.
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
    // A text format must not print JSON; is_discarded is true when the output does not parse.
    EXPECT_TRUE(json::parse(r.out, nullptr, false).is_discarded()) << format << " printed JSON:\n" << r.out;
    for (const auto& n : names) EXPECT_TRUE(Has(r.out, n)) << format << ":\n" << r.out;
    EXPECT_TRUE(Has(r.out, url)) << format << ":\n" << r.out;
  }
}

// Setups that stop every command (config included) with CONFIG_ERROR and must not write anything.
TEST_F(ConfigCmd, BrokenSetupsStopEveryCommandAndChangeNothing) {
  // Each broken setup is run against each command, and every run must exit 7, print nothing on
  // standard output, start its error with the case's prefix and leave the file as it was.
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
       "error: file:" + ConfigPath() + ":1: unknown environment \"staging\"; valid: [dev prod test]\n"},
      {"TAMRIX_ENV unknown",
       "",
       {{"TAMRIX_ENV", "PROD"}},
       {},
       "error: env:TAMRIX_ENV: unknown environment \"PROD\"; valid: [dev prod test]\n"},
      {"retries not a number",
       "defaults:\n  retries: 3\n",
       {{"TAMRIX_DEFAULTS_RETRIES", "abc"}},
       {},
       "error: env:TAMRIX_DEFAULTS_RETRIES: defaults.retries: "},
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
  // Every command but the two that recover from a broken file (below).
  const std::vector<Words> commands = {{"config", "view"},
                                       {"config", "get", "defaults.output"},
                                       {"config", "set", "defaults.output", "json"},
                                       {"config", "envs"},
                                       {"admin", "auth", "whoami"}};
  // The file is removed first, so a case with empty content runs with no file at all.
  for (const auto& c : cases) {
    ::unlink(ConfigPath().c_str());
    if (!c.file.empty()) WriteConfig(c.file);
    const auto before = ReadOr(ConfigPath());
    for (const auto& cmd : commands) {
      // Global flags come before the command words.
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
  // No command may have got far enough to create the token cache.
  EXPECT_FALSE(ReadOr(home.CacheDir() + "/tamrix/tokens.json"));
}

// A file that stops every other command does not stop the two that find and replace it; the error
// of the others says how to get out.
TEST_F(ConfigCmd, PathAndInitForceRecoverFromABrokenFile) {
  struct Case {
    std::string name;
    std::string file;
    std::string errPrefix;  // the first line of the error that other commands report
  };
  const std::vector<Case> cases = {
      {"broken YAML", "defaults: [unclosed\n", "error: read " + ConfigPath() + ": "},
      {"a value of the wrong type", "defaults:\n  retries: abc\n",
       "error: file:" + ConfigPath() + ":2: defaults.retries: "},
      {"an unknown active environment", "activeEnvironment: staging\n",
       "error: file:" + ConfigPath() + ":1: unknown environment \"staging\""},
      {"an attachment limit that is no size",
       "environments:\n  dev:\n    documents:\n      maxFileSize: lots\n",
       "error: file:" + ConfigPath() + ":4: environments.dev.documents.maxFileSize: cannot use \"lots\""},
      {"not a mapping", "- a\n- b\n", "error: read " + ConfigPath() + ": "},
  };
  // Every error caused by the file must end with this hint, which names the two ways out that the
  // rest of the loop tries.
  const std::string hint =
      "hint:  fix " + ConfigPath() +
      ", or replace it with a starter file: `tamrix config init --force`; --env NAME runs "
      "one command against another environment\n";
  for (const auto& c : cases) {
    WriteConfig(c.file);
    auto view = Run({"config", "view"});
    EXPECT_EQ(view.exitCode, 7) << c.name << "\n" << Show(view);
    EXPECT_TRUE(view.err.starts_with(c.errPrefix)) << c.name << "\n" << view.err;
    EXPECT_TRUE(view.err.ends_with(hint)) << c.name << "\n" << view.err;

    auto path = Run({"config", "path"});
    EXPECT_EQ(path.exitCode, 0) << c.name << "\n" << Show(path);
    EXPECT_EQ(path.out, ConfigPath() + "\n") << c.name;
    // config path must neither fail nor touch the broken file.
    EXPECT_EQ(ReadOr(ConfigPath()), c.file) << c.name << ": config path changed the file";

    auto init = Run({"config", "init", "--force"});
    EXPECT_EQ(init.exitCode, 0) << c.name << "\n" << Show(init);
    EXPECT_EQ(ReadOr(ConfigPath()), kStarter) << c.name;
    // After the forced init the file loads again.
    EXPECT_EQ(Run({"config", "view"}).exitCode, 0) << c.name;
  }
}

// --config naming a file that is not there: init and set create it (and its directory) privately;
// every other command refuses, since a mistyped path must not quietly run on the defaults.
TEST_F(ConfigCmd, ConfigNamingANewFile) {
  // Only init and set may create the named file and its directories; the others must refuse and
  // leave no file behind.
  TempDir dir;
  struct Case {
    std::string name;
    std::string rel;  // the --config path below dir
    Words command;
    int exit;
    std::string content;  // what the file holds afterwards ("" = no file)
  };
  const std::vector<Case> cases = {
      {"init", "alt.yaml", {"config", "init"}, 0, kStarter},
      {"init in a new directory", "new/deeper/alt.yaml", {"config", "init"}, 0, kStarter},
      {"set", "set.yaml", {"config", "set", "defaults.output", "json"}, 0, "output: json"},
      {"set in a new directory",
       "fresh/set.yaml",
       {"config", "set", "defaults.retries", "5"},
       0,
       "    retries: 5\n"},
      {"view", "typo.yaml", {"config", "view"}, 7, ""},
      {"get", "typo.yaml", {"config", "get", "defaults.output"}, 7, ""},
      {"path", "typo.yaml", {"config", "path"}, 7, ""},
      {"envs", "other/typo.yaml", {"config", "envs"}, 7, ""},
      {"whoami", "typo.yaml", {"admin", "auth", "whoami"}, 7, ""},
  };
  for (const auto& c : cases) {
    const std::string file = dir.Path() + "/" + c.rel;
    Words args = {"--config", file};
    args.insert(args.end(), c.command.begin(), c.command.end());
    auto r = Run(args);
    EXPECT_EQ(r.exitCode, c.exit) << c.name << "\n" << Show(r);
    // A refused command must print the not-found error with its hint and must not create the file.
    if (c.exit != 0) {
      EXPECT_EQ(r.err, "error: config file not found: " + file +
                           "\nhint:  check the path, or create the file with "
                           "`tamrix --config " +
                           file + " config init`\n")
          << c.name;
      EXPECT_FALSE(ReadOr(file)) << c.name;
      continue;
    }
    // content is a substring: the whole starter for init, the changed line for set.
    EXPECT_TRUE(Has(ReadOr(file).value_or(""), c.content)) << c.name << "\n"
                                                           << ReadOr(file).value_or("(none)");
    EXPECT_EQ(ModeOf(file), 0600) << c.name;
    // Only the cases with a subdirectory in their path created one, whose mode is then checked.
    if (c.rel.find('/') != std::string::npos) {
      EXPECT_EQ(ModeOf(util::Dirname(file)), 0700) << c.name;
    }
    // The file is now there for every command.
    EXPECT_EQ(Run({"--config", file, "config", "view"}).exitCode, 0) << c.name;
  }
  // Every run names its own file, so the default file must not appear.
  EXPECT_FALSE(ReadOr(ConfigPath())) << "the default file was touched";
}

// --env names a valid environment and overrides the file's unknown one, so the set that repairs
// the file can load the settings.
TEST_F(ConfigCmd, ValidEnvGetsPastAnUnknownActiveEnvironment) {
  WriteConfig("activeEnvironment: staging\n");
  auto fixed = Run({"--env", "dev", "config", "set", "activeEnvironment", "test"});
  ASSERT_EQ(fixed.exitCode, 0) << Show(fixed);
  EXPECT_EQ(fixed.out, "Set activeEnvironment = \"test\"\n");
  auto after = Run({"config", "get", "activeEnvironment"});
  EXPECT_EQ(after.exitCode, 0) << Show(after);
  EXPECT_EQ(after.out, "test\n");
}

// A link planted at the configuration path, or --config naming a file that is no configuration
// (the token cache), is refused by set and init --force with the link or the keys named.
TEST_F(ConfigCmd, SetAndInitRefuseALinkAndAForeignFile) {
  // The config path is made a link to a token cache, and the token cache is also named directly
  // with --config; set and init --force must refuse both without writing.
  TempDir other;
  const std::string tokensText = R"({"version": 1, "tokens": {"dev/ci-admin": {"token": "eyJ"}}})"
                                 "\n";
  const std::string tokens = other.WriteFile("tokens.json", tokensText, 0600);
  // The directory must exist before the link can be made at the config path.
  ASSERT_TRUE(util::MkdirAll(home.ConfigDir() + "/tamrix", 0700));
  ASSERT_EQ(::symlink(tokens.c_str(), ConfigPath().c_str()), 0);
  const std::string link = "error: " + ConfigPath() + " is a symbolic link to \"" + tokens +
                           "\"; tamrix does not write through links; the config file was not changed\n"
                           "hint:  to change the file it points to, name it with --config \"" +
                           tokens + "\"; or replace the link with a regular file\n";
  const std::string foreign = "error: " + tokens +
                              " does not look like a tamrix configuration file: its top-level keys "
                              "\"tokens\", \"version\" are not configuration keys; the config file was not "
                              "changed\n";
  struct Case {
    Words args;
    std::string errPrefix;
  };
  // Both commands are tried through the link and through --config naming the target.
  for (const auto& c :
       {Case{{"config", "set", "defaults.output", "json"}, link}, Case{{"config", "init", "--force"}, link},
        Case{{"--config", tokens, "config", "set", "defaults.output", "json"}, foreign},
        Case{{"--config", tokens, "config", "init", "--force"}, foreign}}) {
    auto r = Run(c.args);
    EXPECT_EQ(r.exitCode, 7) << Show(r);
    EXPECT_TRUE(r.err.starts_with(c.errPrefix)) << util::ListV(c.args) << "\n" << r.err;
    // The target keeps its bytes after every refusal.
    EXPECT_EQ(ReadOr(tokens), tokensText);
  }
  // lstat looks at the path itself, which must still be the link and not a file written in its
  // place.
  struct stat st {};
  ASSERT_EQ(::lstat(ConfigPath().c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

// A link swapped in at the file's place while `config set` or `config init --force` runs is
// refused when the file is read, or replaced by the new file when it is written; its target keeps
// its bytes however the swaps and the writes interleave.
TEST_F(ConfigCmd, ALinkSwappedInDuringAWriteNeverReachesItsTarget) {
  TempDir other;
  // Text a configuration reader takes, so that reading through the link would go on to a write.
  const std::string victimText = "activeEnvironment: prod\n";
  const std::string victim = other.WriteFile("victim.txt", victimText, 0600);
  const std::string configText = "defaults:\n  output: auto\n";
  WriteConfig(configText);
  // Both temporary names lie in the config file's directory, so each rename replaces the path in
  // one step.
  const std::string link = ConfigPath() + ".swap-link";
  const std::string file = ConfigPath() + ".swap-file";
  std::atomic<bool> stop{false};
  // Keeps putting the link and a regular file in turn at the config path until stop is set.
  std::thread swapper([&] {
    while (!stop) {
      // Each swap is one rename, so the path is always either a regular file or the link.
      ::unlink(link.c_str());
      // The link is renamed over the path only when it was created.
      if (::symlink(victim.c_str(), link.c_str()) == 0) ::rename(link.c_str(), ConfigPath().c_str());
      util::Fd f{::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)};
      // The regular file holds configText, so reading it succeeds and the command goes on to
      // write.
      if (f.fd >= 0 && util::WriteAll(f.fd, configText)) ::rename(file.c_str(), ConfigPath().c_str());
    }
  });
  // Eighty runs, alternating set and init --force, so the swaps fall at different points of each
  // command.
  constexpr int kTries = 80;
  for (int i = 0; i < kTries; ++i) {
    // Even tries set retries to i % 10, always within 0 to 10; try 14, for example, sets 4. Odd
    // tries force the starter.
    const Words args = i % 2 == 0 ? Words{"config", "set", "defaults.retries", std::to_string(i % 10)}
                                  : Words{"config", "init", "--force"};
    auto r = Run(args);
    // 0 means the command wrote a regular file and 7 that it met the link; any other code fails
    // the try.
    EXPECT_TRUE(r.exitCode == 0 || r.exitCode == 7) << Show(r);
    if (r.exitCode == 7) {
      EXPECT_TRUE(Has(r.err, "symbolic link")) << Show(r);
    }
    // The target is checked after every try; the first change stops the loop and names the try
    // that caused it.
    if (ReadOr(victim) != victimText) {
      ADD_FAILURE() << "try " << i << " (" << util::ListV(args) << ") wrote through the link:\n" << Show(r);
      break;
    }
  }
  // The swapper is stopped and joined before the test returns, since it uses the paths and the
  // flag by reference.
  stop = true;
  swapper.join();
  EXPECT_EQ(ReadOr(victim), victimText);
}

// Every settings error names where the bad value comes from, and only a fault of the file gets
// the advice to replace the file.
TEST_F(ConfigCmd, SettingsErrorsNameTheirSource) {
  // Part of the hint that advises replacing the file; it must appear exactly when the file is at
  // fault.
  const std::string initHint = "config init --force";
  struct Case {
    std::string name;
    std::string file;
    EnvOverrides env;
    Words global;
    int exitCode;
    std::string err;  // the error line
    // Whether the error must carry that advice.
    bool fileHint;
  };
  const std::vector<Case> cases = {
      {"variable not a number",
       "defaults:\n  retries: 3\n",
       {{"TAMRIX_DEFAULTS_RETRIES", "abc"}},
       {},
       7,
       "error: env:TAMRIX_DEFAULTS_RETRIES: defaults.retries: cannot parse \"abc\" as an integer\n"
       "hint:  correct TAMRIX_DEFAULTS_RETRIES or unset it; the configuration file is not at fault\n",
       false},
      {"variable out of range",
       "",
       {{"TAMRIX_DEFAULTS_RETRIES", "99"}},
       {},
       7,
       "error: env:TAMRIX_DEFAULTS_RETRIES: defaults.retries must be between 0 and 10, not 99\n"
       "hint:  correct TAMRIX_DEFAULTS_RETRIES or unset it; the configuration file is not at fault\n",
       false},
      {"unknown TAMRIX_ENV",
       "activeEnvironment: dev\n",
       {{"TAMRIX_ENV", "qa"}},
       {},
       7,
       "error: env:TAMRIX_ENV: unknown environment \"qa\"; valid: [dev prod test]\n"
       "hint:  correct TAMRIX_ENV or unset it; the configuration file is not at fault\n",
       false},
      {"unknown --env",
       "",
       {},
       {"--env", "qa"},
       7,
       "error: flag:--env: unknown environment \"qa\"; valid: [dev prod test]\n"
       "hint:  correct the value of --env\n",
       false},
      {"file not a number",
       "defaults:\n  retries: abc\n",
       {},
       {},
       7,
       "error: file:" + ConfigPath() + ":2: defaults.retries: cannot parse \"abc\" as an integer\n",
       true},
      {"file environment",
       "\nactiveEnvironment: qa\n",
       {},
       {},
       7,
       "error: file:" + ConfigPath() + ":2: unknown environment \"qa\"; valid: [dev prod test]\n",
       true},
  };
  for (const auto& c : cases) {
    ::unlink(ConfigPath().c_str());
    if (!c.file.empty()) WriteConfig(c.file);
    Words args = c.global;
    // whoami serves as a command that loads all settings.
    args.insert(args.end(), {"admin", "auth", "whoami"});
    auto r = Run(args, c.env);
    EXPECT_EQ(r.exitCode, c.exitCode) << c.name << "\n" << Show(r);
    EXPECT_TRUE(r.err.starts_with(c.err)) << c.name << "\n" << r.err;
    // Has must equal fileHint, so the advice is neither missing for the file nor given for a
    // variable or flag.
    EXPECT_EQ(Has(r.err, initHint), c.fileHint) << c.name << "\n" << r.err;
  }
}

// `config get` masks what `config view` masks in every form, and prints a section as YAML (JSON
// with --output json); a key the configuration does not know is refused as `config set` refuses
// it (exit 7).
TEST_F(ConfigCmd, GetMasksSecretsAndPrintsSections) {
  WriteConfig(
      "environments:\n  dev:\n    auth:\n      username: alice\n      password: hunter2-in-file\n"
      "    apiToken: tok-in-file\n");
  struct Case {
    Words args;
    std::string out;
  };
  // A single value prints as ***, a section as YAML with masked values quoted, --origin puts the
  // source and a tab before the value, and JSON gives key, value and, with --origin, origin;
  // apitoken is found although the file spells it apiToken.
  const std::vector<Case> cases = {
      {{"config", "get", "environments.dev.auth.password"}, "***\n"},
      {{"config", "get", "environments.dev.apiToken"}, "***\n"},
      {{"config", "get", "environments.dev.auth"}, "password: \"***\"\nusername: alice\n"},
      {{"config", "get", "environments.dev"},
       "apitoken: \"***\"\nauth:\n    password: \"***\"\n    username: alice\n"},
      {{"config", "get", "environments.dev.auth.password", "--origin"}, "file:" + ConfigPath() + ":5\t***\n"},
      {{"config", "get", "environments.dev.auth", "--origin"},
       "file:" + ConfigPath() + ":5\tenvironments.dev.auth.password: \"***\"\nfile:" + ConfigPath() +
           ":4\tenvironments.dev.auth.username: alice\n"},
      {{"--output", "json", "config", "get", "environments.dev.auth"},
       "{\n  \"key\": \"environments.dev.auth\",\n  \"value\": {\n    \"password\": \"***\",\n    "
       "\"username\": \"alice\"\n  }\n}\n"},
      {{"--output", "json", "config", "get", "environments.dev.apitoken", "--origin"},
       "{\n  \"key\": \"environments.dev.apitoken\",\n  \"value\": \"***\",\n  \"origin\": \"file:" +
           ConfigPath() + ":6\"\n}\n"},
  };
  for (const auto& c : cases) {
    auto r = Run(c.args);
    EXPECT_EQ(r.exitCode, 0) << Show(r);
    EXPECT_EQ(r.out, c.out) << util::ListV(c.args);
    // Neither the password nor the token may show in any of the forms.
    EXPECT_FALSE(Has(r.out + r.err, "hunter2") || Has(r.out + r.err, "tok-in-file")) << util::ListV(c.args);
  }

  // A misspelt key is refused with the closest known key offered first.
  auto unknown = Run({"config", "get", "defaults.outptu"});
  EXPECT_EQ(unknown.exitCode, 7) << Show(unknown);  // as config set refuses it
  EXPECT_EQ(unknown.out, "");
  EXPECT_TRUE(
      unknown.err.starts_with("error: unknown config key \"defaults.outptu\"\n"
                              "hint:  Did you mean this? defaults.output. Known keys: "))
      << unknown.err;
  EXPECT_EQ(Run({"config", "get", "no.such.key", "--origin"}).exitCode, 7);
}

// --effective shows what a command of the selected environment uses, each value with its source.
TEST_F(ConfigCmd, ViewEffectiveShowsWhatACommandUses) {
  ASSERT_EQ(Run({"config", "init"}).exitCode, 0);
  ASSERT_EQ(Run({"config", "set", "environments.prod.documents.maxFileSize", "10MiB"}).exitCode, 0);
  const std::string file = "file:" + ConfigPath();
  // envs lists dev, prod, test in that order, so entry 1 holds prod's URL.
  const auto envs = json::parse(Run({"config", "envs", "--output", "json"}).out, nullptr, false);
  ASSERT_TRUE(envs.is_array());
  const std::string prodURL = envs.at(1).at("url").get<std::string>();
  // Each line is source, tab, value: the environment comes from --env, the URL from the
  // compiled-in table, retries from the variable, output from --output, and the keys no source
  // sets from the defaults.
  auto r = Run({"--env", "prod", "--output", "plain", "config", "view", "--effective", "--origin"},
               {{"TAMRIX_DEFAULTS_RETRIES", "7"}});
  ASSERT_EQ(r.exitCode, 0) << Show(r);
  EXPECT_EQ(r.out,
            "flag:--env\tenvironment: prod\n"
            "compiled-in\tbaseUrl: " +
                prodURL + "\n" + file + ":20\ttimeout: 1m0s\n" +
                "env:TAMRIX_DEFAULTS_RETRIES\tretries: 7\n"
                "flag:--output\toutput: plain\n" +
                file + ":15\tinsecure: false\n" + file + ":16\tlogFormat: text\n" + file +
                ":25\taudit.enabled: false\n"
                "default\taudit.path: \"\"\n"
                "default\tdocuments.defaultDocumentType: \"\"\n" +
                file + ":22\tdocuments.maxFileSize: 10 MiB\n" +
                "default\tpartner.strictJurisdiction: false\n");

  // Without --origin the same values print without sources, and retries is 3 because no variable
  // is set in this run.
  auto plain = Run({"--env", "prod", "config", "view", "--effective"});
  ASSERT_EQ(plain.exitCode, 0) << Show(plain);
  EXPECT_TRUE(plain.out.starts_with("environment: prod\nbaseUrl: ")) << plain.out;
  EXPECT_TRUE(Has(plain.out, "\ntimeout: 1m0s\nretries: 3\n")) << plain.out;
  // config get shows the setting; --effective what a prod command uses.
  EXPECT_EQ(Run({"--env", "prod", "config", "get", "defaults.timeout"}).out, "30s\n");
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

  // --timeout 45s overrides the file's 20s for this run only; the retries value from the variable
  // is shown as the quoted text "7".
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
  // Indexed by key, so the checks do not depend on the order of the list.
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
