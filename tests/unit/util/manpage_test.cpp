// Manual page rendering: roff escaping of whatever text a command definition holds (dashes,
// backslashes, a leading dot, quotes, non-ASCII and broken UTF-8), help text split into filled and
// kept paragraphs, and a page full of such text that groff and mandoc still read without a
// warning. The plain-text rendering keeps --help within 79 columns.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/process.hpp"
#include "util/manpage.hpp"

namespace tamrix::util::man {
namespace {

// Dashes become \-, backslashes \e and backquotes \(ga. A leading dot gets \& in front of it, and
// a leading apostrophe becomes \(aq. Double quotes stay as they are. Non-ASCII is written as
// \[uXXXX] in upper-case hex. Each invalid byte becomes one \[uFFFD]: the cut sequence E2 82 gives
// two, and the surrogate ED A0 80 gives three. Tabs and newlines become spaces, and ESC is
// dropped.
TEST(ManEscape, KeepsEveryCharacterLiteral) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"--env string", "\\-\\-env string"},
      {"C:\\temp\\fB", "C:\\etemp\\efB"},
      {".starts a request", "\\&.starts a request"},
      {"'starts one too", "\\(aqstarts one too"},
      {"a.b stays", "a.b stays"},
      {"run `tamrix`", "run \\(gatamrix\\(ga"},
      {"say \"hi\"", "say \"hi\""},
      {"\xC2\xA7"
       "11.3",
       "\\[u00A7]11.3"},
      {"PUBLIC \xE2\x80\x94 no token", "PUBLIC \\[u2014] no token"},
      {"\xF0\x9F\x94\x91", "\\[u1F511]"},
      {"bad\xFF"
       "byte",
       "bad\\[uFFFD]byte"},
      {"cut \xE2\x82", "cut \\[uFFFD]\\[uFFFD]"},
      {"overlong \xC0\xAF", "overlong \\[uFFFD]\\[uFFFD]"},
      {"surrogate \xED\xA0\x80", "surrogate \\[uFFFD]\\[uFFFD]\\[uFFFD]"},
      {"tab\there\nand\x1b[31m", "tab here and [31m"},
  };
  for (const auto& c : cases) EXPECT_EQ(Escape(c.in), c.want) << c.in;
}

// Blank lines separate blocks. Indented lines are kept verbatim with their common indentation
// removed, so "  1. first\n    more" becomes "1. first\n  more". Trailing spaces are trimmed,
// every block ends in a newline, and input that is only whitespace gives no blocks.
TEST(ManBlocksFromText, FillsProseAndKeepsIndentedLines) {
  using K = Block::Kind;
  struct Want {
    K kind;
    std::string text;
  };
  struct Case {
    std::string in;
    std::vector<Want> want;
  } cases[] = {
      {"One line.", {{K::Text, "One line.\n"}}},
      {"Wrapped by\nhand.\n\n\n  1. first\n    more\n  2. second\n\nLast.  \n",
       {{K::Text, "Wrapped by\nhand.\n"},
        {K::Verbatim, "1. first\n  more\n2. second\n"},
        {K::Text, "Last.\n"}}},
      // A heading line over an indented list keeps the list's indentation under it.
      {"Sources:\n  1. --password-stdin\n  2. TAMRIX_PASSWORD",
       {{K::Verbatim, "Sources:\n  1. --password-stdin\n  2. TAMRIX_PASSWORD\n"}}},
      {"\n \n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = BlocksFromText(c.in);
    // The size is asserted first so that the index loop cannot read past want.
    ASSERT_EQ(got.size(), c.want.size()) << c.in;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].kind, c.want[i].kind) << c.in << " block " << i;
      EXPECT_EQ(got[i].text, c.want[i].text) << c.in << " block " << i;
    }
  }
}

// A page whose every field holds text that roff would otherwise take for requests, escapes,
// fonts or macro-argument quotes.
Page HostilePage() {
  // Every field is hostile. The summary starts with a dot and holds \fB, quotes and an em dash,
  // and the source holds quotes. A synopsis line ends in a backslash. The verbatim text holds .TH,
  // a blank line and a leading apostrophe. One entry's flag, argument and description are a lone
  // backslash and a lone quote. One section is empty.
  Page p;
  p.name = "tamrix-odd-page";
  p.summary = ".summary with \\fB and \"quotes\" \xE2\x80\x94 and a dash -";
  p.date = "2026-05-25";
  p.source = "tamrix \"v1\"";
  p.manual = "Tamrix Manual";
  Block syn;
  syn.kind = Block::Kind::Synopsis;
  syn.entries = {{"tamrix odd", "[--flag value] \\", ""}, {"", "           [more]", ""}};
  Block verb;
  verb.kind = Block::Kind::Verbatim;
  verb.text = ".TH inside\n\n'quoted\n  \\fIindented\\fR\n";
  Block entries;
  entries.kind = Block::Kind::Entries;
  entries.entries = {
      {"-q, --quiet", "", ".dot first\n'quote first"}, {"--empty", "string", ""}, {"\\", "\"", "\\"}};
  Block refs;
  refs.kind = Block::Kind::References;
  refs.entries = {{"tamrix", "1", ""}, {"tamrix-gateway-sim", "1", ""}};
  p.sections = {
      {"SYNOPSIS", {syn}},
      {"DESCRIPTION",
       {BlocksFromText(".Request-like first line\n\\ and ' quote\n\n  kept . line\n")[0], verb}},
      {"OPTIONS", {entries}},
      {"EMPTY", {}},
      {"SEE ALSO", {refs}},
  };
  return p;
}

TEST(ManRender, HostileTextStillFormatsWithoutAWarning) {
  testsupport::TempDir dir;
  const std::string file = dir.WriteFile("odd.1", Render(HostilePage()));
  // -ww turns on all groff warnings and -z discards the formatted output, so anything on stderr is
  // a warning.
  auto groff = testsupport::Run({"groff", "-ww", "-man", "-z", file});
  EXPECT_EQ(groff.exitCode, 0) << groff.err;
  EXPECT_EQ(groff.err, "");
  // mandoc's lint output is empty only when it has nothing to report.
  auto mandoc = testsupport::Run({"mandoc", "-T", "lint", file});
  EXPECT_EQ(mandoc.out + mandoc.err, "");
  // What a reader sees keeps the odd text as text.
  auto shown = testsupport::Run({"mandoc", "-T", "ascii", file});
  EXPECT_NE(shown.out.find(".Request-like first line"), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find(".TH inside"), std::string::npos) << shown.out;
  // An empty section must be left out entirely, so its heading never shows.
  EXPECT_EQ(shown.out.find("EMPTY"), std::string::npos) << "an empty section was rendered";
}

TEST(ManRenderText, StaysWithinSeventyNineColumns) {
  Page p;
  Block text;
  // The x run becomes two words of 100 and 199 characters, followed by 40 y's. After the short
  // words, replace leaves a 50-character run of z's. Words this long cannot fit in 79 columns on
  // their own.
  text.text = std::string(300, 'x').replace(100, 1, " ") + " " + std::string(40, 'y') + "\n" +
              "many short words are joined and filled again " + std::string(200, 'z').replace(50, 150, "");
  Block entries;
  entries.kind = Block::Kind::Entries;
  entries.entries = {{"--flag", "N",
                      "a description that runs on for long enough to need more than one line "
                      "when it is indented by six columns under its flag"}};
  p.sections = {{"SECTION", {text, entries}}};
  const std::string out = RenderText(p);
  std::size_t start = 0;
  while (start < out.size()) {
    auto nl = out.find('\n', start);
    std::string line = out.substr(start, nl - start);
    start = nl + 1;
    // This finds a space after the line's leading indentation. If there is none, the line is a
    // single word that no wrapping could shorten, so it is exempt from the width check.
    bool oneLongWord = line.find(' ', line.find_first_not_of(' ')) == std::string::npos;
    if (!oneLongWord) {
      EXPECT_LE(line.size(), 79u) << line;
    }
  }
  // An entry puts its flag and argument on a line indented by two, and its description on the
  // following lines indented by six.
  EXPECT_NE(out.find("\n  --flag N\n      a description"), std::string::npos) << out;
}

}  // namespace
}  // namespace tamrix::util::man
