// The config commands (init, path, view, set, get, envs) on the fixture: what each prints, what it
// writes, and the refusals that leave the file as it was.
#include <gtest/gtest.h>

#include "config/environments.hpp"
#include "config/loader.hpp"
#include "unit/cli/cmd_fixture.hpp"

namespace tamrix::cli {
namespace {

using namespace testing;

// Builds the exact confirmation that config init prints for a given path, so the tests compare
// whole output and not fragments. Each test drives table-driven Case rows and runs each row in a
// fresh CmdFixture, so no file, output or variable carries over between rows. Run returns a result
// read through ExitOf, CodeOf and MessageOf. The out and err streams hold what was printed, and
// ConfigText gives the default config file's text, or nullopt when there is none. Where a row runs
// a second command, out is cleared first so the later check sees only that command's output.
std::string wrote(const std::string& path) {
  return "Wrote starter config to: " + path +
         "\nDefaults to env=dev. To switch: edit activeEnvironment, or pass --env test|prod.\n";
}

TEST(ConfigInit, WritesTheStarterOnceUnlessForced) {
  // What a first init writes, for comparison with the rewrites below.
  CmdFixture first;
  // The first init runs on an empty fixture, and its text becomes starter, which every later
  // rewrite must equal byte for byte.
  ASSERT_EQ(ExitOf(first.Run({"config", "init"})), 0);
  EXPECT_EQ(first.out.str(), wrote(first.ConfigPath()));
  // value_or("") turns a missing file into an empty string, so the checks below fail and print the
  // text instead of stopping on an empty optional.
  const std::string starter = first.ConfigText().value_or("");
  EXPECT_TRUE(starter.starts_with(config::kStarterHeader)) << starter;
  EXPECT_TRUE(Has(starter, "\nactiveEnvironment: dev\n")) << starter;

  struct Case {
    std::string name;
    std::optional<std::string> existing;  // the file before; nullopt: none
    Words args;
    int exit;
    bool rewritten;  // the file now holds the starter; otherwise it is as before
  };
  const std::string edited = "activeEnvironment: prod\n";
  // Exit 7 goes with the CONFIG_ERROR refusals. An existing empty file still counts as present, so
  // init is refused even though there is nothing in it.
  const std::vector<Case> cases = {
      {"no file yet", std::nullopt, {"config", "init"}, 0, true},
      {"a file is kept", edited, {"config", "init"}, 7, false},
      {"an empty file is kept too", "", {"config", "init"}, 7, false},
      {"--force replaces it", edited, {"config", "init", "--force"}, 0, true},
      {"--force without a file", std::nullopt, {"config", "init", "--force"}, 0, true},
  };
  for (const auto& c : cases) {
    CmdFixture t;
    // Only rows with an existing value write a file; "" writes an empty file, which is different
    // from nullopt, where none is written.
    if (c.existing) t.WriteConfig(*c.existing);
    auto r = t.Run(c.args);
    ASSERT_EQ(ExitOf(r), c.exit) << c.name << ": " << MessageOf(r);
    // Rewritten rows stop here; the refusal checks below apply only to rows whose file is kept.
    if (c.rewritten) {
      EXPECT_EQ(t.out.str(), wrote(t.ConfigPath())) << c.name;
      EXPECT_EQ(t.ConfigText(), starter) << c.name;
      continue;
    }
    EXPECT_EQ(CodeOf(r), "CONFIG_ERROR") << c.name;
    EXPECT_EQ(MessageOf(r), "config file already exists at " + t.ConfigPath() + "; use --force to overwrite")
        << c.name;
    // This compares optional to optional, so the kept file must match exactly, and an empty file
    // must stay empty rather than vanish.
    EXPECT_EQ(t.ConfigText(), c.existing) << c.name;
    EXPECT_EQ(t.out.str(), "") << c.name;
  }

  // --config names the file to write; the default location is left alone.
  CmdFixture t;
  // WriteFile returns the full path it wrote, which serves both as the --config value and in the
  // expected confirmation.
  const std::string elsewhere = t.WriteFile("elsewhere/tamrix.yaml", edited);
  ASSERT_EQ(ExitOf(t.Run({"--config", elsewhere, "config", "init", "--force"})), 0);
  EXPECT_EQ(t.out.str(), wrote(elsewhere));
  EXPECT_EQ(util::ReadFile(elsewhere).value_or(""), starter);
  // The default path stays absent, showing that init wrote only to the --config target.
  EXPECT_EQ(t.ConfigText(), std::nullopt);
}

TEST(ConfigPath, NamesTheFileWithoutCreatingIt) {
  struct Case {
    std::string name;
    Words args;  // "@present" / "@missing" stand for files in the fixture's directory
    int exit;
    std::string out;  // "@..." as above
    // An empty message is what MessageOf reports for a successful run.
    std::string message = "";
  };
  const std::vector<Case> cases = {
      {"the default location", {"config", "path"}, 0, "@default"},
      {"--config", {"--config", "@present", "config", "path"}, 0, "@present"},
      {"--config that is not there",
       {"--config", "@missing", "config", "path"},
       7,
       "",
       "config file not found: @missing"},
  };
  for (const auto& c : cases) {
    CmdFixture t;
    // The map is built per row because each fixture has its own directory; @present is created on
    // disk, while @missing is only named.
    const std::map<std::string, std::string> paths = {
        {"@default", t.ConfigPath()},
        {"@present", t.WriteFile("present.yaml", "defaults:\n  output: json\n")},
        {"@missing", t.dir.Path() + "/missing.yaml"}};
    // expand replaces the first occurrence of each placeholder. For example, "config file not
    // found: @missing" becomes the message with the fixture's full missing.yaml path.
    auto expand = [&](std::string s) {
      for (const auto& [k, v] : paths) {
        if (auto at = s.find(k); at != std::string::npos) s.replace(at, k.size(), v);
      }
      return s;
    };
    Words args;
    for (const auto& a : c.args) args.push_back(expand(a));
    auto r = t.Run(args);
    EXPECT_EQ(ExitOf(r), c.exit) << c.name << ": " << MessageOf(r);
    EXPECT_EQ(MessageOf(r), expand(c.message)) << c.name;
    // An empty out means nothing may be printed. Otherwise the expected output is the expanded
    // path plus a newline, e.g. "@default" becomes ConfigPath() + "\n".
    EXPECT_EQ(t.out.str(), c.out.empty() ? "" : expand(c.out) + "\n") << c.name;
    // Neither the default file nor missing.yaml exists afterwards, because path only names files,
    // even when asked about an absent one.
    EXPECT_EQ(t.ConfigText(), std::nullopt) << c.name;
    EXPECT_EQ(util::ReadFile(paths.at("@missing")).has_value(), false) << c.name;
  }
}

TEST(ConfigView, MergesTheEnvironmentAndMasksSecrets) {
  CmdFixture t;
  // The file sets output to auto, but the variable set below overrides it, so view must print
  // json, the merged result.
  t.WriteConfig(
      "defaults:\n  output: auto\n"
      "environments:\n  dev:\n    auth:\n      username: alice\n      password: hunter2-in-file\n"
      "      apiKey: key-in-file\n");
  t.env.Set("TAMRIX_DEFAULTS_OUTPUT", "json");
  auto r = t.Run({"config", "view"});
  ASSERT_EQ(ExitOf(r), 0) << MessageOf(r);
  // View prints keys lowercased and sorted, with four-space indent. It fills in the built-in
  // defaults insecure, logformat, retries and timeout. Both secret-like auth fields are replaced
  // by a quoted "***", while username is printed as written.
  EXPECT_EQ(t.out.str(),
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
            "            apikey: \"***\"\n"
            "            password: \"***\"\n"
            "            username: alice\n");
  // Checking out and err together guards against the secret reaching either stream.
  EXPECT_FALSE(Has(t.out.str() + t.err.str(), "hunter2-in-file"));
  EXPECT_FALSE(Has(t.out.str() + t.err.str(), "key-in-file"));
}

TEST(ConfigSet, WritesAValueTheNextCommandReads) {
  struct Case {
    std::string key;
    std::string value;
    std::string out;
    std::string readBack;  // what config get prints for the key afterwards
  };
  // The echoed Set line keeps the key's case as typed, and get accepts the same spelling. The
  // value is echoed in quotes with quote and backslash escaped, so a "b"\c prints as "a \"b\"\\c",
  // while get prints the raw text.
  const std::vector<Case> cases = {
      {"defaults.output", "json", "Set defaults.output = \"json\"\n", "json\n"},
      {"Defaults.Retries", "5", "Set Defaults.Retries = \"5\"\n", "5\n"},
      {"environments.prod.timeout", "45s", "Set environments.prod.timeout = \"45s\"\n", "45s\n"},
      {"environments.dev.auth.username", "a \"b\"\\c",
       "Set environments.dev.auth.username = \"a \\\"b\\\"\\\\c\"\n", "a \"b\"\\c\n"},
      {"activeEnvironment", "test", "Set activeEnvironment = \"test\"\n", "test\n"},
  };
  // Each row runs twice: once with no file, where set must create one, and once over a fresh
  // starter written by init.
  for (bool withFile : {false, true}) {
    for (const auto& c : cases) {
      const std::string label = c.key + (withFile ? " over a starter file" : " without a file");
      CmdFixture t;
      if (withFile) {
        ASSERT_EQ(ExitOf(t.Run({"config", "init"})), 0);
        // Clearing the init confirmation lets the Set line be compared alone.
        t.out.clear();
      }
      auto r = t.Run({"config", "set", c.key, c.value});
      ASSERT_EQ(ExitOf(r), 0) << label << ": " << MessageOf(r);
      EXPECT_EQ(t.out.str(), c.out) << label;
      EXPECT_EQ(t.err.str(), "") << label;
      // Cleared again so that get's output is compared on its own.
      t.out.clear();
      ASSERT_EQ(ExitOf(t.Run({"config", "get", c.key})), 0) << label;
      EXPECT_EQ(t.out.str(), c.readBack) << label;
    }
  }
}

// A refused key or value changes nothing: the file keeps every byte, and none is created.
TEST(ConfigSet, RefusalsLeaveTheFileAsItWas) {
  // This message is shared by the base URL row and is compared whole, not as a prefix.
  const std::string baseURL =
      "baseUrl is not configurable; URLs are baked in per environment. Use --base-url for one-off overrides.";
  struct Case {
    std::string name;
    Words args;
    int exit;
    std::string message;  // whole, or its start when it ends in "..."
  };
  // Exit 7 marks a refused key or value, and exit 2 marks a wrong argument count. Secret-like
  // names are refused whatever their case or position: "auth.Token", "SECRETS" and
  // "defaults.apiKey" all fail.
  const std::vector<Case> cases = {
      {"a password",
       {"config", "set", "environments.dev.auth.password", "x"},
       7,
       "refusing to write secret-like key \"environments.dev.auth.password\" to config; pass at runtime "
       "instead"},
      {"a token in any case",
       {"config", "set", "auth.Token", "x"},
       7,
       "refusing to write secret-like key \"auth.Token\" to config; pass at runtime instead"},
      {"a secret",
       {"config", "set", "SECRETS", "x"},
       7,
       "refusing to write secret-like key \"SECRETS\" to config; pass at runtime instead"},
      {"an API key",
       {"config", "set", "defaults.apiKey", "x"},
       7,
       "refusing to write secret-like key \"defaults.apiKey\" to config; pass at runtime instead"},
      {"a base URL", {"config", "set", "environments.dev.baseUrl", "https://x.example"}, 7, baseURL},
      {"an empty part",
       {"config", "set", "defaults..output", "json"},
       7,
       "invalid key \"defaults..output\": empty part in the dotted path"},
      {"retries that are no number",
       {"config", "set", "defaults.retries", "abc"},
       7,
       "invalid value \"abc\" for defaults.retries: expected a whole number from 0 to 10; the config file "
       "was "
       "not changed"},
      {"a timeout that is no duration",
       {"config", "set", "defaults.timeout", "soon"},
       7,
       "invalid value \"soon\" for defaults.timeout: ..."},
      {"retries beyond the limit",
       {"config", "set", "defaults.retries", "99"},
       7,
       "invalid value \"99\" for defaults.retries: expected a whole number from 0 to 10; the config file was "
       "not changed"},
      {"retries of one environment beyond the limit",
       {"config", "set", "environments.test.retries", "11"},
       7,
       "invalid value \"11\" for environments.test.retries: expected a whole number from 0 to 10; the config "
       "file was not changed"},
      {"an unknown environment",
       {"config", "set", "activeEnvironment", "staging"},
       7,
       "invalid value \"staging\" for activeEnvironment: expected one of dev, prod, test; the config file "
       "was "
       "not changed"},
      {"an attachment limit that is no size",
       {"config", "set", "environments.prod.documents.maxFileSize", "lots"},
       7,
       "invalid value \"lots\" for environments.prod.documents.maxFileSize: ..."},
      {"one argument", {"config", "set", "defaults.output"}, 2, "accepts 2 arg(s), received 1"},
      {"three arguments",
       {"config", "set", "defaults.output", "json", "extra"},
       2,
       "accepts 2 arg(s), received 3"},
  };
  // The output value table differs from the built-in auto, so the follow-up get shows whether this
  // file or no file was read.
  const std::string existing = "activeEnvironment: dev\ndefaults:\n  output: table\n";
  for (bool withFile : {true, false}) {
    for (const auto& c : cases) {
      const std::string label = c.name + (withFile ? " (file)" : " (no file)");
      CmdFixture t;
      if (withFile) t.WriteConfig(existing);
      auto r = t.Run(c.args);
      EXPECT_EQ(ExitOf(r), c.exit) << label << ": " << MessageOf(r);
      // A message ending in "..." is matched as a prefix: substr drops the three dots, so "invalid
      // value \"soon\" for defaults.timeout: " must start the real message.
      if (c.message.ends_with("...")) {
        EXPECT_TRUE(MessageOf(r).starts_with(c.message.substr(0, c.message.size() - 3)))
            << label << ": " << MessageOf(r);
      } else {
        EXPECT_EQ(MessageOf(r), c.message) << label;
      }
      EXPECT_EQ(t.out.str(), "") << label;
      // With a file, its bytes must be unchanged; without one, the refused set must not have
      // created a file.
      EXPECT_EQ(t.ConfigText(), withFile ? std::optional(existing) : std::nullopt) << label;
      // Whatever was refused, the next command still runs on the file.
      t.out.clear();
      auto next = t.Run({"config", "get", "defaults.output"});
      EXPECT_EQ(ExitOf(next), 0) << label << ": " << MessageOf(next);
      // table comes from the untouched file, and auto comes from the built-in default when there
      // is no file.
      EXPECT_EQ(t.out.str(), withFile ? "table\n" : "auto\n") << label;
    }
  }
}

// A file that one environment cannot use already is no reason to refuse an unrelated change.
TEST(ConfigSet, ABreakageAlreadyThereDoesNotBlockOtherKeys) {
  CmdFixture t;
  // The value lots is one that set itself would refuse for maxFileSize, and it sits only under
  // prod.
  t.WriteConfig("environments:\n  prod:\n    documents:\n      maxFileSize: lots\n");
  auto r = t.Run({"config", "set", "defaults.output", "json"});
  ASSERT_EQ(ExitOf(r), 0) << MessageOf(r);
  // The set succeeds and keeps the bad line rather than dropping it while rewriting the file.
  EXPECT_TRUE(Has(t.ConfigText().value_or(""), "maxFileSize: lots")) << t.ConfigText().value_or("");

  // The environment it breaks still says why.
  auto prod = t.Run({"--env", "prod", "config", "get", "defaults.output"});
  // Under prod, loading fails with exit 7, and the message points at ":4:", the maxFileSize line
  // of this four-line file.
  EXPECT_EQ(ExitOf(prod), 7);
  EXPECT_TRUE(Has(MessageOf(prod), ":4: environments.prod.documents.maxFileSize: cannot use \"lots\""))
      << MessageOf(prod);
}

TEST(ConfigGet, PrintsOneSetting) {
  struct Case {
    std::string name;
    Words args;
    std::string out;
    std::map<std::string, std::string> env = {};  // process environment
  };
  // Every row runs on the same file. "(unset)" marks a known key with no value, a section prints
  // as nested YAML with four-space indent, and --env leaves an explicit environments path reading
  // that environment.
  const std::vector<Case> cases = {
      {"a value of the file", {"config", "get", "defaults.output"}, "table\n"},
      {"keys ignore letter case", {"config", "get", "DEFAULTS.OUTPUT"}, "table\n"},
      {"a built-in default", {"config", "get", "defaults.retries"}, "3\n"},
      {"a section as YAML", {"config", "get", "environments"}, "dev:\n    auth:\n        username: alice\n"},
      {"a known key nobody set", {"config", "get", "audit.path"}, "(unset)\n"},
      {"the variable beats the file",
       {"config", "get", "defaults.output"},
       "plain\n",
       {{"TAMRIX_DEFAULTS_OUTPUT", "plain"}}},
      {"--env does not change the key read",
       {"--env", "prod", "config", "get", "environments.dev.auth.username"},
       "alice\n"},
  };
  for (const auto& c : cases) {
    CmdFixture t;
    t.WriteConfig("defaults:\n  output: table\nenvironments:\n  dev:\n    auth:\n      username: alice\n");
    // Variables are set per row before Run, so only the "variable beats the file" row sees
    // TAMRIX_DEFAULTS_OUTPUT.
    for (const auto& [k, v] : c.env) t.env.Set(k, v);
    const auto before = t.ConfigText();
    auto r = t.Run(c.args);
    ASSERT_EQ(ExitOf(r), 0) << c.name << ": " << MessageOf(r);
    EXPECT_EQ(t.out.str(), c.out) << c.name;
    // get must leave the file as it was.
    EXPECT_EQ(t.ConfigText(), before) << c.name;
  }

  // Zero and two arguments both fail with exit 2. Only the message prefix is fixed, because the
  // received count differs between the two.
  for (const Words& args : {Words{"config", "get"}, Words{"config", "get", "a", "b"}}) {
    CmdFixture t;
    auto r = t.Run(args);
    EXPECT_EQ(ExitOf(r), 2) << ::testing::PrintToString(args);
    EXPECT_TRUE(MessageOf(r).starts_with("accepts 1 arg(s), received ")) << MessageOf(r);
    EXPECT_EQ(t.out.str(), "");
  }
}

TEST(ConfigEnvs, RendersTheBuiltInTable) {
  // The expected rows are taken from LookupURL in dev, prod, test order, so the test follows the
  // built-in table instead of copying its URLs.
  nlohmann::ordered_json want = nlohmann::ordered_json::array();
  for (const char* name : {"dev", "prod", "test"}) {
    want.push_back({{"env", name}, {"url", config::LookupURL(name).value_or("")}});
  }
  struct Case {
    std::string name;
    Words args;
    std::map<std::string, std::string> vars = {};
  };
  // Every row expects the same JSON rows, including the row with no --output. A base URL variable
  // and --env must leave the table as it is.
  const std::vector<Case> cases = {
      {"--output json", {"--output", "json", "config", "envs"}},
      {"piped output is JSON", {"config", "envs"}},
      {"a base URL override changes no row",
       {"--output", "json", "config", "envs"},
       {{"TAMRIX_BASE_URL", "https://elsewhere.example"}}},
      {"nor does --env", {"--env", "prod", "--output", "json", "config", "envs"}},
  };
  for (const auto& c : cases) {
    CmdFixture t;
    // The row's variables replace the fixture's vars map as a whole before the run.
    t.vars = c.vars;
    auto r = t.Run(c.args);
    ASSERT_EQ(ExitOf(r), 0) << c.name << ": " << MessageOf(r);
    // ParseOrdered keeps key order, so both the row order and the env-before-url field order are
    // checked.
    EXPECT_EQ(ParseOrdered(t.out.str()), want) << c.name << "\n" << t.out.str();
    // envs creates no config file.
    EXPECT_EQ(t.ConfigText(), std::nullopt) << c.name;
  }
}

}  // namespace
}  // namespace tamrix::cli
