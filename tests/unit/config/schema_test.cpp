/*
 * Tests DecodeSchema, which reads the lower-cased key map the settings reader produces into the
 * typed Schema. It converts texts to durations, integers and booleans, and names the dotted key of
 * any value it cannot convert. It also tests MarshalSchema, which writes a Schema as YAML. The
 * last test closes the loop: marshalled text, parsed with LoadYAML and FromYAML, decodes to an
 * equal Schema.
 */
#include "config/schema.hpp"

#include <gtest/gtest.h>

#include "config_test_env.hpp"

#include "config/yaml_util.hpp"

namespace tamrix::config {
namespace {

using namespace std::chrono_literals;

// Wraps a map as the defaults section, so each case gives only that section.
Value::Map withDefaults(Value::Map defaults) {
  return Value::Map{{"defaults", std::move(defaults)}};
}

// A bare number is nanoseconds whether typed or text, so 30 and "30" give 30ns while "1m30s" gives
// 90s. Booleans accept 0, 1 and T, empty texts decode as zero values, and scalars in text fields
// become their text. Negative retries pass decoding; Resolve checks the range.
TEST(DecodeSchema, ConvertsTextsToTheFieldTypes) {
  struct Case {
    const char* name;
    Value::Map defaults;
    Defaults want;
  };
  for (const auto& c : {
           Case{"typed", {{"timeout", 30}, {"retries", 5}, {"insecure", true}}, {"", 30ns, 5, true, ""}},
           Case{
               "texts", {{"timeout", "45s"}, {"retries", "5"}, {"insecure", "true"}}, {"", 45s, 5, true, ""}},
           Case{"mixedUnits",
                {{"timeout", "1m30s"}, {"retries", "-2"}, {"insecure", "0"}},
                {"", 90s, -2, false, ""}},
           Case{"bareNumberTextIsNanoseconds", {{"timeout", "30"}}, {"", 30ns, 0, false, ""}},
           Case{"emptyTextsAreZero", {{"timeout", ""}, {"retries", ""}, {"insecure", ""}}, {}},
           Case{"otherBooleanSpellings", {{"insecure", "T"}}, {"", 0ns, 0, true, ""}},
           Case{"integerAsBoolean", {{"insecure", 1}}, {"", 0ns, 0, true, ""}},
           Case{"scalarsAsText", {{"output", 5}, {"logformat", true}}, {"5", 0ns, 0, false, "true"}},
       }) {
    auto s = DecodeSchema(withDefaults(c.defaults));
    ASSERT_TRUE(s) << c.name << ": " << s.error().text();
    EXPECT_EQ(s->Defaults, c.want) << c.name;
  }
}

// Each message names the full dotted path down to the failing key, as environments.dev.auth shows.
// A number beyond the 64-bit range and a fraction are both refused as integers.
TEST(DecodeSchema, NamesTheKeyThatCannotBeConverted) {
  struct Case {
    Value::Map settings;
    std::string_view message;
  };
  for (const auto& c : {
           Case{withDefaults({{"retries", "abc"}}), "defaults.retries: cannot parse \"abc\" as an integer"},
           Case{withDefaults({{"retries", "1.5"}}), "defaults.retries: cannot parse \"1.5\" as an integer"},
           Case{withDefaults({{"retries", "99999999999999999999"}}),
                "defaults.retries: cannot parse \"99999999999999999999\" as an integer"},
           Case{withDefaults({{"insecure", "maybe"}}),
                "defaults.insecure: cannot parse \"maybe\" as a boolean"},
           Case{withDefaults({{"timeout", "soon"}}), "defaults.timeout: time: invalid duration \"soon\""},
           Case{withDefaults({{"timeout", true}}), "defaults.timeout: expected a duration, got a boolean"},
           Case{withDefaults({{"output", Value::List{"a"}}}), "defaults.output: expected a text, got a list"},
           Case{{{"defaults", "x"}}, "defaults: expected a mapping, got a text"},
           Case{{{"environments", Value::Map{{"dev", 5}}}},
                "environments.dev: expected a mapping, got an integer"},
           Case{{{"environments", Value::Map{{"dev", Value::Map{{"auth", "bob"}}}}}},
                "environments.dev.auth: expected a mapping, got a text"},
           Case{{{"audit", Value::Map{{"enabled", "yes"}}}},
                "audit.enabled: cannot parse \"yes\" as a boolean"},
       }) {
    auto s = DecodeSchema(c.settings);
    ASSERT_FALSE(s) << c.message;
    EXPECT_EQ(s.error().text(), c.message);
  }
}

// Keys arrive lower-cased, as the reader gives them. The top-level baseurloverride and the block's
// unknown key are skipped without error. maxfilesize stays the text "5MB", which Resolve parses
// later.
TEST(DecodeSchema, ReadsEveryFieldAndIgnoresUnknownKeys) {
  Value::Map settings{
      {"activeenvironment", "prod"},
      {"baseurloverride", "https://ignored"},
      {"defaults", Value::Map{{"output", "json"}, {"logformat", "json"}}},
      {"environments",
       Value::Map{{"prod", Value::Map{{"auth", Value::Map{{"username", "ops"}}},
                                      {"documents",
                                       Value::Map{{"defaultdocumenttype", "IdCard"}, {"maxfilesize", "5MB"}}},
                                      {"partner", Value::Map{{"strictjurisdiction", "true"}}},
                                      {"timeout", "1m"},
                                      {"retries", 4},
                                      {"insecure", false},
                                      {"output", "plain"},
                                      {"unknown", 1}}}}},
      {"audit", Value::Map{{"enabled", true}, {"path", "/tmp/a.log"}}}};
  auto s = DecodeSchema(settings);
  ASSERT_TRUE(s) << s.error().text();
  Schema want;
  want.ActiveEnvironment = "prod";
  want.Defaults.Output = "json";
  want.Defaults.LogFormat = "json";
  // EnvBlock's fields in order: auth, documents (document type, then maximum size), partner,
  // timeout, retries, insecure, output.
  EnvBlock prod{{"ops"}, {"IdCard", "5MB"}, {true}, 60s, 4, false, "plain"};
  want.Environments["prod"] = prod;
  want.Audit = {true, "/tmp/a.log"};
  EXPECT_EQ(*s, want);
}

// The starter record is written with camelCase keys and four-space indents. Durations take the 30s
// and 1m0s forms, empty blocks are written as {}, and the audit path is left out.
TEST(MarshalSchema, StarterBodyIsExact) {
  EXPECT_EQ(MarshalSchema(StarterConfig()),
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
            "    enabled: false\n");
}

// These values need care: "5" must be quoted to read back as text, 1500ms is written as 1.5s, a
// key holding a colon and a space must survive, and -1 retries round-trips because decoding does
// not check the range.
TEST(MarshalSchema, FullRecordReadsBackTheSame) {
  Schema s = StarterConfig();
  s.Defaults.Output = "5";  // a text that looks like a number
  s.Environments["dev"] = EnvBlock{{"ada"}, {"IdCard", "10"}, {true}, 1500ms, -1, true, "json"};
  s.Environments["odd name: x"] = EnvBlock{};
  s.Audit = {true, "/var/log/tamrix audit.log"};
  std::string text = MarshalSchema(s);
  EXPECT_NE(text.find("    output: \"5\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("        timeout: 1.5s\n"), std::string::npos) << text;

  auto node = LoadYAML(text);
  ASSERT_TRUE(node) << node.error().text();
  auto v = FromYAML(*node);
  ASSERT_TRUE(v && *v && (*v)->map());
  auto back = DecodeSchema(*(*v)->map());
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, s);
}

}  // namespace
}  // namespace tamrix::config
