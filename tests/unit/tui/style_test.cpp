/*
 * Tests the style module. Style values are built with chained setters and rendered through a
 * Renderer, whose profile decides which escapes appear and whose dark flag picks one half of an
 * AdaptiveColor. Box layout with borders, padding and margins is measured in terminal cells, so
 * wide characters and escapes count correctly. WrapWords and ShortenMiddle fit text to a width.
 * DetectRenderer derives a renderer from TERM, COLORTERM and COLORFGBG, and only when the
 * descriptor is a terminal.
 */
#include "tui/style.hpp"
#include "support/scoped_env.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace tamrix::tui {
namespace {

using testsupport::ScopedEnv;

// Renderers built by hand, so the rendering tests do not depend on the environment; the second
// field is the dark-background flag.
constexpr Renderer kPlain{Profile::Plain, true};
constexpr Renderer kTrueDark{Profile::TrueColor, true};
constexpr Renderer kTrueLight{Profile::TrueColor, false};
constexpr Renderer k256{Profile::ANSI256, true};
constexpr Renderer k16{Profile::ANSI16, true};

TEST(StyleTest, TextAttributesPerProfile) {
  // The first value applies on light backgrounds and the second on dark ones: the dark renderer
  // writes 255;0;0 and the light one 128;0;0.
  const AdaptiveColor red{"#800000", "#ff0000"};
  struct Case {
    const char* name;
    Style style;
    Renderer renderer;
    std::string want;
  };
  // Bold and colour share one SGR sequence joined by a semicolon, and styled output ends with a
  // reset. A style with nothing set, or a colour not written in hex, adds no escapes at all.
  const Case cases[] = {
      {"plain profile writes no escapes, not even bold", Style().Bold().Foreground(red), kPlain, "hi"},
      {"bold only", Style().Bold(), kTrueDark, "\x1b[1mhi\x1b[0m"},
      {"true colour, dark half", Style().Foreground(red), kTrueDark, "\x1b[38;2;255;0;0mhi\x1b[0m"},
      {"true colour, light half", Style().Foreground(red), kTrueLight, "\x1b[38;2;128;0;0mhi\x1b[0m"},
      {"bold and colour in one sequence", Style().Bold().Foreground(red), kTrueDark,
       "\x1b[1;38;2;255;0;0mhi\x1b[0m"},
      {"256 colours", Style().Foreground(red), k256, "\x1b[38;5;196mhi\x1b[0m"},
      {"16 colours, bright red", Style().Foreground(red), k16, "\x1b[91mhi\x1b[0m"},
      {"no attributes writes no escapes", Style(), kTrueDark, "hi"},
      {"malformed colour is ignored", Style().Foreground({"red", "red"}), kTrueDark, "hi"},
      {"bold can be switched off again", Style().Bold().Bold(false), kTrueDark, "hi"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.style.Render("hi", c.renderer), c.want) << c.name;
  }
}

TEST(StyleTest, NearestPaletteEntry) {
  struct Case {
    const char* hex;
    Renderer renderer;
    std::string sgr;
  };
  // In the 16-colour cases, codes 30 to 37 are the normal colours and 90 to 97 the bright ones, so
  // #800000 gives 31 and #0000ff the bright blue 94.
  const Case cases[] = {
      {"#000000", k256, "38;5;16"},   // cube corner beats the darkest grey
      {"#808080", k256, "38;5;244"},  // exact grey-ramp entry
      {"#374151", k256, "38;5;238"},  // slate grey lands on the ramp, not the cube
      {"#5f87af", k256, "38;5;67"},   // exact cube entry
      {"#800000", k16, "31"},        {"#c0c0c0", k16, "37"},
      {"#101010", k16, "30"},        {"#F9FAFB", k16, "97"},  // upper-case hex digits
      {"#0000ff", k16, "94"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    // The same hex fills both halves, so the dark flag cannot change the result.
    std::string want = "\x1b[" + c.sgr + "mx\x1b[0m";
    EXPECT_EQ(Style().Foreground({c.hex, c.hex}).Render("x", c.renderer), want) << c.hex;
  }
}

TEST(StyleTest, BoxLayout) {
  // Padding arguments run top, right, bottom, left; in the all-sides case, 1, 2, 1, 0 gives a
  // blank row above and below a and two blanks to its right.
  const Style box = Style().RoundedBorder().Padding(0, 1, 0, 1);
  struct Case {
    const char* name;
    Style style;
    std::string text;
    std::string want;
  };
  // The inner width is the widest line in cells plus the padding. For example, 日本 is 4 cells plus
  // 2 padding, giving 6 dashes, and ab is filled with 2 extra blanks.
  const Case cases[] = {
      {"lines filled to the widest", box, "ab\nc", "╭────╮\n│ ab │\n│ c  │\n╰────╯"},
      {"wide characters count two cells", box, "日本\nab", "╭──────╮\n│ 日本 │\n│ ab   │\n╰──────╯"},
      {"combining mark counts zero cells", box, "e\u0301\nxy", "╭────╮\n│ e\u0301  │\n│ xy │\n╰────╯"},
      {"empty text keeps a box", box, "", "╭──╮\n│  │\n╰──╯"},
      {"padding on all sides", Style().RoundedBorder().Padding(1, 2, 1, 0), "a",
       "╭───╮\n│   │\n│a  │\n│   │\n╰───╯"},
      {"margin below adds one blank line", box.MarginBottom(1), "a", "╭───╮\n│ a │\n╰───╯\n"},
      {"margins around", Style().Margin(1, 1, 0, 2), "a\nbc", "\n  a  \n  bc "},
      {"carriage returns are dropped", Style(), "a\r\nbc", "a \nbc"},
      {"no style, single line unchanged", Style(), "plain", "plain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // kPlain keeps escapes out, so the expected strings show pure layout.
    EXPECT_EQ(c.style.Render(c.text, kPlain), c.want) << c.name;
  }
}

TEST(StyleTest, ColouredBoxMeasuresVisibleText) {
  // Text that was styled before boxing still lines up: escapes take no cells.
  const std::string inner = Style().Bold().Render("ab", kTrueDark) + "\nabcd";
  // On the dark renderer the border takes the second half, white. Every border piece gets its own
  // escape and reset, while padding and fill blanks stay unstyled.
  const Style box = Style().RoundedBorder().BorderForeground({"#000000", "#ffffff"}).Padding(0, 1, 0, 1);
  const std::string e = "\x1b[38;2;255;255;255m";
  const std::string r = "\x1b[0m";
  // ab counts as 2 cells despite its bold escapes, so it is filled with 2 blanks to match the 4
  // cells of abcd.
  const std::string want = e + "╭──────╮" + r + "\n" +                                  //
                           e + "│" + r + " \x1b[1mab\x1b[0m   " + e + "│" + r + "\n" +  //
                           e + "│" + r + " abcd " + e + "│" + r + "\n" +                //
                           e + "╰──────╯" + r;
  EXPECT_EQ(box.Render(inner, kTrueDark), want);
}

TEST(StyleTest, ColourOnlyOnTextNotOnFill) {
  // The colour wraps each line's text; the blanks that fill shorter lines stay unstyled.
  EXPECT_EQ(Style().Foreground({"#ff0000", "#ff0000"}).Render("abc\na", k16),
            "\x1b[91mabc\x1b[0m\n\x1b[91ma\x1b[0m  ");
}

// A pseudo-terminal pair, so detection sees a real terminal.
class Pty {
 public:
  // Opens the master and then the matching slave; if any step fails, slave_ stays -1, which the
  // test checks before use.
  Pty() {
    // O_NOCTTY keeps the pty from becoming the test process's controlling terminal.
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ >= 0 && ::grantpt(master_) == 0 && ::unlockpt(master_) == 0) {
      slave_ = ::open(::ptsname(master_), O_RDWR | O_NOCTTY);
    }
  }
  // Closes only descriptors that were actually opened.
  ~Pty() {
    if (slave_ >= 0) ::close(slave_);
    if (master_ >= 0) ::close(master_);
  }
  int slave() const { return slave_; }

 private:
  int master_ = -1;
  int slave_ = -1;
};

TEST(TextFit, WrapWordsBreaksAtBlanksAndCutsOnlyWhatCannotFit) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t width;
    std::vector<std::string> want;
  };
  // Width is counted in cells. A break at a blank drops the blanks at that point, a word wider
  // than the line is cut at the width, and width 0 turns wrapping off.
  const Case cases[] = {
      {"fits", "enter submit", 12, {"enter submit"}},
      {"breaks at the last blank that fits", "enter submit • tab next", 14, {"enter submit •", "tab next"}},
      {"blanks at a break go, others stay", "a  b  c", 4, {"a  b", "c"}},
      {"a word wider than the line is cut",
       "see /very/long/path now",
       8,
       {"see", "/very/lo", "ng/path", "now"}},
      {"wide characters count two cells", "日本語 ab", 5, {"日本", "語 ab"}},
      {"empty text is one empty line", "", 5, {""}},
      {"no width leaves the text whole", "a b c", 0, {"a b c"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WrapWords(c.text, c.width), c.want) << c.name;
  }
}

TEST(TextFit, ShortenMiddleKeepsBothEnds) {
  struct Case {
    std::string text;
    std::size_t width;
    std::string want;
  };
  // The ellipsis takes one cell and the tail gets the odd cell: width 12 keeps 5 + 6, width 5
  // keeps 2 + 2, and width 1 leaves only the ellipsis.
  const Case cases[] = {
      {"https://127.0.0.1:4443", 22, "https://127.0.0.1:4443"},
      {"https://127.0.0.1:4443", 12, "https…1:4443"},
      {"https://gateway.example", 5, "ht…le"},
      {"abc", 1, "…"},
      {"abc", 0, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ShortenMiddle(c.text, c.width), c.want) << c.text << " in " << c.width;
  }
}

TEST(StyleTest, DetectRendererOnTerminal) {
  Pty pty;
  ASSERT_GE(pty.slave(), 0) << "no pseudo-terminal available";
  using V = std::optional<std::string>;
  struct Case {
    V term, colorterm, fgbg;
    Profile profile;
    bool dark;
  };
  // An unset or dumb TERM gives Plain whatever COLORTERM says. COLORTERM truecolor or 24bit raises
  // the profile to TrueColor, other values do not, and a 256color TERM gives ANSI256, otherwise
  // ANSI16. The last COLORFGBG field is the background: 7, 12 and 15 count as light, while 0, 8,
  // 16, default or an unset variable leave it dark.
  const Case cases[] = {
      {std::nullopt, "truecolor", std::nullopt, Profile::Plain, true},
      {"dumb", "truecolor", std::nullopt, Profile::Plain, true},
      {"xterm", std::nullopt, std::nullopt, Profile::ANSI16, true},
      {"xterm-256color", std::nullopt, std::nullopt, Profile::ANSI256, true},
      {"xterm-256color", "truecolor", std::nullopt, Profile::TrueColor, true},
      {"xterm", "24bit", std::nullopt, Profile::TrueColor, true},
      {"xterm", "yes", std::nullopt, Profile::ANSI16, true},
      {"xterm", std::nullopt, "0;15", Profile::ANSI16, false},
      {"xterm", std::nullopt, "0;7", Profile::ANSI16, false},
      {"xterm", std::nullopt, "0;default;12", Profile::ANSI16, false},
      {"xterm", std::nullopt, "15;0", Profile::ANSI16, true},
      {"xterm", std::nullopt, "0;8", Profile::ANSI16, true},
      {"xterm", std::nullopt, "default;default", Profile::ANSI16, true},
      {"xterm", std::nullopt, "0;16", Profile::ANSI16, true},
  };
  for (const auto& c : cases) {
    // A nullopt entry is the unset case, as the name printed below shows.
    ScopedEnv env({{"TERM", c.term}, {"COLORTERM", c.colorterm}, {"COLORFGBG", c.fgbg}});
    // The slave end is a real terminal, so detection goes on to read the environment.
    Renderer r = DetectRenderer(pty.slave());
    std::string name =
        c.term.value_or("<unset>") + " " + c.colorterm.value_or("<unset>") + " " + c.fgbg.value_or("<unset>");
    EXPECT_EQ(r.profile, c.profile) << name;
    EXPECT_EQ(r.darkBackground, c.dark) << name;
  }
}

TEST(StyleTest, DetectRendererOffTerminal) {
  ScopedEnv env({{"TERM", "xterm-256color"}, {"COLORTERM", "truecolor"}});
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // A pipe is no terminal, so even a truecolor environment gives Plain.
  EXPECT_EQ(DetectRenderer(fds[1]).profile, Profile::Plain);
  ::close(fds[0]);
  ::close(fds[1]);
  // /dev/null is a character device but not a terminal: still no escapes.
  int devnull = ::open("/dev/null", O_WRONLY);
  ASSERT_GE(devnull, 0);
  EXPECT_EQ(DetectRenderer(devnull).profile, Profile::Plain);
  ::close(devnull);
}

TEST(StyleTest, DefaultRendererCanBeReplaced) {
  // Render without a renderer argument uses whichever renderer was set last; the test ends with
  // kPlain set.
  SetDefaultRenderer(kTrueDark);
  EXPECT_EQ(Style().Bold().Render("x"), "\x1b[1mx\x1b[0m");
  SetDefaultRenderer(kPlain);
  EXPECT_EQ(Style().Bold().Render("x"), "x");
}

}  // namespace
}  // namespace tamrix::tui
