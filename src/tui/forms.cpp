/*
 * Builds interactive terminal forms that are drawn inline below the prompt. Input and Select
 * fields render themselves into a Frame of lines, and a Form steps through groups of fields,
 * turning each key into an Outcome. Form::Run drives a raw-mode read loop that decodes keys,
 * applies them and redraws through InlineScreen. InlineScreen remembers the last frame so it can
 * move back up to the frame's top before each redraw, and it keeps each finished group's summary
 * so shift+tab can erase it again. Row counting (layout, LineRows, CursorCell) follows the
 * terminal's own wrapping of wide characters, so those cursor moves land on the right row.
 */
#include "tui/forms.hpp"

#include <unistd.h>
#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "tui/textinput.hpp"
#include "util/fs.hpp"
#include "util/strings.hpp"

namespace tamrix::tui {

namespace {

// How often the size of the terminal is looked at while no key comes, to redraw after a resize.
constexpr int kResizePollMs = 150;
// The bar and the blank are both two cells wide, so focused and unfocused lines share an indent;
// kNoBar.size() is used as that width.
constexpr std::string_view kFocusBar = "┃ ";
constexpr std::string_view kNoBar = "  ";
constexpr std::string_view kPointer = "> ";
// Shown in place of any non-empty hidden value in a summary, so the summary never reveals the
// value's length.
constexpr std::string_view kSecretSummary = "********";

// Text made safe to draw: invalid UTF-8 and control characters (which could move the cursor or
// change the terminal's state) become U+FFFD.
std::string visible(std::string_view s) {
  // Invalid UTF-8 is cleaned first so the byte scan below only meets whole sequences. C1 controls
  // are encoded as 0xC2 followed by 0x80 to 0x9F, which is why only that lead byte is tested.
  std::string valid = util::ValidUTF8(s);
  std::string out;
  out.reserve(valid.size());
  for (std::size_t i = 0; i < valid.size(); ++i) {
    auto c = static_cast<unsigned char>(valid[i]);
    // C0 controls and DEL, including ESC (0x1B), which starts every escape sequence.
    if (c < 0x20 || c == 0x7F) {
      out += "\uFFFD";
    } else if (c == 0xC2 && i + 1 < valid.size() && static_cast<unsigned char>(valid[i + 1]) < 0xA0) {
      out += "\uFFFD";  // a C1 control character
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string bar(bool focused, const Theme& t) {
  return focused ? t.Paint(t.marker, kFocusBar) : std::string(kNoBar);
}

// Cells left for text on a terminal `cols` wide after `indent` cells (at least one).
std::size_t textRoom(int cols, std::size_t indent) {
  // A non-positive width falls back to the default Size's columns.
  const auto c = static_cast<std::size_t>(cols > 0 ? cols : Size{}.cols);
  // Never zero, so WrapWords always gets at least one cell; for example, cols 80 and indent 4 give
  // 76.
  return c > indent ? c - indent : 1;
}

// `text` wrapped at word boundaries to fit after `lead` (`indent` cells wide) on a terminal
// `cols` wide, each line painted with `style`; the first line starts with `lead`, the others with
// `rest` (as wide).
void addWrapped(Frame& f, const std::string& lead, const std::string& rest, std::size_t indent,
                std::string_view text, int cols, const Theme& t, const Style& style) {
  bool first = true;
  for (const std::string& line : WrapWords(text, textRoom(cols, indent))) {
    f.lines.push_back((first ? lead : rest) + t.Paint(style, line));
    first = false;
  }
}

// Lays out `s` on a terminal `cols` wide the way the terminal does (wide characters that do not
// fit on a row move to the next one). Returns the row and column after the last character; a
// column equal to `cols` means the row is full and the next character wraps.
std::pair<int, int> layout(std::string_view s, int cols) {
  if (cols <= 0) cols = Size{}.cols;
  int row = 0;
  int col = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    // Escape sequences take no cells, so painted text lays out the same as plain text.
    if (std::size_t esc = util::CsiLength(s.substr(i)); esc > 0) {
      i += esc;
      continue;
    }
    // The max guards against a zero length so the loop always moves forward, and the min clips a
    // sequence that is cut off at the end of s.
    std::size_t len = std::max<std::size_t>(util::Utf8SequenceLength(static_cast<unsigned char>(s[i])), 1);
    len = std::min(len, s.size() - i);
    int w = static_cast<int>(util::CellWidth(s.substr(i, len)));
    i += len;
    // Zero-width characters never cause a wrap.
    if (w == 0) continue;
    // A character that does not fit moves whole to the next row. On 10 columns, a 2-cell character
    // at column 9 starts row 1 at column 0, leaving the column at 2.
    if (col + w > cols) {
      ++row;
      col = 0;
    }
    col += w;
  }
  return {row, col};
}

std::string cursorUp(int n) {
  // CSI n A moves the cursor up n rows. A count of 0 is read by terminals as 1, so nothing is
  // emitted for it.
  return n > 0 ? fmt::format("\x1b[{}A", n) : std::string();
}

// Physical row of the text cursor (or of the end of the frame when it has no cursor).
int cursorRow(const Frame& f, int cols) {
  int row = 0;
  int n = static_cast<int>(f.lines.size());
  // A cursorLine outside the frame means there is no cursor, and every line is counted.
  int stop = f.cursorLine >= 0 && f.cursorLine < n ? f.cursorLine : n;
  // Each earlier line may wrap onto several physical rows.
  for (int i = 0; i < stop; ++i) row += LineRows(f.lines[static_cast<std::size_t>(i)], cols);
  // With a cursor, add the row, within the cursor's own line, where the bytes before cursorByte
  // end.
  if (stop < n)
    return row +
           CursorCell(std::string_view(f.lines[static_cast<std::size_t>(stop)]).substr(0, f.cursorByte), cols)
               .first;
  // Without a cursor, the last row is one less than the total row count; an empty frame gives 0.
  return std::max(0, row - 1);
}

errs::Result<std::string> readSome(int fd) {
  char buf[4096];
  ssize_t n = ::read(fd, buf, sizeof buf);
  // End of file means the terminal went away, which is reported as a usage error with advice
  // rather than as a system error.
  if (n == 0) {
    return errs::fail(
        errs::WithHint(errs::UsageErrorf("the terminal input was closed while the form was open"),
                       "run the command again from an open terminal"));
  }
  if (n < 0) {
    // Interrupted or not-yet-ready reads give no bytes, and the loop just waits again.
    if (errno == EINTR || errno == EAGAIN) return std::string();
    return errs::fail(util::OsError("read", "terminal", errno));
  }
  std::string bytes(buf, static_cast<std::size_t>(n));
  // Run zeroes the returned copy once the decoder has taken it.
  util::SecureZero(buf, sizeof buf);  // may hold a password
  return bytes;
}

Size sizeOf(const util::Writer& out, int inFd) {
  // The output terminal's size is preferred, then the input's, then the default.
  if (auto s = TerminalSize(out.Fd())) return *s;
  if (auto s = TerminalSize(inFd)) return *s;
  return Size{};
}

// Turns on bracketed paste while a form runs and always leaves the cursor visible afterwards.
class TerminalSession {
 public:
  explicit TerminalSession(util::Writer& out) : out_(out) { (void)out_.Write("\x1b[?2004h"); }
  // Runs on every exit from Run, including errors and cancellation. It turns bracketed paste off
  // and shows the cursor that Draw may have hidden; write results are discarded.
  ~TerminalSession() { (void)out_.Write("\x1b[?2004l\x1b[?25h"); }
  TerminalSession(const TerminalSession&) = delete;
  TerminalSession& operator=(const TerminalSession&) = delete;

 private:
  util::Writer& out_;
};

}  // namespace

errs::error ErrUserAborted() {
  return errs::error::aborted();
}

bool IsUserAbort(const errs::error& err) {
  return errs::IsUserAborted(err);
}

Theme Theme::For(const Renderer& r, bool colour) {
  // Without colour, styles keep bold but lose their foreground, so the layout stays identical.
  auto fg = [&](const Style& s, AdaptiveColor c) { return colour ? s.Foreground(std::move(c)) : s; };
  const AdaptiveColor accent{"#5A56E0", "#7571F9"};
  const AdaptiveColor grey{"#6B7280", "#9CA3AF"};
  const AdaptiveColor red{"#B91C1C", "#FCA5A5"};
  Theme t;
  t.renderer = r;
  t.focusedTitle = fg(Style().Bold(), accent);
  t.title = Style().Bold();
  t.description = fg(Style(), grey);
  t.error = fg(Style(), red);
  t.marker = fg(Style(), accent);
  t.help = fg(Style(), grey);
  t.summaryTitle = fg(Style(), grey);
  return t;
}

// ---- fields ----

void Field::renderHeader(Frame& f, bool focused, const Size& size, const Theme& t) const {
  const std::string b = bar(focused, t);
  // The bar is repeated on every wrapped line, so a focused field is marked down its whole height.
  addWrapped(f, b, b, kNoBar.size(), visible(title_), size.cols, t, focused ? t.focusedTitle : t.title);
  if (!description_.empty())
    addWrapped(f, b, b, kNoBar.size(), visible(description_), size.cols, t, t.description);
}

void Field::renderError(Frame& f, bool focused, const Size& size, const Theme& t) const {
  if (error_.empty()) return;
  const std::string b = bar(focused, t);
  // A message of several lines (a problem and its advice) keeps its line breaks; every line after
  // the first is indented under the text, past the mark.
  const std::string mark = b + t.Paint(t.error, "✗ ");
  const std::string under = b + "  ";
  bool first = true;
  for (const std::string& line : util::Split(error_, '\n')) {
    // The indent is the bar plus the two-cell mark, so each line wraps within the cells left after
    // them.
    addWrapped(f, first ? mark : under, under, kNoBar.size() + 2, visible(line), size.cols, t, t.error);
    first = false;
  }
}

Input::Input(std::string title) : Field(std::move(title)) {}

Input& Input::Description(std::string d) {
  description_ = std::move(d);
  return *this;
}

Input& Input::Value(std::string* v) {
  bound_ = v;
  return *this;
}

Input& Input::Validate(Validator v) {
  validate_ = std::move(v);
  return *this;
}

Input& Input::ValidateMessage(MessageCheck check) {
  validate_ = [check = std::move(check)](std::string_view s) -> errs::Result<void> {
    if (auto msg = check(s)) return errs::fail(errs::error::plain(*msg));
    return {};
  };
  return *this;
}

Input& Input::Password(std::string mask) {
  // An empty mask means nothing at all is echoed; any other mask is repeated once per character
  // typed.
  echo_ = mask.empty() ? EchoMode::None : EchoMode::Password;
  mask_ = std::move(mask);
  return *this;
}

void Input::Reset() {
  // The cursor starts at the end of the current value. Any preset_ message comes back as the error
  // and turns on rechecking from the first edit.
  cursor_ = value().size();
  error_ = preset_;
  recheck_ = !error_.empty();
}

void Input::Update(const Key& k) {
  // TextBuffer edits target() in place, and its cursor is copied back afterwards.
  TextBuffer buf(&target(), cursor_);
  bool changed = buf.Apply(k);
  cursor_ = buf.cursor();
  // Once a check has failed, its message follows the value as it is edited.
  if (changed && recheck_) Check();
}

bool Input::Check() {
  error_.clear();
  // Without a validator, every value passes.
  auto r = validate_ ? validate_(value()) : errs::Result<void>{};
  if (r) {
    // A passing check drops the preset message so that a later Reset does not bring it back.
    preset_.clear();
    return true;
  }
  error_ = r.error().text();
  // An error with empty text still blocks the field, so a generic message is shown instead.
  if (error_.empty()) error_ = "invalid value";
  // From here on, Update reruns the check after every change.
  recheck_ = true;
  return false;
}

std::string Input::shown(std::string_view s) const {
  switch (echo_) {
    case EchoMode::Normal:
      return visible(s);
    case EchoMode::None:
      return {};
    case EchoMode::Password: {
      std::string out;
      // One mask per code point rather than per byte, so a 3-byte character still shows a single
      // mask.
      for (std::size_t n = util::RuneCount(s); n > 0; --n) out += mask_;
      return out;
    }
  }
  return {};
}

void Input::Render(Frame& f, bool focused, const Size& size, const Theme& t) const {
  renderHeader(f, focused, size, t);
  std::string prefix = bar(focused, t) + t.Paint(t.marker, kPointer);
  std::string before = shown(std::string_view(value()).substr(0, cursor_));
  std::string after = shown(std::string_view(value()).substr(cursor_));
  if (focused) {
    f.cursorLine = static_cast<int>(f.lines.size());
    // cursorByte counts bytes of the painted line, including colour codes in prefix; layout skips
    // those codes when it turns the bytes into a cell position.
    f.cursorByte = prefix.size() + before.size();
    // A trailing blank keeps the cursor on a row that belongs to the line when the text ends
    // exactly at the right edge.
    after += ' ';
  }
  f.lines.push_back(prefix + before + after);
  renderError(f, focused, size, t);
}

std::string Input::SummaryValue() const {
  // Hidden values never appear in a summary; the summary only shows whether one was given.
  if (echo_ != EchoMode::Normal) return value().empty() ? std::string() : std::string(kSecretSummary);
  return visible(value());
}

std::vector<Option> OptionsOf(const std::vector<std::string>& values) {
  std::vector<Option> out;
  out.reserve(values.size());
  // Label and value are the same string.
  for (const auto& v : values) out.push_back({v, v});
  return out;
}

Select::Select(std::string title) : Field(std::move(title)) {}

Select& Select::Description(std::string d) {
  description_ = std::move(d);
  return *this;
}

Select& Select::Options(std::vector<Option> opts) {
  options_ = std::move(opts);
  return *this;
}

Select& Select::Value(std::string* v) {
  bound_ = v;
  return *this;
}

void Select::Reset() {
  cursor_ = 0;
  chosen_.reset();
  error_ = preset_;
  // Unless the bound value matches an option, nothing is chosen and the cursor stays on the first
  // option.
  if (!bound_ || bound_->empty()) return;
  for (std::size_t i = 0; i < options_.size(); ++i) {
    if (options_[i].value == *bound_) {
      cursor_ = i;
      chosen_ = i;
      return;
    }
  }
}

void Select::move(int delta) {
  if (options_.empty()) return;
  if (delta < 0) {
    // Movement stops at both ends rather than wrapping around.
    cursor_ = cursor_ > 0 ? cursor_ - 1 : 0;
  } else {
    cursor_ = std::min(cursor_ + 1, options_.size() - 1);
  }
}

void Select::Update(const Key& k) {
  switch (k.type) {
    case KeyType::Up:
      move(-1);
      break;
    case KeyType::Down:
      move(1);
      break;
    case KeyType::Home:
      cursor_ = 0;
      break;
    case KeyType::End:
      cursor_ = options_.empty() ? 0 : options_.size() - 1;
      break;
    case KeyType::Runes:
      // j and k move like the arrow keys; a run of them arriving in one key applies each in turn.
      for (char c : k.text) {
        if (c == 'k') move(-1);
        if (c == 'j') move(1);
      }
      break;
    default:
      break;
  }
}

void Select::Submit() {
  // Enter on an empty list chooses nothing, and Check then reports the empty list.
  if (options_.empty()) return;
  // Apart from Reset, only Submit sets chosen_, so moving the cursor alone does not change the
  // answer.
  chosen_ = cursor_;
  if (bound_) *bound_ = options_[cursor_].value;
  error_.clear();
  preset_.clear();
}

bool Select::Check() {
  error_.clear();
  if (options_.empty()) {
    error_ = "there is nothing to choose from";
  } else if (!chosen_) {
    error_ = "choose one of the options (move with up/down, then press enter)";
  }
  return error_.empty();
}

void Select::Render(Frame& f, bool focused, const Size& size, const Theme& t) const {
  renderHeader(f, focused, size, t);
  std::string b = bar(focused, t);
  const std::size_t indent = kNoBar.size() + kPointer.size();
  const std::string under = b + std::string(kNoBar);  // continuation lines of an option
  // When unfocused, the field shows only its chosen label or a placeholder.
  if (!focused) {
    const std::string lead = b + t.Paint(t.marker, kPointer);
    if (chosen_) {
      addWrapped(f, lead, under, indent, visible(options_[*chosen_].label), size.cols, t, Style());
    } else {
      addWrapped(f, lead, under, indent, "(none chosen)", size.cols, t, t.description);
    }
    renderError(f, focused, size, t);
    return;
  }
  // Long lists show a window around the cursor that fits the terminal.
  std::size_t room = static_cast<std::size_t>(std::max(3, size.rows - 6));
  std::size_t n = options_.size();
  std::size_t shown = std::min(n, room);
  // The window centres the cursor and is clamped at both ends. With 30 options and room 14, cursor
  // 20 gives first 13 (options 13 to 26), and cursor 28 gives min(21, 16) = 16.
  std::size_t first = cursor_ >= shown / 2 ? std::min(cursor_ - shown / 2, n - shown) : 0;
  for (std::size_t i = first; i < first + shown; ++i) {
    std::string pointer = i == cursor_ ? t.Paint(t.marker, kPointer) : std::string(kNoBar);
    std::vector<std::string> label = WrapWords(visible(options_[i].label), textRoom(size.cols, indent));
    for (std::size_t j = 0; j < label.size(); ++j) {
      std::string line = j == 0 ? b + pointer : under;
      line += label[j];
      if (chosen_ == i && j + 1 == label.size()) {
        // The mark goes on a line of its own when the label fills the last one.
        if (util::CellWidth(label[j]) + 2 > textRoom(size.cols, indent)) {
          f.lines.push_back(std::move(line));
          line = under;
        } else {
          line += ' ';
        }
        line += t.Paint(t.marker, "✓");
      }
      f.lines.push_back(std::move(line));
    }
  }
  renderError(f, focused, size, t);
}

std::string Select::SummaryValue() const {
  return chosen_ ? visible(options_[*chosen_].label) : std::string();
}

// ---- form model ----

Form& Form::Add(Group g) {
  // Each Add resets the whole form, so every field returns to its start state and focus returns to
  // the first group.
  groups_.push_back(std::move(g));
  Reset();
  return *this;
}

void Form::Reset() {
  for (auto& g : groups_) {
    for (std::size_t i = 0; i < g.size(); ++i) g.field(i).Reset();
  }
  // enterGroup(0) skips leading empty groups, so focus lands on the first group that has fields.
  enterGroup(0);
  // A field that starts with a message is where the user has something to do.
  for (std::size_t i = 0; !finished() && i < groups_[group_].size(); ++i) {
    if (!groups_[group_].field(i).error().empty()) {
      field_ = i;
      break;
    }
  }
}

void Form::enterGroup(std::size_t g) {
  group_ = g;
  while (group_ < groups_.size() && groups_[group_].size() == 0) ++group_;
  field_ = 0;
}

Outcome Form::Update(const Key& k) {
  // Keys that arrive after the last group has been passed are ignored.
  if (finished()) return Outcome::Done;
  switch (k.type) {
    case KeyType::CtrlC:
    case KeyType::Esc:
      return Outcome::Aborted;
    case KeyType::Enter:
      // Enter first commits the focused field (a Select records the option under the cursor) and
      // then moves on only if the field checks. Tab moves on without committing.
      focused().Submit();
      return advance();
    case KeyType::Tab:
      return advance();
    case KeyType::ShiftTab:
      return back();
    default:
      focused().Update(k);
      return Outcome::Continue;
  }
}

std::size_t Form::firstGroup() const {
  std::size_t g = 0;
  while (g < groups_.size() && groups_[g].size() == 0) ++g;
  return g;
}

Outcome Form::back() {
  // Moving back within a group runs no check, so an invalid value can be left behind for now.
  if (field_ > 0) {
    --field_;
    return Outcome::Continue;
  }
  // Back to the last field of the nearest group before this one that has fields.
  for (std::size_t g = group_; g > 0; --g) {
    // Empty groups are skipped; at the first group that has fields, shift+tab does nothing.
    if (groups_[g - 1].size() > 0) {
      group_ = g - 1;
      field_ = groups_[group_].size() - 1;
      return Outcome::GroupBack;
    }
  }
  return Outcome::Continue;
}

Outcome Form::advance() {
  // A field that fails its check keeps focus and shows its message.
  if (!focused().Check()) return Outcome::Continue;
  if (field_ + 1 < groups_[group_].size()) {
    ++field_;
    return Outcome::Continue;
  }
  // Before a group is left, every field in it is checked again, and focus goes to the first one
  // that fails.
  if (!checkGroup()) return Outcome::Continue;
  enterGroup(group_ + 1);
  // GroupDone lets Run commit the group's summary before the next group is drawn.
  return finished() ? Outcome::Done : Outcome::GroupDone;
}

bool Form::checkGroup() {
  const Group& g = groups_[group_];
  std::optional<std::size_t> firstBad;
  for (std::size_t i = 0; i < g.size(); ++i) {
    // Every field is checked, not just those up to the first failure, so each field shows its own
    // message.
    if (!g.field(i).Check() && !firstBad) firstBad = i;
  }
  if (firstBad) field_ = *firstBad;
  return !firstBad;
}

Form& Form::Header(std::function<std::vector<std::string>(int cols)> header) {
  header_ = std::move(header);
  return *this;
}

std::vector<std::string> Form::HeaderLines(int cols) const {
  return header_ ? header_(cols) : std::vector<std::string>{};
}

Frame Form::View(const Size& size, const Theme& theme) const {
  Frame f;
  if (finished()) return f;
  // The header is drawn only with the first group that has fields; later groups appear below its
  // committed copy.
  if (group_ == firstGroup()) f.lines = HeaderLines(size.cols);
  const Group& g = groups_[group_];
  for (std::size_t i = 0; i < g.size(); ++i) {
    if (i > 0) f.lines.emplace_back();
    g.field(i).Render(f, i == field_, size, theme);
  }
  f.lines.emplace_back();
  // The help line depends on the type of the focused field.
  bool select = dynamic_cast<const Select*>(&focused()) != nullptr;
  addWrapped(f, "", "", 0,
             select ? "↑/↓ move • enter choose • shift+tab back • esc cancel"
                    : "enter submit • tab next • shift+tab back • esc cancel",
             size.cols, theme, theme.help);
  return f;
}

std::vector<std::string> Form::Summary(std::size_t g, const Theme& theme, int cols) const {
  std::vector<std::string> out;
  if (g >= groups_.size()) return out;
  for (std::size_t i = 0; i < groups_[g].size(); ++i) {
    const Field& fd = groups_[g].field(i);
    const std::string title = visible(fd.title()) + ":";
    // With no known width, each summary line is the title and value, unwrapped.
    if (cols <= 0) {
      out.push_back(theme.Paint(theme.summaryTitle, title) + " " + fd.SummaryValue());
      continue;
    }
    // The title's words in grey, the value's plain, wrapped together.
    const std::size_t titleCells = util::CellWidth(title);
    bool first = true;
    for (const std::string& line : WrapWords(title + " " + fd.SummaryValue(), textRoom(cols, 0))) {
      // The title is painted grey only when it sits whole on the first wrapped line; if wrapping
      // split it, the lines stay plain.
      if (first && util::CellWidth(line) >= titleCells && line.starts_with(title)) {
        // title.size() is in bytes, which matches the byte prefix just tested.
        out.push_back(theme.Paint(theme.summaryTitle, title) + line.substr(title.size()));
      } else {
        out.push_back(line);
      }
      first = false;
    }
  }
  return out;
}

// ---- terminal layer ----

int LineRows(std::string_view line, int cols) {
  // layout's row is zero-based, so the count is one more; an empty line still takes one row.
  return layout(line, cols).first + 1;
}

std::pair<int, int> CursorCell(std::string_view prefix, int cols) {
  if (cols <= 0) cols = Size{}.cols;
  auto [row, col] = layout(prefix, cols);
  // A full row means the next character starts the following row, so that is where the cursor
  // belongs.
  if (col >= cols) return {row + 1, 0};
  return {row, col};
}

std::string InlineScreen::moveToTop(int cols) const {
  // When nothing has been drawn, the cursor is already at the top, so only the screen below it is
  // cleared.
  if (!drawn_) return "\r\x1b[J";
  // Counted at the current width: terminals that re-flow on resize move the old lines with it.
  return cursorUp(cursorRow(last_, cols)) + "\r\x1b[J";
}

errs::Result<void> InlineScreen::Draw(const Frame& f, int cols) {
  // The cursor stays hidden while the lines are written, and it is shown again only if the frame
  // has a text cursor.
  std::string s = "\x1b[?25l" + moveToTop(cols);
  int total = 0;
  for (std::size_t i = 0; i < f.lines.size(); ++i) {
    // Lines are joined with CRLF and the last one has no newline, so after writing, the cursor
    // sits on the frame's last row.
    if (i > 0) s += "\r\n";
    s += f.lines[i];
    total += LineRows(f.lines[i], cols);
  }
  if (f.cursorLine >= 0 && static_cast<std::size_t>(f.cursorLine) < f.lines.size()) {
    int row = cursorRow(f, cols);
    int col =
        CursorCell(std::string_view(f.lines[static_cast<std::size_t>(f.cursorLine)]).substr(0, f.cursorByte),
                   cols)
            .second;
    // Moves up from the last row to the cursor's row; with 5 rows in total and the cursor on row
    // 2, that is 2 rows up.
    s += cursorUp(total - 1 - row) + "\r";
    if (col > 0) s += fmt::format("\x1b[{}C", col);
    s += "\x1b[?25h";
  }
  // The frame is remembered so the next draw can find its top from the cursor's row.
  last_ = f;
  drawn_ = true;
  return out_.Write(s);
}

errs::Result<void> InlineScreen::Commit(const std::vector<std::string>& lines, int cols) {
  std::string s = moveToTop(cols);
  // Committed lines end in CRLF, so the next draw starts below them and never rewrites them.
  for (const auto& l : lines) s += l + "\r\n";
  last_ = {};
  drawn_ = false;
  // Kept per group so that Reopen can erase the most recent one.
  committed_.push_back(lines);
  return out_.Write(s);
}

errs::Result<void> InlineScreen::Reopen(int cols) {
  // With no summary to remove, this behaves as Clear.
  if (committed_.empty()) return Clear(cols);
  int rows = 0;
  // Rows are counted at the current width, as moveToTop does.
  for (const auto& l : committed_.back()) rows += LineRows(l, cols);
  committed_.pop_back();
  // First back up to the top of the live frame, then up over the summary, then everything below is
  // cleared.
  std::string s = drawn_ ? cursorUp(cursorRow(last_, cols)) : std::string();
  s += cursorUp(rows) + "\r\x1b[J";
  last_ = {};
  drawn_ = false;
  return out_.Write(s);
}

errs::Result<void> InlineScreen::Clear(int cols) {
  std::string s = moveToTop(cols);
  last_ = {};
  drawn_ = false;
  return out_.Write(s);
}

errs::Result<void> Form::Run(std::stop_token stop, int inFd, util::Writer& out) {
  // out serves as both the standard and the error stream.
  return Run(std::move(stop), util::IoStreams(inFd, out, out));
}

errs::Result<void> Form::Run(std::stop_token stop, const util::IoStreams& io) {
  const int inFd = io.In();
  // The form is drawn on the error stream, which leaves standard output to the command's results.
  util::Writer& out = io.Err();
  if (!io.InAcceptsKeys()) {
    return errs::fail(
        errs::WithHint(errs::UsageErrorf("interactive forms need a terminal, but the input is not one"),
                       "run the command in a terminal, or pass the values as flags"));
  }
  // A form without any fields finishes at once, before the terminal mode is touched.
  Reset();
  if (finished()) return {};
  if (stop.stop_requested()) return errs::fail(errs::error::canceled());

  // Locals are destroyed in reverse order, so the session's closing sequences are written before
  // guard and wake go away.
  TermiosGuard guard(inFd);
  TRY(guard.Apply(RawKeysMode(*guard.saved())));
  WakeFd wake(stop);
  TerminalSession session(out);
  Theme theme = Theme::For(DetectRenderer(out.Fd()), io.ColorEnabled());
  InlineScreen screen(out);
  KeyDecoder decoder;
  Size size = sizeOf(out, inFd);
  TRY(screen.Draw(View(size, theme), size.cols));

  for (;;) {
    // While the decoder holds a partial sequence, the escape timeout applies; otherwise the wait
    // wakes every kResizePollMs to notice resizes.
    WaitResult w = WaitReadable(inFd, wake.fd(), decoder.Pending() ? kEscTimeoutMs : kResizePollMs);
    // A stop request, whether signalled through the wake descriptor or seen directly, erases the
    // form and returns a cancellation.
    if (w == WaitResult::Woken || stop.stop_requested()) {
      (void)screen.Clear(size.cols);
      return errs::fail(errs::error::canceled());
    }
    if (w == WaitResult::Error) {
      (void)screen.Clear(size.cols);
      return errs::fail(util::OsError("poll", "terminal", errno));
    }
    std::vector<Key> keys;
    if (w == WaitResult::Readable) {
      TRY_ASSIGN(std::string bytes, readSome(inFd));
      decoder.Feed(bytes);
      // The raw bytes may hold a password, so they are zeroed once the decoder has taken them.
      util::SecureZero(bytes.data(), bytes.size());
      while (auto k = decoder.Next()) keys.push_back(std::move(*k));
    } else if (decoder.Pending()) {
      // On a timeout with bytes pending, Flush turns them into keys as they stand.
      keys = decoder.Flush();
    }
    bool redraw = !keys.empty();
    for (const Key& k : keys) {
      // Recorded before Update, because a finished group moves group_ on while its summary must
      // come from the old group.
      std::size_t before = group_;
      // What stays on the screen when a group is done: the header (once) and the group's values.
      auto kept = [&] {
        std::vector<std::string> lines =
            before == firstGroup() ? HeaderLines(size.cols) : std::vector<std::string>{};
        for (auto& l : Summary(before, theme, size.cols)) lines.push_back(std::move(l));
        return lines;
      };
      switch (Update(k)) {
        case Outcome::Aborted:
          // On abort, the header stays on screen if the form has one and the first group was still
          // open; otherwise everything drawn is erased.
          if (header_ && group_ == firstGroup()) {
            TRY(screen.Commit(HeaderLines(size.cols), size.cols));
          } else {
            TRY(screen.Clear(size.cols));
          }
          return errs::fail(ErrUserAborted());
        case Outcome::Done:
          // Done returns straight after committing the last group's summary, and no further frame
          // is drawn.
          return screen.Commit(kept(), size.cols);
        case Outcome::GroupDone:
          TRY(screen.Commit(kept(), size.cols));
          break;
        case Outcome::GroupBack:
          // The values of the group returned to are shown as fields again, not as a summary.
          TRY(screen.Reopen(size.cols));
          break;
        case Outcome::Continue:
          break;
      }
    }
    Size now = sizeOf(out, inFd);
    // A size change alone forces a redraw even when no key came.
    if (now.cols != size.cols || now.rows != size.rows) redraw = true;
    size = now;
    if (redraw) TRY(screen.Draw(View(size, theme), size.cols));
  }
}

}  // namespace tamrix::tui
