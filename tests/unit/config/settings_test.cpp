/*
 * Tests SettingsReader's layers: built-in defaults from SetDefault, a file map from SetConfig,
 * environment variables named by prefix or bound with BindEnv, and values given with Set. Get
 * returns the value of the highest layer that has one, in the order Set, automatic variable, bound
 * variable, file, default. Keys match ignoring case, and sections merge leaf by leaf across
 * layers. AllSettings and AllKeys list the merged result, and EnvVarFor names a key's automatic
 * variable.
 */
#include "config/settings.hpp"

#include <gtest/gtest.h>

#include "config_test_env.hpp"

namespace tamrix::config {
namespace {

using testing::ScopedEnv;

// A reader shaped like the program's: prefix TAMRIX, TAMRIX_ENV bound to activeEnvironment.
SettingsReader makeReader(Value::Map file) {
  SettingsReader r("TAMRIX");
  r.BindEnv("activeEnvironment", "TAMRIX_ENV");
  r.BindEnv("baseUrlOverride", "TAMRIX_BASE_URL");
  r.SetDefault("activeEnvironment", "dev");
  r.SetDefault("defaults.retries", 3);
  r.SetDefault("defaults.output", "auto");
  // This SetConfig gets no line map, since these tests check values, not origins.
  r.SetConfig(std::move(file));
  return r;
}

// The set pairs are applied with Set after the reader is built; a want of nullopt means Get finds
// no value.
struct LayerCase {
  const char* name;
  Value::Map file;
  std::vector<std::pair<std::string, std::string>> env;
  std::vector<std::pair<std::string, std::string>> set;
  std::string key;
  std::optional<Value> want;
};

class Layering : public ::testing::TestWithParam<LayerCase> {};

TEST_P(Layering, FirstLayerWithAValueWins) {
  const auto& c = GetParam();
  ScopedEnv env;
  // Clears every TAMRIX_ variable, so only the case's own variables take part.
  env.UnsetPrefix("TAMRIX_");
  for (const auto& [k, v] : c.env) env.Set(k, v);
  SettingsReader r = makeReader(c.file);
  for (const auto& [k, v] : c.set) r.Set(k, v);
  EXPECT_EQ(r.Get(c.key), c.want);
}

// File keys are written lower-case, as the reader stores them; environments.prod.timeout exists in
// this layer alone.
const Value::Map kFileTest{{"activeenvironment", "test"},
                           {"environments", Value::Map{{"prod", Value::Map{{"timeout", "1m"}}}}}};

// A variable's value stays text, as "7" for retries whose default is 3. An automatic variable acts
// on a key another layer knows, so TAMRIX_AUDIT_ENABLED alone is ignored, while a bound variable
// needs no other layer. A path through a leaf finds nothing. A scalar set over a section hides its
// leaves, just as a section set over a scalar hides the scalar.
INSTANTIATE_TEST_SUITE_P(
    Keys, Layering,
    ::testing::Values(
        LayerCase{"defaultOnly", {}, {}, {}, "defaults.retries", Value(3)},
        LayerCase{"keysIgnoreCase", {}, {}, {}, "DEFAULTS.Retries", Value(3)},
        LayerCase{"fileOverDefault", kFileTest, {}, {}, "activeEnvironment", Value("test")},
        LayerCase{
            "boundEnvOverFile", kFileTest, {{"TAMRIX_ENV", "prod"}}, {}, "activeEnvironment", Value("prod")},
        LayerCase{"automaticEnvOverBoundEnv",
                  kFileTest,
                  {{"TAMRIX_ENV", "prod"}, {"TAMRIX_ACTIVEENVIRONMENT", "dev"}},
                  {},
                  "activeenvironment",
                  Value("dev")},
        LayerCase{"emptyVariablesCountAsUnset",
                  kFileTest,
                  {{"TAMRIX_ENV", ""}, {"TAMRIX_ACTIVEENVIRONMENT", ""}},
                  {},
                  "activeEnvironment",
                  Value("test")},
        LayerCase{"envIsText", {}, {{"TAMRIX_DEFAULTS_RETRIES", "7"}}, {}, "defaults.retries", Value("7")},
        LayerCase{"envForAKeyOnlyInTheFile",
                  kFileTest,
                  {{"TAMRIX_ENVIRONMENTS_PROD_TIMEOUT", "2m"}},
                  {},
                  "environments.prod.timeout",
                  Value("2m")},
        LayerCase{"envForAnUnknownKeyIsIgnored",
                  {},
                  {{"TAMRIX_AUDIT_ENABLED", "true"}},
                  {},
                  "audit.enabled",
                  std::nullopt},
        LayerCase{"boundKeyWithoutDefault",
                  {},
                  {{"TAMRIX_BASE_URL", "http://x"}},
                  {},
                  "baseurloverride",
                  Value("http://x")},
        LayerCase{"setOverEverything",
                  kFileTest,
                  {{"TAMRIX_ACTIVEENVIRONMENT", "dev"}},
                  {{"ActiveEnvironment", "prod"}},
                  "activeEnvironment",
                  Value("prod")},
        LayerCase{"sectionMergesLayers",
                  Value::Map{{"defaults", Value::Map{{"output", "json"}}}},
                  {{"TAMRIX_DEFAULTS_RETRIES", "9"}},
                  {},
                  "defaults",
                  Value(Value::Map{{"output", "json"}, {"retries", "9"}})},
        LayerCase{"emptySectionFromTheFile",
                  Value::Map{{"environments", Value::Map{{"dev", Value::Map{}}}}},
                  {},
                  {},
                  "environments.dev",
                  Value(Value::Map{})},
        LayerCase{"missingKey", {}, {}, {}, "defaults.nothing", std::nullopt},
        LayerCase{"pathThroughALeaf", {}, {}, {}, "defaults.retries.more", std::nullopt},
        // A file key with a dot in it is one entry, but its variable sets the dotted path.
        LayerCase{"dottedFileKeyThroughItsVariable",
                  Value::Map{{"x.y", "1"}},
                  {{"TAMRIX_X_Y", "5"}},
                  {},
                  "x.y",
                  Value("5")},
        LayerCase{"dottedFileKeyAloneIsNoPath", Value::Map{{"x.y", "1"}}, {}, {}, "x.y", std::nullopt},
        LayerCase{"sectionSetToALeafHidesItsKeys",
                  {},
                  {},
                  {{"defaults", "flat"}},
                  "defaults.retries",
                  std::nullopt},
        LayerCase{"sectionSetOverALeaf",
                  Value::Map{{"defaults", "flat"}},
                  {},
                  {{"defaults.output", "json"}},
                  "defaults",
                  Value(Value::Map{{"output", "json"}})}),
    [](const auto& p) { return std::string(p.param.name); });

// AllSettings drops the empty dev block, ignores TAMRIX_AUDIT_PATH because no layer knows
// audit.path, and lower-cases the key given to Set. AllKeys is sorted and also lists
// baseurloverride, which is bound even though no layer holds a value for it.
TEST(SettingsReader, AllSettingsMergesKnownKeysAndDropsEmptyMappings) {
  ScopedEnv env;
  env.UnsetPrefix("TAMRIX_");
  env.Set("TAMRIX_DEFAULTS_OUTPUT", "json");
  env.Set("TAMRIX_AUDIT_PATH", "/ignored/because/unknown");
  SettingsReader r = makeReader(Value::Map{
      {"environments", Value::Map{{"dev", Value::Map{}}, {"prod", Value::Map{{"timeout", "1m0s"}}}}},
      {"audit", Value::Map{{"enabled", false}}}});
  r.Set("extra.Key", "v");
  Value::Map want{{"activeenvironment", "dev"},
                  {"audit", Value::Map{{"enabled", false}}},
                  {"defaults", Value::Map{{"output", "json"}, {"retries", 3}}},
                  {"environments", Value::Map{{"prod", Value::Map{{"timeout", "1m0s"}}}}},
                  {"extra", Value::Map{{"key", "v"}}}};
  EXPECT_EQ(r.AllSettings(), want);
  EXPECT_EQ(r.AllKeys(), (std::vector<std::string>{"activeenvironment", "audit.enabled", "baseurloverride",
                                                   "defaults.output", "defaults.retries",
                                                   "environments.prod.timeout", "extra.key"}));
}

TEST(SettingsReader, VariableNamesUseThePrefixAndUnderscores) {
  SettingsReader r("TAMRIX");
  EXPECT_EQ(r.EnvVarFor("defaults.logFormat"), "TAMRIX_DEFAULTS_LOGFORMAT");
  // With no prefix the name has no leading underscore: a.b gives A_B.
  EXPECT_EQ(SettingsReader().EnvVarFor("a.b"), "A_B");
}

}  // namespace
}  // namespace tamrix::config
