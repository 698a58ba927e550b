/*
 * Renders text styles as ANSI SGR escape sequences sized to a detected terminal colour profile,
 * and wraps or shortens single-line text by terminal cell width. DetectRenderer judges a
 * descriptor from TERM, COLORTERM and COLORFGBG; DefaultRenderer caches that judgement for
 * standard output under a mutex, and SetDefaultRenderer overwrites the cache. Each Style setter
 * copies the value and changes one field; Render splits the text into lines, fills them to the
 * widest cell width, colours each through sgr, then adds the border and margins. Hex colours are
 * mapped to the nearest 16- or 256-colour entry when the profile cannot show true colour.
 */
#include "tui/style.hpp"

#include "util/io.hpp"

#include <unistd.h>
#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "util/fs.hpp"
#include "util/strings.hpp"

namespace tamrix::tui {
namespace {

struct Rgb {
  int r = 0, g = 0, b = 0;
};

// Accepts only "#rrggbb" with hex digits in either case; any other form, including "#rgb" or an
// empty string, gives nullopt, so no colour is written. Example: "#1A2b3C" gives digits
// 1,10,2,11,3,12, so Rgb{26, 43, 60}.
std::optional<Rgb> parseHex(std::string_view s) {
  if (s.size() != 7 || s[0] != '#') return std::nullopt;
  int v[6];
  for (std::size_t i = 1; i < 7; ++i) {
    char c = s[i];
    if (c >= '0' && c <= '9')
      v[i - 1] = c - '0';
    else if (c >= 'a' && c <= 'f')
      v[i - 1] = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      v[i - 1] = c - 'A' + 10;
    else
      return std::nullopt;
  }
  return Rgb{v[0] * 16 + v[1], v[2] * 16 + v[3], v[4] * 16 + v[5]};
}

// Squared distance in RGB space; only the ordering is used, so no square root is needed, and the
// largest value, 3 * 255 * 255 = 195075, fits an int.
int distance2(const Rgb& a, const Rgb& b) {
  int dr = a.r - b.r, dg = a.g - b.g, db = a.b - b.b;
  return dr * dr + dg * dg + db * db;
}

// The 16 basic colours as xterm shows them by default.
constexpr std::array<Rgb, 16> kAnsi16 = {{{0, 0, 0},
                                          {128, 0, 0},
                                          {0, 128, 0},
                                          {128, 128, 0},
                                          {0, 0, 128},
                                          {128, 0, 128},
                                          {0, 128, 128},
                                          {192, 192, 192},
                                          {128, 128, 128},
                                          {255, 0, 0},
                                          {0, 255, 0},
                                          {255, 255, 0},
                                          {0, 0, 255},
                                          {255, 0, 255},
                                          {0, 255, 255},
                                          {255, 255, 255}}};

// SGR foreground code of the nearest basic colour: 30..37, then the bright ones 90..97.
int nearestAnsi16(const Rgb& c) {
  // Replaces the best entry only on a strictly smaller distance, so ties keep the lower index.
  std::size_t best = 0;
  for (std::size_t i = 1; i < kAnsi16.size(); ++i) {
    if (distance2(c, kAnsi16[i]) < distance2(c, kAnsi16[best])) best = i;
  }
  // Entries 0..7 give 30..37 and 8..15 give 90..97; for example {250, 10, 10} is nearest to entry
  // 9 (255, 0, 0), so the code is 91.
  return best < 8 ? 30 + static_cast<int>(best) : 90 + static_cast<int>(best - 8);
}

// Index of the nearest entry of the 6x6x6 cube (16..231) or the grey ramp (232..255). The first
// 16 entries are left out: terminals redefine them freely.
int nearestAnsi256(const Rgb& c) {
  // Each channel snaps to the closest cube level, ties going to the lower level.
  static constexpr int kLevels[6] = {0, 95, 135, 175, 215, 255};
  auto cubeIndex = [](int v) {
    int best = 0;
    for (int i = 1; i < 6; ++i) {
      if (std::abs(v - kLevels[i]) < std::abs(v - kLevels[best])) best = i;
    }
    return best;
  };
  int ri = cubeIndex(c.r), gi = cubeIndex(c.g), bi = cubeIndex(c.b);
  Rgb cube{kLevels[ri], kLevels[gi], kLevels[bi]};
  int avg = (c.r + c.g + c.b) / 3;
  // Rounds the channel average to the nearest step of the grey ramp 8, 18, ..., 238. Example:
  // {100, 100, 100} gives (100 - 3) / 10 = 9, grey 98, off by 2 per channel (12 in all), while the
  // cube level 95 is off by 5 (75 in all), so the result is 232 + 9 = 241.
  int grayIdx = std::clamp((avg - 8 + 5) / 10, 0, 23);
  int gv = 8 + 10 * grayIdx;
  Rgb gray{gv, gv, gv};
  // A tie goes to the cube entry.
  if (distance2(c, gray) < distance2(c, cube)) return 232 + grayIdx;
  // Example: pure red {255, 0, 0} gives ri 5, gi 0, bi 0, so 16 + 180 = 196.
  return 16 + 36 * ri + 6 * gi + bi;
}

// The SGR parameters of a foreground colour, or empty when there is none to show.
std::string colorParams(const AdaptiveColor& c, const Renderer& r) {
  // Only the half matching the background is read; if that half is empty or malformed there is no
  // colour, even when the other half is set.
  auto rgb = parseHex(r.darkBackground ? c.dark : c.light);
  if (!rgb) return {};
  switch (r.profile) {
    case Profile::TrueColor:
      return fmt::format("38;2;{};{};{}", rgb->r, rgb->g, rgb->b);
    case Profile::ANSI256:
      return fmt::format("38;5;{}", nearestAnsi256(*rgb));
    case Profile::ANSI16:
      return fmt::format("{}", nearestAnsi16(*rgb));
    case Profile::Plain:
      break;
  }
  return {};
}

// Wraps `text` in one SGR sequence and a reset; unchanged when there is nothing to set.
std::string sgr(std::string_view text, bool bold, const AdaptiveColor& fg, const Renderer& r) {
  // Plain leaves the text untouched, bold included; empty text also gets no escape sequence, so no
  // bare set/reset pair is written.
  if (r.profile == Profile::Plain || text.empty()) return std::string(text);
  // Bold and colour share one sequence, e.g. "\x1b[1;38;5;196mtext\x1b[0m"; the trailing reset
  // clears every attribute, so each styled piece stands on its own.
  std::string params = bold ? "1" : "";
  if (std::string c = colorParams(fg, r); !c.empty()) {
    if (!params.empty()) params += ';';
    params += c;
  }
  if (params.empty()) return std::string(text);
  return fmt::format("\x1b[{}m{}\x1b[0m", params, text);
}

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (std::size_t i = 0; i < n; ++i) out.append(s);
  return out;
}

// Negative counts, such as negative padding, give an empty string instead of a huge allocation.
std::string blanks(int n) {
  return std::string(static_cast<std::size_t>(std::max(n, 0)), ' ');
}

// Always returns at least one line; a trailing "\n" yields a final empty line, and a "\r" before
// each break is dropped so CRLF text measures correctly: "a\r\nb\n" gives "a", "b", "".
std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (true) {
    std::size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? nl : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

std::mutex gDefaultMu;
std::optional<Renderer> gDefault;

}  // namespace

// Starts as Plain with a dark background and returns that unchanged when the descriptor is not a
// terminal or TERM is empty or "dumb".
Renderer DetectRenderer(int fd) {
  Renderer r;
  std::string term = util::Getenv("TERM");
  if (!util::IsTerminalFd(fd) || term.empty() || term == "dumb") return r;
  std::string colorterm = util::ToLower(util::Getenv("COLORTERM"));
  if (colorterm == "truecolor" || colorterm == "24bit") {
    r.profile = Profile::TrueColor;
  } else if (term.find("256color") != std::string::npos) {
    r.profile = Profile::ANSI256;
  } else {
    r.profile = Profile::ANSI16;
  }
  // COLORFGBG is "fg;bg" (sometimes "fg;x;bg"); the last field is the background colour index.
  std::string fgbg = util::Getenv("COLORFGBG");
  // The text after the last ';' must parse whole as a number: "0;15" marks the background light,
  // while "0;default" or a value like 8 leaves it dark.
  if (auto pos = fgbg.rfind(';'); pos != std::string::npos) {
    std::string_view bg = std::string_view(fgbg).substr(pos + 1);
    int idx = -1;
    auto [end, ec] = std::from_chars(bg.data(), bg.data() + bg.size(), idx);
    bool whole = ec == std::errc{} && end == bg.data() + bg.size();
    if (whole && (idx == 7 || (idx >= 9 && idx <= 15))) r.darkBackground = false;
  }
  return r;
}

// The first call detects and stores the result; later calls return a copy of the cached value, and
// the mutex keeps concurrent first calls from detecting twice.
Renderer DefaultRenderer() {
  std::lock_guard lock(gDefaultMu);
  if (!gDefault) gDefault = DetectRenderer(STDOUT_FILENO);
  return *gDefault;
}

// Setting it before the first DefaultRenderer call means detection never runs.
void SetDefaultRenderer(const Renderer& r) {
  std::lock_guard lock(gDefaultMu);
  gDefault = r;
}

// The receiver stays unchanged; every setter below follows the same copy-and-modify pattern.
Style Style::Bold(bool on) const {
  Style s = *this;
  s.bold_ = on;
  return s;
}

Style Style::Foreground(AdaptiveColor c) const {
  Style s = *this;
  s.fg_ = std::move(c);
  return s;
}

Style Style::RoundedBorder(bool on) const {
  Style s = *this;
  s.border_ = on;
  return s;
}

Style Style::BorderForeground(AdaptiveColor c) const {
  Style s = *this;
  s.borderFg_ = std::move(c);
  return s;
}

Style Style::Padding(int top, int right, int bottom, int left) const {
  Style s = *this;
  s.pad_[0] = top, s.pad_[1] = right, s.pad_[2] = bottom, s.pad_[3] = left;
  return s;
}

Style Style::Margin(int top, int right, int bottom, int left) const {
  Style s = *this;
  s.margin_[0] = top, s.margin_[1] = right, s.margin_[2] = bottom, s.margin_[3] = left;
  return s;
}

Style Style::MarginBottom(int n) const {
  Style s = *this;
  s.margin_[2] = n;
  return s;
}

std::string Style::Render(std::string_view text) const {
  return Render(text, DefaultRenderer());
}

std::string Style::Render(std::string_view text, const Renderer& r) const {
  std::vector<std::string> lines = splitLines(text);
  std::vector<std::size_t> widths;
  widths.reserve(lines.size());
  std::size_t width = 0;
  // Each line's width is kept so it can be filled by its own shortfall to the widest line.
  for (const auto& l : lines) width = std::max(width, widths.emplace_back(util::CellWidth(l)));

  // Text, filled to the common width, with padding inside the block.
  const int innerWidth = static_cast<int>(width) + pad_[1] + pad_[3];
  std::vector<std::string> block;
  // The reserve counts the padding lines plus two border lines when border_ is set (the bool
  // counts as 0 or 1).
  block.reserve(lines.size() + static_cast<std::size_t>(pad_[0] + pad_[2] + 2 * border_));
  for (int i = 0; i < pad_[0]; ++i) block.push_back(blanks(innerWidth));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Padding blanks sit outside the sgr call, so they are never coloured. Example: lines "ab" and
    // "abcd" with right padding 1 get 3 and 1 trailing blanks.
    block.push_back(blanks(pad_[3]) + sgr(lines[i], bold_, fg_, r) +
                    blanks(static_cast<int>(width - widths[i]) + pad_[1]));
  }
  for (int i = 0; i < pad_[2]; ++i) block.push_back(blanks(innerWidth));

  if (border_) {
    auto edge = [&](std::string_view s) { return sgr(s, false, borderFg_, r); };
    std::string side = edge("│");
    for (auto& l : block) {
      l.insert(0, side);
      l += side;
    }
    // The bar repeats "─" innerWidth times: it is one cell wide though three bytes long, so it
    // matches the padded lines between the side bars.
    std::string bar = repeat("─", static_cast<std::size_t>(innerWidth));
    block.insert(block.begin(), edge("╭" + bar + "╮"));
    block.push_back(edge("╰" + bar + "╯"));
  }

  std::string out;
  // Lines are joined by "\n" with no trailing newline; top and bottom margins add bare newlines
  // before and after, while left and right margins add blanks to every line, border lines
  // included.
  for (int i = 0; i < margin_[0]; ++i) out += '\n';
  for (std::size_t i = 0; i < block.size(); ++i) {
    if (i > 0) out += '\n';
    out += blanks(margin_[3]) + block[i] + blanks(margin_[1]);
  }
  for (int i = 0; i < margin_[2]; ++i) out += '\n';
  return out;
}

namespace {

// The code points of `s`, each as its bytes.
std::vector<std::string_view> runes(std::string_view s) {
  std::vector<std::string_view> out;
  for (std::size_t i = 0; i < s.size();) {
    // A length of at least 1 makes an invalid lead byte still advance, and the cap keeps a
    // sequence cut off by the end of the string inside it.
    std::size_t len = std::max<std::size_t>(util::Utf8SequenceLength(static_cast<unsigned char>(s[i])), 1);
    len = std::min(len, s.size() - i);
    out.push_back(s.substr(i, len));
    i += len;
  }
  return out;
}

}  // namespace

std::vector<std::string> WrapWords(std::string_view text, std::size_t width) {
  if (width == 0 || util::CellWidth(text) <= width) return {std::string(text)};
  std::vector<std::string> lines;
  std::string line;
  std::size_t lineWidth = 0;
  auto flush = [&] {
    lines.push_back(std::move(line));
    line.clear();
    lineWidth = 0;
  };
  std::size_t i = 0;
  while (i < text.size()) {
    // The blanks before the next word stay with it unless the line breaks there.
    std::size_t start = text.find_first_not_of(' ', i);
    // Blanks after the last word are dropped, so a text of only blanks wider than `width` ends
    // with one empty line.
    if (start == std::string_view::npos) break;
    std::string_view gap = text.substr(i, start - i);
    // Leading blanks of the text go on the first line and count toward its width, but never force
    // a break.
    if (lines.empty() && line.empty()) {
      line = gap;  // leading blanks of the text
      lineWidth = gap.size();
      gap = {};
    }
    std::size_t end = text.find(' ', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view word = text.substr(start, end - start);
    i = end;
    const std::size_t w = util::CellWidth(word);
    if (lineWidth + gap.size() + w <= width) {
      line += gap;
      line += word;
      lineWidth += gap.size() + w;
      continue;
    }
    // At a break the gap is dropped, and an empty line is not flushed.
    if (lineWidth > 0) flush();
    if (w <= width) {
      line = word;
      lineWidth = w;
      continue;
    }
    // A word wider than a whole line: cut it where each line is full.
    for (std::string_view r : runes(word)) {
      const std::size_t rw = util::CellWidth(r);
      if (lineWidth + rw > width && lineWidth > 0) flush();
      line += r;
      lineWidth += rw;
    }
  }
  if (!line.empty() || lines.empty()) flush();
  return lines;
}

std::string ShortenMiddle(std::string_view text, std::size_t width) {
  if (util::CellWidth(text) <= width) return std::string(text);
  if (width == 0) return {};
  const std::vector<std::string_view> rs = runes(text);
  const std::size_t room = width - 1;  // the ellipsis takes one cell
  // Example: "abcdefghij" in 6 cells leaves room 5, head 2 and tail 3, so "ab…hij". The head and
  // tail stop at the first rune that does not fit, so a wide rune can leave the result a cell
  // short.
  std::size_t headRoom = room / 2;
  std::size_t tailRoom = room - headRoom;
  std::string head;
  for (std::size_t i = 0, used = 0; i < rs.size(); ++i) {
    const std::size_t w = util::CellWidth(rs[i]);
    if (used + w > headRoom) break;
    head += rs[i];
    used += w;
  }
  std::string tail;
  // Walks back from the end, prepending runes so the tail keeps its order.
  for (std::size_t i = rs.size(), used = 0; i > 0; --i) {
    const std::size_t w = util::CellWidth(rs[i - 1]);
    if (used + w > tailRoom) break;
    tail.insert(0, rs[i - 1]);
    used += w;
  }
  return head + "…" + tail;
}

}  // namespace tamrix::tui
