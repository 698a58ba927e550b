// config set checks the key and the value before it writes: a refusal names the key, the value and
// what the key takes, and leaves the file (or its absence) exactly as it was.
#include <gtest/gtest.h>

#include "cli/cmd/config_set.hpp"
#include "unit/cli/cmd_fixture.hpp"

namespace tamrix::cli {
namespace {

using namespace testing;

// Each value refusal and each unknown-key refusal below ends with this suffix. The secret-like and
// baseUrl refusals at the end do not.
const std::string kUnchanged = "; the config file was not changed";
// These are the accepted-value texts that refusals quote. A bare number is not a duration: "30" is
// refused below, as are "0s" and "-1s", so a unit is required and the duration must be positive.
const std::string kDuration = "a duration longer than zero, such as 30s, 1m30s or 500ms";
// Both ends are included: 0 and 10 pass, while -1, 11, abc and 1.5 are refused.
const std::string kRetries = "a whole number from 0 to 10";
// Only the listed spellings pass, so mixed case such as tRuE is refused, and so are yes and no.
const std::string kBoolean = "true or false (also 1, t, T, true, True, TRUE, 0, f, F, false, False, FALSE)";
// A bare byte count such as 1048576 is allowed, unlike a bare duration; 0 and lots are refused.
const std::string kSize = "a size larger than zero, such as 50MiB, 10MB, 512k or 1048576 (bytes)";

// Builds the exact expected message. For example, invalid("11", "defaults.retries", kRetries)
// gives: invalid value "11" for defaults.retries: expected a whole number from 0 to 10; the config
// file was not changed. The key passed here is the lower-case form, because the command reports
// Environments.Prod.Timeout as environments.prod.timeout.
std::string invalid(const std::string& value, const std::string& key, const std::string& accepted) {
  return "invalid value \"" + value + "\" for " + key + ": expected " + accepted + kUnchanged;
}

// Each accepted value is set and then read back with config get. Booleans come back normalised
// (True and 1 as true, F as false). Every other kind comes back exactly as given, letter case
// included, and keys match in any letter case.
TEST(ConfigSetCheck, TakesWhatEachKeyKindReads) {
  struct Case {
    std::string key, value;
    std::string readBack;  // what config get prints afterwards
  };
  const std::vector<Case> cases = {
      {"activeEnvironment", "prod", "prod"},
      {"defaults.timeout", "1m30s", "1m30s"},
      {"DEFAULTS.TIMEOUT", "500ms", "500ms"},  // keys in any letter case
      {"environments.prod.timeout", "45s", "45s"},
      {"defaults.retries", "0", "0"},
      {"environments.test.retries", "10", "10"},
      {"defaults.output", "JSON", "JSON"},
      {"environments.dev.output", "Yaml", "Yaml"},
      {"defaults.insecure", "false", "false"},
      {"audit.enabled", "True", "true"},
      {"environments.dev.partner.strictJurisdiction", "1", "true"},
      {"environments.prod.insecure", "F", "false"},
      {"environments.prod.documents.maxFileSize", "10MB", "10MB"},
      {"environments.test.documents.defaultDocumentType", "IdCard", "IdCard"},
      {"environments.dev.auth.username", "any text at all", "any text at all"},
      {"defaults.logFormat", "JSON", "JSON"},
      {"audit.path", "/var/log/tamrix.jsonl", "/var/log/tamrix.jsonl"},
  };
  for (const auto& c : cases) {
    // A fresh fixture per case, so one case's write cannot satisfy the next case's read.
    CmdFixture t;
    auto r = t.Run({"config", "set", c.key, c.value});
    ASSERT_EQ(ExitOf(r), 0) << c.key << "=" << c.value << ": " << MessageOf(r);
    // Only the get's output is compared, so whatever the set printed is dropped first.
    t.out.clear();
    ASSERT_EQ(ExitOf(t.Run({"config", "get", c.key})), 0) << c.key;
    // config get prints the stored value followed by one line feed.
    EXPECT_EQ(t.out.str(), c.readBack + "\n") << c.key;
  }
}

// Each bad value is tried against an existing file and against no file at all. A refusal exits 7
// with CONFIG_ERROR, prints nothing on standard output, and leaves the file byte for byte as it
// was, or still absent.
TEST(ConfigSetCheck, RefusesValuesTheKeyCannotTake) {
  struct Case {
    std::string key, value, message;
  };
  const std::string envs = "one of dev, prod, test";
  // Output and log formats match in any letter case, but document types match only in exact case,
  // so idcard is refused.
  const std::string formats = "one of auto, table, json, yaml, csv, plain (any letter case)";
  const std::string types =
      "one of BusinessRegistration, TinCertificate, IdCard, BankStatement (exact letter case)";
  const std::vector<Case> cases = {
      {"activeEnvironment", "staging", invalid("staging", "activeEnvironment", envs)},
      {"activeEnvironment", "", invalid("", "activeEnvironment", envs)},
      {"defaults.timeout", "-1s", invalid("-1s", "defaults.timeout", kDuration)},
      {"defaults.timeout", "0s", invalid("0s", "defaults.timeout", kDuration)},
      {"defaults.timeout", "banana", invalid("banana", "defaults.timeout", kDuration)},
      {"defaults.timeout", "30", invalid("30", "defaults.timeout", kDuration)},  // 30 ns: no unit
      {"Environments.Prod.Timeout", "0s", invalid("0s", "environments.prod.timeout", kDuration)},
      {"defaults.retries", "-1", invalid("-1", "defaults.retries", kRetries)},
      {"defaults.retries", "11", invalid("11", "defaults.retries", kRetries)},
      {"defaults.retries", "abc", invalid("abc", "defaults.retries", kRetries)},
      {"environments.dev.retries", "1.5", invalid("1.5", "environments.dev.retries", kRetries)},
      {"defaults.output", "xml", invalid("xml", "defaults.output", formats)},
      {"environments.test.output", "", invalid("", "environments.test.output", formats)},
      {"defaults.insecure", "yes", invalid("yes", "defaults.insecure", kBoolean)},
      {"audit.enabled", "no", invalid("no", "audit.enabled", kBoolean)},
      {"environments.dev.partner.strictJurisdiction", "tRuE",
       invalid("tRuE", "environments.dev.partner.strictJurisdiction", kBoolean)},
      {"environments.prod.documents.maxFileSize", "lots",
       invalid("lots", "environments.prod.documents.maxFileSize", kSize)},
      {"environments.prod.documents.maxFileSize", "0",
       invalid("0", "environments.prod.documents.maxFileSize", kSize)},
      {"environments.dev.documents.defaultDocumentType", "idcard",
       invalid("idcard", "environments.dev.documents.defaultDocumentType", types)},
      {"defaults.logFormat", "xml",
       invalid("xml", "defaults.logFormat", "one of text, json (any letter case)")},
  };
  // This text is written before each run with a file and compared byte for byte afterwards.
  const std::string existing = "activeEnvironment: dev\ndefaults:\n  output: table\n";
  for (bool withFile : {true, false}) {
    for (const auto& c : cases) {
      const std::string label = c.key + "=" + c.value + (withFile ? " (file)" : " (no file)");
      CmdFixture t;
      if (withFile) t.WriteConfig(existing);
      // After "--" a value such as -1s is a word, not a flag.
      auto r = t.Run({"config", "set", "--", c.key, c.value});
      EXPECT_EQ(ExitOf(r), 7) << label;
      EXPECT_EQ(CodeOf(r), "CONFIG_ERROR") << label;
      EXPECT_EQ(MessageOf(r), c.message) << label;
      EXPECT_EQ(t.out.str(), "") << label;
      // std::optional(existing) deduces std::optional<std::string>, so nullopt converts to the
      // same type. With no file, nullopt means the run must not have created one.
      EXPECT_EQ(t.ConfigText(), withFile ? std::optional(existing) : std::nullopt) << label;
    }
  }
}

// An unknown key is refused with the same unchanged suffix. The hint names close keys first, then
// the full list of known keys.
TEST(ConfigSetCheck, RefusesUnknownKeysWithTheKeysTheyMayMean) {
  struct Case {
    std::string key;
    std::string didYouMean;  // the start of the hint; empty when nothing is close
  };
  const std::vector<Case> cases = {
      {"nosuch.key", ""},
      {"auth.username",
       "Did you mean this? environments.dev.auth.username, environments.prod.auth.username, "
       "environments.test.auth.username. "},
      {"defaults.timeot", "Did you mean this? defaults.timeout. "},
      {"defaults.out", "Did you mean this? defaults.output. "},
      {"activeEnv", "Did you mean this? activeEnvironment. "},
      {"environments.staging.timeout", ""},
      {"baseUrlOverride", ""},  // the base URL comes from --base-url or TAMRIX_BASE_URL only
  };
  // This is the tail of every hint. Per-environment keys appear once with the <env> placeholder,
  // and the environment names are listed at the end.
  const std::string known =
      "Known keys: activeEnvironment, defaults.output, defaults.timeout, defaults.retries, "
      "defaults.insecure, "
      "defaults.logFormat, environments.<env>.auth.username, "
      "environments.<env>.documents.defaultDocumentType, "
      "environments.<env>.documents.maxFileSize, environments.<env>.partner.strictJurisdiction, "
      "environments.<env>.timeout, environments.<env>.retries, environments.<env>.insecure, "
      "environments.<env>.output, audit.enabled, audit.path (<env>: dev, prod, test).";
  for (const auto& c : cases) {
    CmdFixture t;
    t.WriteConfig("defaults:\n  output: table\n");
    // The message concerns the key alone, so any value serves here.
    auto r = t.Run({"config", "set", c.key, "x"});
    EXPECT_EQ(ExitOf(r), 7) << c.key;
    EXPECT_EQ(MessageOf(r), "unknown config key \"" + c.key + "\"" + kUnchanged) << c.key;
    // When nothing is close, the hint is the known list alone. A partial key such as auth.username
    // gets every environment's full key, in the order dev, prod, test.
    EXPECT_EQ(HintOf(r), c.didYouMean + known) << c.key;
    EXPECT_EQ(t.ConfigText(), "defaults:\n  output: table\n") << c.key;
  }
}

// The refusals that depend on the key alone come first: a secret-like key is never looked up.
TEST(ConfigSetCheck, SecretAndBaseURLKeysKeepTheirOwnRefusals) {
  // CheckConfigSetting is called directly, without a fixture or a file. These refusals keep their
  // own wording, without the unchanged suffix.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"auth.password",
       "refusing to write secret-like key \"auth.password\" to config; pass at runtime instead"},
      {"environments.dev.auth.token",
       "refusing to write secret-like key \"environments.dev.auth.token\" to config; pass at runtime "
       "instead"},
      {"environments.dev.baseUrl",
       "baseUrl is not configurable; URLs are baked in per environment. Use --base-url for one-off "
       "overrides."},
  };
  for (const auto& [key, message] : cases) {
    // A refused setting makes the result false, and error().text() is the whole message.
    auto r = CheckConfigSetting(key, "x");
    ASSERT_FALSE(r) << key;
    EXPECT_EQ(r.error().text(), message) << key;
  }
}

}  // namespace
}  // namespace tamrix::cli
