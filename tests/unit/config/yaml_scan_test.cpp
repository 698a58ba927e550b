/*
 * Tests the helpers that find, in raw text, where a YAML token ends, each returning the offset
 * just past it. QuotedEnd handles quoted scalars, BlockScalarEnd literal and folded blocks,
 * ScalarEnd a scalar with any tag or anchor before it, and FlowEnd a bracketed collection. The
 * last test checks that CheckYAMLNesting uses these spans, so brackets inside scalars never count
 * as nesting. It also checks that the line the nesting check reports stays right after scalars
 * that run over several lines.
 */
#include "config/yaml_scan.hpp"

#include <string>

#include <gtest/gtest.h>

#include "config/yaml_util.hpp"

namespace tamrix::config::yamlscan {
namespace {

// A scan of `text` from `pos`; the expected end is given as the text that stands before it.
struct EndCase {
  const char* name;
  std::string text;
  std::size_t pos;     // where the scan starts
  std::string before;  // the text up to the expected end
};

TEST(QuotedEnd, EndsAfterTheClosingQuoteOverAnyNumberOfLines) {
  // Offset 3 is the opening quote after "a: ". A backslash escapes the next character only in
  // double quotes, a doubled quote stands for one in single quotes, and line breaks, CRLF
  // included, do not end the scalar.
  const EndCase cases[] = {
      {"double", R"(a: "x\"y" # c)", 3, R"(a: "x\"y")"},
      {"escaped backslash", R"(a: "x\\" b")", 3, R"(a: "x\\")"},
      {"single with doubled quote", "a: 'it''s' b'", 3, "a: 'it''s'"},
      {"over lines", "a: \"one\n  two\"\nb: 1\n", 3, "a: \"one\n  two\""},
      {"escaped line break", "a: \"one\\\n two\"", 3, "a: \"one\\\n two\""},
      {"CR LF inside", "a: 'one\r\n two'\r\n", 3, "a: 'one\r\n two'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QuotedEnd(c.text, c.pos), c.before.size()) << c.name;
  }
  // A quote that never closes runs to the end of the text, so the result is the text's size rather
  // than an error.
  const std::string open = "a: \"never closed\nb: 1\n";
  EXPECT_EQ(QuotedEnd(open, 3), open.size());
}

TEST(BlockScalarEnd, TakesTheLinesIndentedAsTheFirstOne) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t pos;        // of the indicator
    std::size_t parentCol;  // of the key
    std::string before;
  };
  // pos 3 is the | or > after "a: ". In the nested cases pos 8 is the indicator after "  a: " on
  // the second line, and parentCol 2 is the key's column, so a following line at column 2 is not
  // deeper and ends the block. The end lies before the line break of the last content line, and
  // trailing blank lines are left out.
  const Case cases[] = {
      {"literal", "a: |\n  one\n\n  two\nb: 1\n", 3, 0, "a: |\n  one\n\n  two"},
      {"deeper lines belong", "a: >\n  one\n    two\nb: 1\n", 3, 0, "a: >\n  one\n    two"},
      // Once the first line sets the indentation, a line indented less ends the text, a comment too.
      {"less indented line", "a: |\n    one\n  two\n", 3, 0, "a: |\n    one"},
      {"less indented comment", "a: |\n  one\n# note\n  two\n", 3, 0, "a: |\n  one"},
      {"trailing blank lines are not part", "a: |\n  one\n\n\nb: 1\n", 3, 0, "a: |\n  one"},
      {"nothing under it", "a: |\nb: 1\n", 3, 0, "a: |"},
      {"CR LF", "a: |\r\n  one\r\nb: 1\r\n", 3, 0, "a: |\r\n  one"},
      {"nested key", "x:\n  a: |\n    one\n  b: 1\n", 8, 2, "x:\n  a: |\n    one"},
      {"no deeper than its key", "x:\n  a: |\n  b: 1\n", 8, 2, "x:\n  a: |"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BlockScalarEnd(c.text, c.pos, c.parentCol), c.before.size()) << c.name;
  }
}

TEST(ScalarEnd, EndsEachKindOfScalar) {
  struct Case {
    const char* name;
    std::string text;
    bool flow;
    bool key;
    std::string before;
  };
  // With key set, a colon ends the scalar only when a blank follows it; with flow set, a comma
  // ends it too. A # starts a comment only after a blank, and the end leaves out the blanks before
  // a comment and any CR.
  const Case cases[] = {
      {"plain before a comment", "30s   # half a minute\n", false, false, "30s"},
      {"plain with a hash inside", "a#b c\n", false, false, "a#b c"},
      {"plain in a flow mapping", "json, b: 1}", true, false, "json"},
      {"plain key", "retries: 5", false, true, "retries"},
      {"colon without a blank is text", "http://x: 1", false, true, "http://x"},
      {"tagged", "!!str 5 # five\n", false, false, "!!str 5"},
      {"anchored quoted", "&a \"x y\" rest", false, false, "&a \"x y\""},
      {"CR LF", "json\r\n", false, false, "json"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ScalarEnd(c.text, 0, c.flow, 0, c.key), c.before.size()) << c.name;
  }
}

TEST(FlowEnd, FindsTheMatchingBracket) {
  // Brackets inside quoted scalars and comments, even a comment at a line's start, are skipped;
  // the end is just past the bracket that closes the first one.
  const EndCase cases[] = {
      {"nested", "{a: [1, {b: 2}], c: 3} tail", 0, "{a: [1, {b: 2}], c: 3}"},
      {"brackets in quotes", R"({a: "}]", b: '{'} tail)", 0, R"({a: "}]", b: '{'})"},
      {"brackets in comments", "{a: 1, # }\n b: 2} tail", 0, "{a: 1, # }\n b: 2}"},
      {"comment at a line's start", "{a: 1,\n# }\n b: 2} tail", 0, "{a: 1,\n# }\n b: 2}"},
  };
  for (const auto& c : cases) {
    auto end = FlowEnd(c.text, c.pos);
    ASSERT_TRUE(end) << c.name;
    EXPECT_EQ(*end, c.before.size()) << c.name;
  }
  // Mismatched brackets, and a quote that never closes inside a collection, give no end at all.
  EXPECT_FALSE(FlowEnd("{a: [1, 2}", 0));
  EXPECT_FALSE(FlowEnd("{a: \"}", 0));
}

// The nesting check skips what these functions delimit: brackets inside scalars never count, and
// the line it names is the one the deep nesting is on, also after a scalar that ran over lines.
TEST(CheckYAMLNesting, NamesTheLineAfterScalarsOverSeveralLines) {
  // 300 opening brackets, beyond the 256-level limit named in the error.
  const std::string deep(300, '[');
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"after a quoted scalar over lines", "a: \"one\ntwo\"\nb: " + deep, "line 3"},
      {"on the line a quoted scalar ends", "a: [\"one\ntwo\", " + deep, "line 2"},
      {"after a block scalar", "a: |\n  one\n\n  two\nb: " + deep, "line 5"},
      {"CR LF lines", "a: |\r\n  one\r\nb: " + deep, "line 3"},
      {"inside a quoted scalar over lines", "a: 'one\n" + deep + "'\n", ""},
      {"inside a block scalar", "a: >\n  " + deep + "\n  " + deep + "\nb: 1\n", ""},
      {"after a tag", "a: !!seq " + deep, "line 1"},
  };
  for (const auto& c : cases) {
    auto r = CheckYAMLNesting(c.text);
    // An empty expected error means the text must be accepted.
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().text();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().text(), "YAML nested deeper than 256 levels (" + c.error + ")") << c.name;
    }
  }
}

}  // namespace
}  // namespace tamrix::config::yamlscan
