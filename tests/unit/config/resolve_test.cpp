/*
 * Tests Resolve, which turns the environment flag, a base-URL override and a decoded Schema into a
 * Resolved record. The environment comes from the trimmed flag, else the file's activeEnvironment,
 * else dev. Each setting comes from that environment's block, else the defaults section, else a
 * built-in value. The table compares whole records, while ResolveKeys checks which key supplied
 * each value. The remaining tests cover refusals, each naming the value at fault: an unknown
 * environment name, retries outside 0 to 10, and a maxFileSize that is not a size.
 */
#include "config/resolve.hpp"

#include <gtest/gtest.h>

#include "api/documents.hpp"

#include "config_test_env.hpp"

namespace tamrix::config {
namespace {

using namespace std::chrono_literals;

const std::string kTableURL = *LookupURL("dev");

// Builds a Schema holding only the given defaults and one environment block.
Schema withEnv(std::string name, EnvBlock b, Defaults d = {}) {
  Schema s;
  s.Defaults = d;
  s.Environments[std::move(name)] = b;
  return s;
}

// Resolve treats zero, false and empty arguments as unset, so block(0s, 0, false, "") falls back
// for every field.
EnvBlock block(std::chrono::nanoseconds timeout, int64_t retries, bool insecure, std::string output,
               std::string user = "") {
  EnvBlock b;
  b.Timeout = timeout;
  b.Retries = retries;
  b.Insecure = insecure;
  b.Output = std::move(output);
  b.Auth.Username = std::move(user);
  return b;
}

// envFlag and override are Resolve's first two arguments. want lists, in order: the environment
// name, base URL, timeout, retries, insecure, output, log format, username, and a last field that
// reads flag-or-env when an override was given and compiled-in otherwise.
struct ResolveCase {
  const char* name;
  std::string envFlag;
  std::string override;
  Schema schema;
  Resolved want;
};

class ResolveTable : public ::testing::TestWithParam<ResolveCase> {};

TEST_P(ResolveTable, CombinesFlagsFileAndFallbacks) {
  const auto& c = GetParam();
  auto r = Resolve(c.envFlag, c.override, c.schema);
  ASSERT_TRUE(r) << r.error().text();
  Resolved want = c.want;
  // The table's rows leave MaxFileSize at 0, so the expected value becomes
  // api::kDefaultMaxFileSize, which Resolve gives when no block sets a size.
  if (want.MaxFileSize == 0) want.MaxFileSize = api::kDefaultMaxFileSize;  // no case sets a limit
  want.Keys = r->Keys;  // where each setting came from: ResolveKeys below
  EXPECT_EQ(*r, want);
}

// The key each setting was taken from is the one whose value Resolve used: the environment
// block's over the defaults', none for a built-in value.
TEST(ResolveKeys, NameTheKeyOfTheValueUsed) {
  // Timeout and insecure come from the block, and output from the defaults because the block's
  // output is empty. Retries and log format take built-in values, so their keys are empty.
  // Username and the document and partner keys name the block even though it leaves them empty.
  Defaults d;
  d.Timeout = 20s;
  d.Output = "json";
  Schema s = withEnv("prod", block(45s, 0, true, ""), d);
  auto r = Resolve("prod", "", s);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->Keys, (ResolvedKeys{.Timeout = "environments.prod.timeout",
                                   .Retries = "",
                                   .Insecure = "environments.prod.insecure",
                                   .Output = "defaults.output",
                                   .LogFormat = "",
                                   .Username = "environments.prod.auth.username",
                                   .MaxFileSize = "environments.prod.documents.maxFileSize",
                                   .DefaultDocumentType = "environments.prod.documents.defaultDocumentType",
                                   .StrictJurisdiction = "environments.prod.partner.strictJurisdiction"}));
}

Schema activeTest() {
  Schema s;
  s.ActiveEnvironment = "test";
  return s;
}

Schema prodMinute() {
  Schema s;
  s.Defaults.Timeout = 30s;
  s.Environments["prod"] = block(1min, 0, false, "");
  return s;
}

// Every row without an override expects kTableURL, whatever the environment. A zero timeout or
// zero retries count as unset and give the built-in 30s and 3. Insecure is true when either the
// block or the defaults say so, which is why false in a block cannot undo true in the defaults.
INSTANTIATE_TEST_SUITE_P(
    Cases, ResolveTable,
    ::testing::Values(
        ResolveCase{
            "nothingSet", "", "", {}, {"dev", kTableURL, 30s, 3, false, "auto", "text", "", "compiled-in"}},
        ResolveCase{"flagIsTrimmed",
                    " \tprod ",
                    "",
                    {},
                    {"prod", kTableURL, 30s, 3, false, "auto", "text", "", "compiled-in"}},
        ResolveCase{"fileWhenNoFlag",
                    "",
                    "",
                    activeTest(),
                    {"test", kTableURL, 30s, 3, false, "auto", "text", "", "compiled-in"}},
        ResolveCase{"flagOverFile",
                    "dev",
                    "",
                    activeTest(),
                    {"dev", kTableURL, 30s, 3, false, "auto", "text", "", "compiled-in"}},
        ResolveCase{
            "overrideLosesTrailingSlashes",
            "prod",
            "http://127.0.0.1:8080/api//",
            withEnv("prod", block(0s, 0, false, "", "ops")),
            {"prod", "http://127.0.0.1:8080/api", 30s, 3, false, "auto", "text", "ops", "flag-or-env"}},
        ResolveCase{"blockTimeoutForProdOnly",
                    "prod",
                    "",
                    prodMinute(),
                    {"prod", kTableURL, 1min, 3, false, "auto", "text", "", "compiled-in"}},
        ResolveCase{"defaultsTimeoutElsewhere",
                    "test",
                    "",
                    prodMinute(),
                    {"test", kTableURL, 30s, 3, false, "auto", "text", "", "compiled-in"}},
        ResolveCase{"zeroRetriesCountAsUnset",
                    "",
                    "",
                    withEnv("dev", block(0s, 0, false, ""), Defaults{"", 0s, 0, false, ""}),
                    {"dev", kTableURL, 30s, 3, false, "auto", "text", "", "compiled-in"}},
        ResolveCase{"blockOverDefaults",
                    "dev",
                    "",
                    withEnv("dev", block(5s, 7, false, "json"), Defaults{"plain", 10s, 2, false, "json"}),
                    {"dev", kTableURL, 5s, 7, false, "json", "json", "", "compiled-in"}},
        ResolveCase{"defaultsWhenBlockEmpty",
                    "dev",
                    "",
                    withEnv("dev", EnvBlock{}, Defaults{"plain", 10s, 2, false, "json"}),
                    {"dev", kTableURL, 10s, 2, false, "plain", "json", "", "compiled-in"}},
        ResolveCase{"insecureFromBlock",
                    "test",
                    "",
                    withEnv("test", block(0s, 0, true, "")),
                    {"test", kTableURL, 30s, 3, true, "auto", "text", "", "compiled-in"}},
        ResolveCase{"insecureBlockDoesNotLeak",
                    "dev",
                    "",
                    withEnv("test", block(0s, 0, true, "")),
                    {"dev", kTableURL, 30s, 3, false, "auto", "text", "", "compiled-in"}},
        ResolveCase{"insecureDefaultsCannotBeSwitchedOff",
                    "dev",
                    "",
                    withEnv("dev", block(0s, 0, false, ""), Defaults{"", 0s, 0, true, ""}),
                    {"dev", kTableURL, 30s, 3, true, "auto", "text", "", "compiled-in"}}),
    [](const auto& p) { return std::string(p.param.name); });

// Environment names are matched exactly, so PROD is refused even though prod exists. The message
// quotes the name and lists the valid ones in the order KnownEnvironmentNames gives. When a flag
// is given, the file's value is never checked, so a valid flag makes staging in the file harmless.
TEST(Resolve, UnknownEnvironmentIsAConfigError) {
  Schema fileSaysStaging;
  fileSaysStaging.ActiveEnvironment = "staging";
  struct Case {
    std::string flag;
    Schema schema;
    std::string message;
  };
  for (const auto& c :
       {Case{"PROD", {}, "unknown environment \"PROD\"; valid: [dev prod test]"},
        Case{"", fileSaysStaging, "unknown environment \"staging\"; valid: [dev prod test]"}}) {
    auto r = Resolve(c.flag, "", c.schema);
    ASSERT_FALSE(r);
    // The record behind the error carries a code, whose name is compared as text.
    const auto* rec = errs::AsError(r.error());
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(errs::CodeName(rec->Code), "CONFIG_ERROR");
    EXPECT_EQ(rec->Message, c.message);
  }
  // A valid flag gets past a bad file value.
  EXPECT_TRUE(Resolve("test", "", fileSaysStaging));
}

TEST(KnownEnvironmentNames, AreSorted) {
  EXPECT_EQ(KnownEnvironmentNames(), (std::vector<std::string>{"dev", "prod", "test"}));
}

// Retries beyond the range would keep a command busy for hours against a dead gateway; a negative
// count was silently ignored. Both are refused with the key that holds them.
TEST(Resolve, RetriesOutsideZeroToTenAreRefused) {
  // A block's 0 counts as unset, so the third case reaches the defaults' 100000 and the message
  // names defaults.retries. 10, the upper bound, is accepted.
  const struct {
    Schema schema;
    std::string message;
  } cases[] = {
      {withEnv("dev", block(0s, -1, false, "")), "environments.dev.retries must be between 0 and 10, not -1"},
      {withEnv("dev", block(0s, 11, false, "")), "environments.dev.retries must be between 0 and 10, not 11"},
      {withEnv("dev", block(0s, 0, false, ""), Defaults{"", 0s, 100000, false, ""}),
       "defaults.retries must be between 0 and 10, not 100000"},
  };
  for (const auto& c : cases) {
    auto r = Resolve("", "", c.schema);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().text(), c.message);
    EXPECT_EQ(errs::ExitCodeFor(r.error()), 7);  // a setting that cannot be used, as one that does not parse
  }
  EXPECT_TRUE(Resolve("", "", withEnv("dev", block(0s, 10, false, ""))));
}

// Suffixes match ignoring case and may follow a space. MiB, k and G count in powers of 1024, so
// 50MiB is 52,428,800 bytes and 512k is 524,288, while MB counts in powers of 1000, so 10MB is
// 10,000,000. Fractions, words, zero, negatives and unknown units are refused, which is why 0 can
// mark a refusal in the table.
TEST(Resolve, MaxFileSizeTakesSizesWithUnits) {
  const struct {
    std::string text;
    std::size_t want;  // 0: refused
  } cases[] = {
      {"1048576", 1048576},
      {"50MiB", 50u << 20},
      {"50 mib", 50u << 20},
      {"10MB", 10'000'000},
      {"512k", 512u << 10},
      {"2G", std::size_t{2} << 30},
      {"1.5MiB", 0},
      {"lots", 0},
      {"0", 0},
      {"-5", 0},
      {"10 parsecs", 0},
  };
  for (const auto& c : cases) {
    EnvBlock b;
    b.Documents.MaxFileSize = c.text;
    auto r = Resolve("", "", withEnv("dev", b));
    if (c.want == 0) {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(errs::ExitCodeFor(r.error()), 7) << c.text;
      EXPECT_TRUE(r.error().text().starts_with("environments.dev.documents.maxFileSize: cannot use "))
          << c.text;
    } else {
      ASSERT_TRUE(r) << c.text << ": " << r.error().text();
      EXPECT_EQ(r->MaxFileSize, c.want) << c.text;
    }
  }
}

}  // namespace
}  // namespace tamrix::config
