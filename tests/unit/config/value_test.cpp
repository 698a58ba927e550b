/*
 * Tests the config value type through its text forms. The parse helper turns YAML text into a
 * Value through LoadYAML and then FromYAML. FormatValue gives the default text form, and EmitYAML
 * writes a map that parse reads back equal. The expected values show that FromYAML lower-cases
 * keys, types plain scalars but keeps quoted ones as text, and leaves out null entries. They also
 * show that EmitYAML sorts keys, indents by four blanks and quotes text that would otherwise read
 * back as another type.
 */
#include "config/value.hpp"

#include <gtest/gtest.h>

#include "config_test_env.hpp"

#include "config/yaml_util.hpp"

namespace tamrix::config {
namespace {

// Records a test failure with the error text at either stage instead of aborting, and returns
// nullopt on failure so callers can ASSERT_TRUE on the result; a document with no content also
// comes back as an empty optional from FromYAML.
std::optional<Value> parse(std::string_view text) {
  auto node = LoadYAML(text);
  EXPECT_TRUE(node) << node.error().text();
  if (!node) return std::nullopt;
  auto v = FromYAML(*node);
  EXPECT_TRUE(v) << v.error().text();
  return v ? *v : std::nullopt;
}

TEST(FormatValue, GivesTheDefaultTextForm) {
  // The map prints its keys in sorted order whatever order they are given in here: insecure,
  // output, retries, timeout.
  Value::Map defaults{{"output", "auto"}, {"timeout", "30s"}, {"retries", 3}, {"insecure", false}};
  struct Case {
    Value value;
    std::string_view text;
  };
  // Nested maps sort at each level, so the inner map given as y then x prints as x:t y:1. An empty
  // map prints as map[], lists print space-separated in brackets, and the empty string prints as
  // nothing.
  for (const auto& c :
       {Case{"30s", "30s"}, Case{"", ""}, Case{-12, "-12"}, Case{true, "true"}, Case{false, "false"},
        Case{defaults, "map[insecure:false output:auto retries:3 timeout:30s]"},
        Case{Value::Map{{"b", Value::Map{{"y", 1}, {"x", "t"}}}, {"a", Value::Map{}}},
             "map[a:map[] b:map[x:t y:1]]"},
        Case{Value::List{"a", 2, Value::List{"c"}}, "[a 2 [c]]"}, Case{Value::List{}, "[]"}}) {
    EXPECT_EQ(FormatValue(c.value), c.text);
  }
}

TEST(FromYAML, TypesPlainScalarsAndKeepsQuotedOnesAsText) {
  // Retries becomes retries, and both quoted 5s stay text. !!str forces text and 0x10 becomes the
  // integer 16. 1.5 and a number too big for an integer keep their text. ~ and an empty value
  // vanish from the map, as does null inside the list, and the literal block keeps its trailing
  // line break.
  auto v = parse(
      "Retries: 5\nquoted: \"5\"\nsingle: '5'\non: true\nstr: !!str true\nhex: 0x10\nfloat: 1.5\n"
      "big: 99999999999999999999\nnone: ~\nempty:\nwhen: 30s\nblock: |\n  x\nlist: [1, a, null]\n");
  ASSERT_TRUE(v);
  Value::Map want{{"retries", 5},
                  {"quoted", "5"},
                  {"single", "5"},
                  {"on", true},
                  {"str", "true"},
                  {"hex", 16},
                  {"float", "1.5"},
                  {"big", "99999999999999999999"},
                  {"when", "30s"},
                  {"block", "x\n"},
                  {"list", Value::List{1, "a"}}};
  EXPECT_EQ(*v, Value(want));
}

TEST(FromYAML, LowerCasesKeysAtEveryLevelAndTheLaterSpellingWins) {
  // LogFormat and logformat both lower-case to logformat inside defaults, so the later line, text,
  // replaces json; keys inside the flow mapping {B: 1} are lower-cased too.
  auto v = parse("Defaults:\n  LogFormat: json\n  logformat: text\nA: {B: 1}\n");
  ASSERT_TRUE(v);
  EXPECT_EQ(*v,
            Value(Value::Map{{"defaults", Value::Map{{"logformat", "text"}}}, {"a", Value::Map{{"b", 1}}}}));
}

TEST(FromYAML, EmptyDocumentIsNothingAndComplexKeysAreRefused) {
  auto empty = LoadYAML("# only a comment\n");
  ASSERT_TRUE(empty);
  auto v = FromYAML(*empty);
  ASSERT_TRUE(v);
  // A document holding only a comment loads and converts without error, but to an empty optional
  // rather than an empty map.
  EXPECT_FALSE(*v);

  // An explicit key that is a sequence cannot become a map key; the error names the line where
  // that key starts.
  auto complexKey = LoadYAML("? [a, b]\n: 1\n");
  ASSERT_TRUE(complexKey);
  auto bad = FromYAML(*complexKey);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "line 1: mapping keys must be plain texts");
}

TEST(EmitYAML, WritesSortedBlocksWithFourBlanksAndReadsBack) {
  // The text "5" must come out quoted so it reads back as text, while false stays a bool.
  Value::Map m{{"defaults", Value::Map{{"retries", "5"}, {"insecure", false}, {"timeout", "30s"}}},
               {"activeenvironment", "dev"},
               {"empty", Value::Map{}},
               {"list", Value::List{"a", Value::Map{{"k", 1}}, Value::List{"b"}}},
               {"nolist", Value::List{}}};
  // Each nesting level adds four blanks. A map or list inside a list starts on the line after a
  // bare dash, and empty containers are written in flow form.
  const std::string want =
      "activeenvironment: dev\n"
      "defaults:\n"
      "    insecure: false\n"
      "    retries: \"5\"\n"
      "    timeout: 30s\n"
      "empty: {}\n"
      "list:\n"
      "    - a\n"
      "    -\n"
      "        k: 1\n"
      "    -\n"
      "        - b\n"
      "nolist: []\n";
  EXPECT_EQ(EmitYAML(m), want);
  auto back = parse(want);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, Value(m));
  // An empty map is written as {} rather than as nothing.
  EXPECT_EQ(EmitYAML({}), "{}\n");
}

// Keys longer than YAML's 1024-character limit for implicit keys (a fuzzed config file had one)
// are written as explicit keys, so `config view` and a rewritten file still read back.
TEST(EmitYAML, OverlongKeysAreWrittenAsExplicitKeysAndReadBack) {
  const std::string longKey(1100, 'k');
  // This key starts with brace characters, so written plainly it would read as a flow mapping;
  // like the plain long key, it must survive the round trip.
  const std::string oddKey = std::string(1100, '{') + "a";
  Value::Map m{{"x", Value::Map{{longKey, "1"}, {oddKey, Value::Map{{"y", "z"}}}}}};
  const std::string text = EmitYAML(m);
  // The expected explicit-key form is a "? " line holding the key, then a ": " line holding the
  // value, both at the nested four-blank indentation, with "1" quoted so it stays text.
  EXPECT_NE(text.find("    ? " + longKey + "\n    : \"1\"\n"), std::string::npos) << text;
  auto back = parse(text);
  ASSERT_TRUE(back) << text;
  EXPECT_EQ(*back, Value(m));
}

}  // namespace
}  // namespace tamrix::config
