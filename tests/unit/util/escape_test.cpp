// The escaping of outside text on its way to a terminal or a log line: what is written as an escape
// in plain text (EscapeControls) and inside encoded JSON (EscapeJSONControls), and what passes.
#include <gtest/gtest.h>

#include <string>

#include "util/strings.hpp"

namespace tamrix::util {
namespace {

TEST(EscapeControls, WritesEveryCharacterATerminalWouldObeyAsAnEscape) {
  struct Case {
    std::string name, in, want;
  } cases[] = {
      {"plain text and ordinary Unicode pass", "ok é 日本 ✓ \u200b", "ok é 日本 ✓ \u200b"},
      {"line breaks and tabs", "a\nb\tc\rd", "a\\nb\\tc\\rd"},
      {"other C0 controls and ESC", std::string("a\x1b[31mb\x07\x00", 9), "a\\x1b[31mb\\x07\\x00"},
      {"DEL", "a\x7f", "a\\x7f"},
      {"C1 controls: CSI, NEL, the first and the last", "a\u009b31m\u0085\u0080\u009f",
       "a\\u009b31m\\u0085\\u0080\\u009f"},
      {"NBSP, just past the C1 range, passes", "a\u00a0b", "a\u00a0b"},
      {"line and paragraph separators", "a\u2028b\u2029c", "a\\u2028b\\u2029c"},
      {"bidi embeddings and overrides", "\u202a\u202b\u202c\u202d\u202e",
       "\\u202a\\u202b\\u202c\\u202d\\u202e"},
      {"bidi isolates", "\u2066\u2067\u2068\u2069", "\\u2066\\u2067\\u2068\\u2069"},
      {"the neighbours of the escaped ranges pass", "\u2027\u202f\u2065\u206a", "\u2027\u202f\u2065\u206a"},
      {"invalid UTF-8 becomes U+FFFD", "a\xff\xc2", "a\uFFFD\uFFFD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EscapeControls(c.in), c.want) << c.name;
  }
}

TEST(EscapeJSONControls, EscapesInsideEncodedJSONWhatEscapeControlsEscapes) {
  struct Case {
    std::string name, in, want;
  } cases[] = {
      {"an encoder's output passes", R"({"a":"b\n\u001b é"})", R"({"a":"b\n\u001b é"})"},
      {"DEL", "{\"a\":\"x\x7fy\"}", R"({"a":"x\u007fy"})"},
      {"C1 controls", "{\"a\":\"\u009b\u0085\"}", R"({"a":"\u009b\u0085"})"},
      {"bidi and separators", "[\"\u202e\u2066\u2028\u2029\"]", R"(["\u202e\u2066\u2028\u2029"])"},
      {"the neighbours pass", "[\"\u00a0\u202f\"]", "[\"\u00a0\u202f\"]"},
      {"invalid bytes stay for the encoder's replacement to have handled", "[\"\xff\"]", "[\"\xff\"]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EscapeJSONControls(c.in), c.want) << c.name;
  }
}

// A JSON string written directly (the dry run's plan) must be what a JSON encoder with the
// escaping above would write: valid JSON that reads back as the text, nothing a terminal obeys.
TEST(AppendJSONString, WritesValidJSONWithTheSameEscapes) {
  struct Case {
    std::string name, in, want;
  } cases[] = {
      {"empty", "", R"("")"},
      {"plain text", "Acme d.o.o., Titova 4", R"("Acme d.o.o., Titova 4")"},
      {"quotes and backslashes", R"(say "hi" \o/)", R"("say \"hi\" \\o/")"},
      {"line breaks, tab and the short escapes", "a\r\nb\tc\bd\fe", R"("a\r\nb\tc\bd\fe")"},
      {"other C0 controls and ESC", std::string("\x1b[0m\x01\x00", 6), R"("\u001b[0m\u0001\u0000")"},
      {"ordinary Unicode passes", "Anić 日本 ✓", "\"Anić 日本 ✓\""},
      {"DEL, C1, bidi and separators", "a\x7f\u009b\u202e\u2028", R"("a\u007f\u009b\u202e\u2028")"},
      {"invalid UTF-8 becomes U+FFFD", "a\xff\"", "\"a\uFFFD\\\"\""},
  };
  for (const auto& c : cases) {
    std::string out = "[";
    AppendJSONString(out, c.in);
    EXPECT_EQ(out, "[" + c.want) << c.name;
  }
}

}  // namespace
}  // namespace tamrix::util
