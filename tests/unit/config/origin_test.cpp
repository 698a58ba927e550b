// Where each effective value comes from: the layer that won for every leaf (built-in default, the
// file with the key's line, an environment variable, a value set in this invocation, a global
// flag), nested keys, sections, and the masking of the view.
#include <gtest/gtest.h>

#include "config/loader.hpp"
#include "config/settings.hpp"
#include "config/yaml_util.hpp"
#include "config_test_env.hpp"

namespace tamrix::config {

// Lets gtest print an Origin in failure messages instead of as raw bytes. gtest finds it by
// argument-dependent lookup, which is why it sits in Origin's namespace. The source is cast to int
// because a scoped enum has no stream operator.
inline void PrintTo(const Origin& o, std::ostream* os) {
  *os << "{source " << static_cast<int>(o.source) << " " << o.name << " line " << o.line << "}";
}

namespace {

using Source = Origin::Source;
using testing::ScopedEnv;

// The file of the table below; the comments give each key's line.
constexpr std::string_view kFile =
    "# a comment first\n"                // 1
    "activeEnvironment: test\n"          // 2
    "defaults:\n"                        // 3
    "    output: json\n"                 // 4
    "\n"                                 // 5
    "    retries: 5\n"                   // 6
    "environments:\n"                    // 7
    "    prod:\n"                        // 8
    "        auth: {username: alice}\n"  // 9
    "        timeout: 1m\n"              // 10
    "    TEST:\n"                        // 11
    "        insecure: true\n"           // 12
    "    test:\n"                        // 13 (wins over TEST: keys ignore case)
    "        output: plain\n"            // 14
    "audit:\n"                           // 15
    "    path:\n"                        // 16 (null: no value)
    "    enabled: true\n";               // 17

// A reader shaped like the loader's, with kFile as its file layer.
SettingsReader readerWithFile() {
  // With prefix TAMRIX, every key also has an automatic variable: the prefix plus the key
  // upper-cased, with dots as underscores, so defaults.output gives TAMRIX_DEFAULTS_OUTPUT. The
  // two BindEnv calls add a second name for two keys.
  SettingsReader r("TAMRIX");
  r.BindEnv("activeEnvironment", "TAMRIX_ENV");
  r.BindEnv("baseUrlOverride", "TAMRIX_BASE_URL");
  r.SetDefault("activeEnvironment", "dev");
  r.SetDefault("defaults.output", "auto");
  r.SetDefault("defaults.retries", 3);
  // Of these defaults, only defaults.timeout is held by no other layer, since kFile overrides the
  // rest. That makes it the key the built-in default case reads.
  r.SetDefault("defaults.timeout", "30s");
  auto root = LoadYAML(kFile);
  // These are EXPECT rather than ASSERT because gtest's ASSERT macros return from the enclosing
  // function, so they compile only in functions returning void.
  EXPECT_TRUE(root);
  auto file = FromYAML(*root);
  EXPECT_TRUE(file && *file && (*file)->map());
  // Passing KeyLines(*root) alongside the map is what gives file origins their line numbers.
  r.SetConfig(*(*file)->map(), KeyLines(*root));
  return r;
}

// KeyLines keys are lower-cased dotted paths, and lines count from 1 over every physical line,
// comments and blanks included. A flow mapping shares its line with its keys, so auth and
// auth.username both sit at 9. audit.path is absent because its value is null.
TEST(KeyLines, GivesTheLineOfEveryKeyAsFromYAMLKeepsThem) {
  auto root = LoadYAML(kFile);
  ASSERT_TRUE(root);
  const std::map<std::string, int> want = {
      {"activeenvironment", 2},
      {"defaults", 3},
      {"defaults.output", 4},
      {"defaults.retries", 6},
      {"environments", 7},
      {"environments.prod", 8},
      {"environments.prod.auth", 9},
      {"environments.prod.auth.username", 9},
      {"environments.prod.timeout", 10},
      // The later "test" replaces "TEST" with everything under it, as the value does.
      {"environments.test", 13},
      {"environments.test.output", 14},
      {"audit", 15},
      {"audit.enabled", 17},
  };
  // Comparing whole maps also proves that no key beyond these is listed.
  EXPECT_EQ(KeyLines(*root), want);
}

// One row of the table: env lists the variables to set, flags are passed to the lookups, and value
// and origin are the expected winner for key. A default-constructed origin stands for the built-in
// default.
struct OriginCase {
  std::string name;
  std::vector<std::pair<std::string, std::string>> env;
  std::vector<FlagSetting> flags;
  std::string key;
  Value value;
  Origin origin;
};

class Origins : public ::testing::TestWithParam<OriginCase> {};

TEST_P(Origins, NameTheLayerThatWon) {
  const auto& c = GetParam();
  ScopedEnv env;
  // Removing every TAMRIX_ variable first keeps the variables of the machine running the tests out
  // of the outcome.
  env.UnsetPrefix("TAMRIX_");
  for (const auto& [k, v] : c.env) env.Set(k, v);
  const SettingsReader r = readerWithFile();

  // A leaf key yields exactly one entry; a section yields one per leaf.
  auto got = r.GetWithOrigins(c.key, c.flags);
  ASSERT_TRUE(got) << c.name;
  ASSERT_EQ(got->size(), 1u) << c.name;
  EXPECT_EQ(got->front().value, c.value) << c.name;
  EXPECT_EQ(got->front().origin, c.origin) << c.name;
  // The whole list agrees with the lookup of the one key, and with Get's value.
  bool listed = false;
  // The match is on the key the lookup returned, so a query spelled Environments.TEST.Output is
  // compared against the list's own spelling of that key.
  for (const auto& s : r.AllWithOrigins(c.flags)) {
    if (s.key != got->front().key) continue;
    listed = true;
    EXPECT_EQ(s, got->front()) << c.name;
  }
  EXPECT_TRUE(listed) << c.name;
  // Get takes no flags, so its value can match the row only when the row passes none.
  if (c.flags.empty()) {
    EXPECT_EQ(r.Get(c.key), c.value) << c.name;
  }
}

// Key, value and flag name; the flag name is what a Flag origin reports.
const FlagSetting kOutputFlag{"defaults.output", "yaml", "--output"};

INSTANTIATE_TEST_SUITE_P(
    Layers, Origins,
    ::testing::Values(
        OriginCase{"built-in default", {}, {}, "defaults.timeout", "30s", {}},
        OriginCase{"file, with the key's line", {}, {}, "defaults.retries", 5, {Source::File, "", 6}},
        OriginCase{"nested key", {}, {}, "environments.prod.timeout", "1m", {Source::File, "", 10}},
        OriginCase{"key in a flow mapping",
                   {},
                   {},
                   "environments.prod.auth.username",
                   "alice",
                   {Source::File, "", 9}},
        OriginCase{
            "keys ignore letter case", {}, {}, "Environments.TEST.Output", "plain", {Source::File, "", 14}},
        OriginCase{"automatic variable over the file",
                   {{"TAMRIX_DEFAULTS_OUTPUT", "table"}},
                   {},
                   "defaults.output",
                   "table",
                   {Source::Env, "TAMRIX_DEFAULTS_OUTPUT", 0}},
        OriginCase{"bound variable over the file",
                   {{"TAMRIX_ENV", "prod"}},
                   {},
                   "activeEnvironment",
                   "prod",
                   {Source::Env, "TAMRIX_ENV", 0}},
        OriginCase{"automatic variable over the bound one",
                   {{"TAMRIX_ENV", "prod"}, {"TAMRIX_ACTIVEENVIRONMENT", "dev"}},
                   {},
                   "activeenvironment",
                   "dev",
                   {Source::Env, "TAMRIX_ACTIVEENVIRONMENT", 0}},
        OriginCase{"empty variable counts as unset",
                   {{"TAMRIX_DEFAULTS_RETRIES", ""}},
                   {},
                   "defaults.retries",
                   5,
                   {Source::File, "", 6}},
        OriginCase{"bound key only a variable holds",
                   {{"TAMRIX_BASE_URL", "https://gw.example"}},
                   {},
                   "baseUrlOverride",
                   "https://gw.example",
                   {Source::Env, "TAMRIX_BASE_URL", 0}},
        OriginCase{"flag over variable and file",
                   {{"TAMRIX_DEFAULTS_OUTPUT", "table"}},
                   {kOutputFlag},
                   "defaults.output",
                   "yaml",
                   {Source::Flag, "--output", 0}},
        OriginCase{
            "flag leaves other keys alone", {}, {kOutputFlag}, "defaults.retries", 5, {Source::File, "", 6}},
        OriginCase{"flag for a key no layer holds",
                   {},
                   {{"baseUrlOverride", "https://flag.example", "--base-url"}},
                   "baseurloverride",
                   "https://flag.example",
                   {Source::Flag, "--base-url", 0}}),
    [](const auto& p) {
      std::string n;
      // gtest names may hold only letters, digits and underscores, so every other character
      // becomes an underscore: "built-in default" becomes built_in_default.
      for (char ch : p.param.name) n += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
      return n;
    });

TEST(Origins, SectionListsItsLeavesEachWithItsOwnOrigin) {
  ScopedEnv env;
  env.UnsetPrefix("TAMRIX_");
  env.Set("TAMRIX_DEFAULTS_RETRIES", "7");
  const SettingsReader r = readerWithFile();
  auto got = r.GetWithOrigins("DEFAULTS");
  ASSERT_TRUE(got);
  const std::vector<Sourced> want = {
      {"defaults.output", "json", {Source::File, "", 4}},
      {"defaults.retries", "7", {Source::Env, "TAMRIX_DEFAULTS_RETRIES", 0}},
      {"defaults.timeout", "30s", {}},
  };
  EXPECT_EQ(*got, want);
  EXPECT_EQ(r.GetWithOrigins("defaults.nothing"), std::nullopt);
  EXPECT_EQ(r.GetWithOrigins("audit.path"), std::nullopt);  // null in the file: no value
}

// A layer that puts a scalar where a lower layer has a section hides all of that section's leaves.
// A higher layer that sets a key under it builds a new section holding only that key, so the
// default retries of 3 does not come back.
TEST(Origins, ValueThatReplacesASectionTakesItsLeavesOrigins) {
  ScopedEnv env;
  env.UnsetPrefix("TAMRIX_");
  SettingsReader r("TAMRIX");
  r.SetDefault("defaults.output", "auto");
  r.SetDefault("defaults.retries", 3);
  // The file puts a text where the defaults have a section: the section's leaves are gone.
  r.SetConfig(Value::Map{{"defaults", "none"}}, {{"defaults", 1}});
  const std::vector<Sourced> replaced = {{"defaults", "none", {Source::File, "", 1}}};
  EXPECT_EQ(r.AllWithOrigins(), replaced);
  // A value set in this invocation under it makes a section again, with only that leaf.
  r.Set("defaults.output", "json");
  const std::vector<Sourced> set = {{"defaults.output", "json", {Source::Set, "", 0}}};
  EXPECT_EQ(r.AllWithOrigins(), set);
}

class LoaderOrigins : public testing::ConfigEnvTest {};

// The loader's view turns each origin into text: "default", "file:" with path and line, "env:"
// with the variable, or "flag:" with the flag. It also lists the loader's own defaults that the
// file lacks, and shows the password that won, here from the variable, as ***.
TEST_F(LoaderOrigins, ViewNamesEachOriginAndMasksSecrets) {
  testing::writeFile(configPath(),
                     "defaults:\n"
                     "  output: auto\n"
                     "environments:\n"
                     "  dev:\n"
                     "    auth:\n"
                     "      username: alice\n"
                     "      password: hunter2-in-file\n");
  env_.Set("TAMRIX_DEFAULTS_RETRIES", "7");
  env_.Set("TAMRIX_ENVIRONMENTS_DEV_AUTH_PASSWORD", "from-the-environment");
  Loader l = NewLoader("");
  auto got = l.ViewWithOrigins(std::vector<FlagSetting>{{"defaults.timeout", "45s", "--timeout"}});
  ASSERT_TRUE(got) << got.error().text();
  const std::string file = "file:" + configPath();
  const std::vector<SettingOrigin> want = {
      {"activeenvironment", "dev", "default"},
      {"defaults.insecure", false, "default"},
      {"defaults.logformat", "text", "default"},
      {"defaults.output", "auto", file + ":2"},
      {"defaults.retries", "7", "env:TAMRIX_DEFAULTS_RETRIES"},
      {"defaults.timeout", "45s", "flag:--timeout"},
      {"environments.dev.auth.password", "***", "env:TAMRIX_ENVIRONMENTS_DEV_AUTH_PASSWORD"},
      {"environments.dev.auth.username", "alice", file + ":6"},
  };
  EXPECT_EQ(*got, want);

  // The plain view is the same as ever: no flag in it.
  auto view = l.View();
  ASSERT_TRUE(view);
  EXPECT_NE(view->find("timeout: 30s"), std::string::npos) << *view;
  EXPECT_EQ(view->find("hunter2"), std::string::npos) << *view;
}

TEST_F(LoaderOrigins, LookupOfAKeyGivesItsOriginText) {
  testing::writeFile(configPath(), "activeEnvironment: prod\n");
  Loader l = NewLoader("");
  ASSERT_TRUE(l.Load());
  using Got = std::optional<std::vector<SettingOrigin>>;
  EXPECT_EQ(l.GetWithOrigins("activeenvironment"),
            Got({{"activeenvironment", "prod", "file:" + configPath() + ":1"}}));
  EXPECT_EQ(l.GetWithOrigins("defaults.retries"), Got({{"defaults.retries", 3, "default"}}));
  EXPECT_EQ(l.GetWithOrigins("nothing.here"), std::nullopt);
}

}  // namespace
}  // namespace tamrix::config
