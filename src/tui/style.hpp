// A small text-styling layer: bold, adaptive foreground colours, rounded borders, padding and
// margins, rendered as ANSI SGR sequences suited to the terminal on standard output.
//
// How the terminal is judged (the process-wide default, see DetectRenderer):
//   - no escape sequences at all unless standard output is a terminal and TERM is set and not
//     "dumb";
//   - otherwise true colour when COLORTERM is "truecolor" or "24bit", 256 colours when TERM
//     contains "256color", else the 16 basic colours (each colour maps to the nearest entry);
//   - the background counts as dark unless COLORFGBG ("fg;bg") names a light background colour
//     (7 or 9..15); adaptive colours pick their light or dark half accordingly.
// NO_COLOR is not applied here: each caller decides when it builds a style (util::IoStreams),
// because some styles honour it once per process and others every time they are built.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tamrix::tui {

// How much colour the output can show. Plain writes no escape sequences at all (not even bold).
enum class Profile { Plain, ANSI16, ANSI256, TrueColor };

// A hex colour pair ("#374151"): `light` for a light terminal background, `dark` for a dark one.
// An empty pair means "no colour".
struct AdaptiveColor {
  std::string light;
  std::string dark;
  bool empty() const { return light.empty() && dark.empty(); }
};

// The target a style is rendered for.
struct Renderer {
  Profile profile = Profile::Plain;
  bool darkBackground = true;
};

// Judges the terminal behind `fd` from its tty status and TERM, COLORTERM and COLORFGBG.
Renderer DetectRenderer(int fd);
// The process-wide renderer, detected from standard output on first use.
Renderer DefaultRenderer();
// Replaces the process-wide renderer (tests, or a caller that knows better).
void SetDefaultRenderer(const Renderer& r);

// An immutable style value; each setter returns a changed copy, so styles chain:
//   Style().Bold().Foreground({"#047857", "#34D399"}).Render("done")
class Style {
 public:
  // Bold text (SGR 1).
  Style Bold(bool on = true) const;
  // Text colour.
  Style Foreground(AdaptiveColor c) const;
  // A rounded border on all four sides (╭ ╮ ╰ ╯ ─ │).
  Style RoundedBorder(bool on = true) const;
  // Colour of the border characters.
  Style BorderForeground(AdaptiveColor c) const;
  // Blank lines / columns between the border (or block edge) and the text.
  Style Padding(int top, int right, int bottom, int left) const;
  // Blank lines / columns outside the border.
  Style Margin(int top, int right, int bottom, int left) const;
  Style MarginBottom(int n) const;

  // Renders `text` for the process-wide renderer.
  std::string Render(std::string_view text) const;
  // Renders `text` for `r`. Lines are split at "\n" and filled with blanks to the widest line,
  // measured in terminal cells, so wide characters keep a box aligned.
  std::string Render(std::string_view text, const Renderer& r) const;

 private:
  bool bold_ = false;
  bool border_ = false;
  AdaptiveColor fg_;
  AdaptiveColor borderFg_;
  int pad_[4] = {0, 0, 0, 0};     // top, right, bottom, left
  int margin_[4] = {0, 0, 0, 0};  // top, right, bottom, left
};

// `text` (plain, one line) broken into lines of at most `width` terminal cells, at blanks where
// it can be; a word wider than `width` is cut where the line is full. The blanks at a break go,
// all others stay; always at least one line. A `width` of zero leaves the text whole.
std::vector<std::string> WrapWords(std::string_view text, std::size_t width);

// `text` (plain, one line) when it fits in `width` cells; otherwise its start and end with "…"
// between them, `width` cells in all (the end gets the extra cell).
std::string ShortenMiddle(std::string_view text, std::size_t width);

}  // namespace tamrix::tui
