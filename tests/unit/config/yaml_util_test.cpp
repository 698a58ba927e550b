/*
 * Tests the guards LoadYAML applies and the scalar helpers. LoadYAML refuses deep nesting with the
 * same error CheckYAMLNesting gives, refuses aliases that loop or expand past a value count, and
 * otherwise passes on the parser's own syntax message. ClassifyPlainScalar sorts a plain scalar
 * into null, bool, int, float or text. YAMLScalar quotes a text only when its plain form would not
 * read back as the same text. The last test round-trips awkward texts through YAMLScalar, LoadYAML
 * and FromYAML.
 */
#include "config/yaml_util.hpp"

#include <string>

#include <gtest/gtest.h>

#include "config_test_env.hpp"

#include "config/value.hpp"

namespace tamrix::config {
namespace {

// Joins n copies of s; an n of zero or less gives an empty string.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// `k0:\n k1:\n  k2: ...`: one more blank of indentation per level.
std::string indentedMaps(int levels) {
  std::string out;
  for (int i = 0; i < levels; ++i)
    out += std::string(static_cast<std::size_t>(i), ' ') + "k" + std::to_string(i) + ":\n";
  // The leaf goes one blank deeper than the last key: indentedMaps(2) puts k0 at column 0, k1 at
  // column 1 and leaf at column 2.
  return out + std::string(static_cast<std::size_t>(levels), ' ') + "leaf: 1\n";
}

struct DeepCase {
  const char* name;
  std::string text;
};

class DeepNesting : public ::testing::TestWithParam<DeepCase> {};

TEST_P(DeepNesting, IsRefusedWithAClearMessageBeforeParsing) {
  const auto& text = GetParam().text;
  // The pre-check alone must refuse the text.
  auto pre = CheckYAMLNesting(text);
  ASSERT_FALSE(pre);
  EXPECT_NE(pre.error().text().find("nested deeper than 256 levels"), std::string::npos)
      << pre.error().text();
  // LoadYAML must fail with exactly the pre-check's text, showing the nesting refusal rather than
  // a parser error.
  auto r = LoadYAML(text);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), pre.error().text());
}

// Each document nests past 256 levels through a different construct. These are brackets, braces,
// block-sequence dashes, flow maps after a key or after quoted keys, and indentation alone. The
// rest are brackets after a document marker, an anchor, a block scalar, a quote that belongs to a
// plain scalar, or a quoted scalar full of closers.
INSTANTIATE_TEST_SUITE_P(
    Documents, DeepNesting,
    ::testing::Values(DeepCase{"brackets", std::string(100000, '[')},
                      DeepCase{"braces", std::string(100000, '{')},
                      DeepCase{"dashes", repeat("- ", 100000) + "x"},
                      DeepCase{"flowMapsUnderKey",
                               "key: " + repeat("{a: ", 300) + "1" + std::string(300, '}')},
                      DeepCase{"flowAfterQuotedKeys", repeat("{\"a\":", 300) + "1" + std::string(300, '}')},
                      DeepCase{"indentation", indentedMaps(300)},
                      DeepCase{"afterDocumentMarker", "--- " + std::string(1000, '[')},
                      DeepCase{"afterAnchor", "a: &x " + std::string(1000, '[')},
                      DeepCase{"afterBlockScalar", "a: |\n  text\nb: " + std::string(1000, '[')},
                      DeepCase{"quoteThatIsPartOfAPlainScalar", "a: say \"hi\nb: " + std::string(1000, '[')},
                      DeepCase{"closersInsideQuotes", "a: [\"]]]]\", " + std::string(1000, '[')}),
    [](const auto& p) { return std::string(p.param.name); });

struct FineCase {
  const char* name;
  std::string text;
};

class ReasonableNesting : public ::testing::TestWithParam<FineCase> {};

// Brackets that are text, and moderate real nesting, must not be mistaken for deep nesting.
TEST_P(ReasonableNesting, Parses) {
  // These cases hold 1000 brackets or braces inside scalars and comments, and real nesting of 100
  // levels, below the 256 limit.
  auto r = LoadYAML(GetParam().text);
  ASSERT_TRUE(r) << r.error().text();
}

INSTANTIATE_TEST_SUITE_P(
    Documents, ReasonableNesting,
    ::testing::Values(FineCase{"doubleQuoted", "a: \"" + std::string(1000, '[') + "\"\n"},
                      FineCase{"singleQuoted", "a: '" + std::string(1000, '{') + " it''s'\n"},
                      FineCase{"plainText", "a: x" + std::string(1000, '[') + "\n"},
                      FineCase{"comment", "a: 1 # " + std::string(1000, '[') + "\nb: 2\n"},
                      FineCase{"literalBlock", "a: |\n  " + std::string(1000, '[') + "\n  \"\nb: 2\n"},
                      FineCase{"foldedBlockInList", "- >\n    " + std::string(1000, '{') + "\n- x\n"},
                      FineCase{"multiLineQuoted", "a: \"one\n  " + std::string(1000, '[') + "\"\n"},
                      FineCase{"hundredBrackets", std::string(100, '[') + std::string(100, ']')},
                      FineCase{"hundredIndents", indentedMaps(100)}, FineCase{"empty", ""}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(LoadYAML, AliasesThatLoopOrExplodeAreRefused) {
  // The anchor x names a list that contains itself; the refusal reads as too-deep nesting rather
  // than as a separate cycle message.
  auto cyclic = LoadYAML("a: &x [*x]\n");
  ASSERT_FALSE(cyclic);
  EXPECT_NE(cyclic.error().text().find("nested deeper than 256 levels"), std::string::npos);

  // Nine levels of ten aliases each: 10^9 values from a few hundred bytes.
  std::string laughs = "l0: &l0 [x, x, x, x, x, x, x, x, x, x]\n";
  // Each level i from 1 to 9 lists ten aliases to level i-1, nine written with a trailing comma by
  // repeat and the last alone, so each level multiplies the value count by ten.
  for (int i = 1; i < 10; ++i) {
    std::string ref = "*l" + std::to_string(i - 1);
    laughs +=
        "l" + std::to_string(i) + ": &l" + std::to_string(i) + " [" + repeat(ref + ", ", 9) + ref + "]\n";
  }
  auto exploded = LoadYAML(laughs);
  ASSERT_FALSE(exploded);
  // The expansion limit is reported as a value count, separate from the nesting message.
  EXPECT_EQ(exploded.error().text(), "YAML document expands to more than 100000 values");
}

TEST(LoadYAML, SyntaxErrorsCarryTheParsersMessage) {
  auto r = LoadYAML("a: [1, 2\n");
  ASSERT_FALSE(r);
  // Only the prefix is fixed, so the parser's wording after the line number may vary.
  EXPECT_TRUE(r.error().text().starts_with("yaml-cpp: error at line ")) << r.error().text();
}

TEST(ClassifyPlainScalar, FollowsTheCoreSchema) {
  struct Case {
    std::string_view text;
    PlainKind kind;
  };
  // Matching is by exact spelling: true and False are bools but tRue and yes are text. Ints accept
  // a sign and the 0x or 0o prefixes, while a bare 0x, 1.2.3 and durations such as 30s fall back
  // to text.
  for (const auto& c :
       {Case{"", PlainKind::Null},       Case{"~", PlainKind::Null},     Case{"NULL", PlainKind::Null},
        Case{"true", PlainKind::Bool},   Case{"False", PlainKind::Bool}, Case{"tRue", PlainKind::Text},
        Case{"yes", PlainKind::Text},    Case{"42", PlainKind::Int},     Case{"-7", PlainKind::Int},
        Case{"+7", PlainKind::Int},      Case{"0x1F", PlainKind::Int},   Case{"0o17", PlainKind::Int},
        Case{"1.5", PlainKind::Float},   Case{".5", PlainKind::Float},   Case{"1e3", PlainKind::Float},
        Case{"-.inf", PlainKind::Float}, Case{".NaN", PlainKind::Float}, Case{"30s", PlainKind::Text},
        Case{"1m0s", PlainKind::Text},   Case{"0x", PlainKind::Text},    Case{"1.2.3", PlainKind::Text}}) {
    EXPECT_EQ(ClassifyPlainScalar(c.text), c.kind) << c.text;
  }
}

TEST(YAMLScalar, QuotesOnlyWhatWouldNotReadBackAsTheSameText) {
  struct Case {
    std::string_view text;
    std::string_view written;
  };
  for (const auto& c : {Case{"auto", "auto"},
                        Case{"30s", "30s"},
                        Case{"1m0s", "1m0s"},
                        Case{"/var/log/a b.log", "/var/log/a b.log"},
                        Case{"5", "\"5\""},
                        Case{"true", "\"true\""},
                        Case{"yes", "\"yes\""},
                        Case{"1.5", "\"1.5\""},
                        Case{"1_000", "\"1_000\""},
                        Case{"", "\"\""},
                        Case{"null", "\"null\""},
                        Case{"~", "\"~\""},
                        Case{"- x", "\"- x\""},
                        Case{"a: b", "\"a: b\""},
                        Case{"a #b", "\"a #b\""},
                        Case{" lead", "\" lead\""},
                        Case{"say \"hi\"", "say \"hi\""},
                        Case{"two\nlines", "\"two\\nlines\""},
                        Case{"tab\there", "\"tab\\there\""},
                        Case{"back\\slash", "back\\slash"},
                        Case{"*alias", "\"*alias\""},
                        Case{"x\x7f", "\"x\\x7f\""},
                        Case{"\xc2\x85", "\"\\u0085\""},
                        Case{"caf\xc3\xa9", "caf\xc3\xa9"}}) {
    EXPECT_EQ(YAMLScalar(c.text), c.written) << c.text;
  }
}

TEST(YAMLScalar, EveryTextReadsBackUnchanged) {
  // Covers texts that look like numbers, bools, null, flow collections, quoted strings, document
  // markers, block indicators and comment starts, plus control characters, line breaks and a NUL
  // byte kept by giving the view an explicit length of 8.
  const std::vector<std::string_view> texts = {"5",
                                               "-3",
                                               "0x10",
                                               "true",
                                               "Off",
                                               "1.5e3",
                                               "",
                                               "~",
                                               "30s",
                                               "a: b",
                                               "#x",
                                               "[a]",
                                               "{a}",
                                               "'q'",
                                               "\"dq\"",
                                               "a\\b",
                                               "line\nbreak",
                                               "\r\n",
                                               "\t",
                                               std::string_view("nul\0byte", 8),
                                               "\x01\x1f",
                                               "\xe2\x80\xa8",
                                               "\xef\xbb\xbf"
                                               "bom",
                                               "ends:",
                                               "x ",
                                               "@at",
                                               "%pct",
                                               "`tick",
                                               "- ",
                                               "--- ",
                                               "...",
                                               "? q",
                                               "|",
                                               ">"};
  for (std::string_view text : texts) {
    // The scalar is placed as the value of a one-key map; k is already lower case, so key folding
    // cannot change it.
    std::string doc = "k: " + YAMLScalar(text) + "\n";
    auto node = LoadYAML(doc);
    ASSERT_TRUE(node) << doc << node.error().text();
    auto v = FromYAML(*node);
    ASSERT_TRUE(v && *v) << doc;
    const auto* m = (*v)->map();
    ASSERT_TRUE(m && m->contains("k")) << doc;
    // Comparing against a text Value checks that inputs such as 5 or true did not come back typed.
    EXPECT_EQ(m->at("k"), Value(std::string(text))) << doc;
  }
}

}  // namespace
}  // namespace tamrix::config
