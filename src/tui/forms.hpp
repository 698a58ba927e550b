// Inline terminal forms: a Form is a sequence of Groups shown one after another below the cursor
// (no full-screen takeover); a Group holds text Inputs and Selects bound to the caller's strings.
//
//   std::string user, pass, kind;
//   tui::Form form{tui::Group{
//       tui::Input("Username").Value(&user).Validate(requireNonEmpty("username")),
//       tui::Input("Password").Password().Value(&pass),
//       tui::Select("Kind").Options(tui::OptionsOf({"a", "b"})).Value(&kind)}};
//   auto r = form.Run(stop, 0, util::Stderr());
//
// Keys: Enter submits a field (in a select it chooses the option under the cursor) and moves on;
// on the last field of a group every field of the group is checked before the next group starts;
// Tab / Shift+Tab move to the next / previous field (Shift+Tab on the first field of a group goes
// back to the last field of the group before, every value kept); Up/Down (and k/j) move in a select; the
// usual line-editing keys work in inputs. Esc and Ctrl+C abandon the form (ErrUserAborted).
//
// The model (Reset, Update, View, Summary) needs no terminal; Run is the thin terminal layer.
#pragma once

#include <concepts>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "errs/errs.hpp"
#include "tui/keys.hpp"
#include "tui/style.hpp"
#include "tui/terminal.hpp"
#include "util/io.hpp"

namespace tamrix::tui {

// The error a form returns when the user abandons it (Esc, Ctrl+C); its text is "user aborted".
errs::error ErrUserAborted();
// True when `err` or an error it wraps is the user-abort error (by its kind, not its text).
bool IsUserAbort(const errs::error& err);

// A field check: an error whose text is shown under the field and keeps the form open.
using Validator = std::function<errs::Result<void>(std::string_view)>;
// A field check in the other common shape: a message when the value is refused, nothing otherwise.
using MessageCheck = std::function<std::optional<std::string>(std::string_view)>;

// What one draw of a form shows: logical lines (they may wrap on the terminal) and where the text
// cursor goes.
struct Frame {
  std::vector<std::string> lines;
  int cursorLine = -1;         // line holding the text cursor; -1 keeps the cursor hidden
  std::size_t cursorByte = 0;  // byte offset of the cursor within that line
};

// Styles the forms draw with, built for one renderer, with or without colours.
struct Theme {
  Renderer renderer;  // Plain by default: no escape sequences at all
  Style focusedTitle, title, description, error, marker, help, summaryTitle;

  // The default look for `r`; without `colour` only bold and plain text.
  static Theme For(const Renderer& r, bool colour);
  std::string Paint(const Style& s, std::string_view text) const { return s.Render(text, renderer); }
};

// One field of a group.
class Field {
 public:
  virtual ~Field() = default;

  const std::string& title() const { return title_; }
  // The check's message shown under the field; empty when the value passed or was not checked.
  const std::string& error() const { return error_; }
  // A message to show under the field when the form next starts (a problem found in its starting
  // value, or after the form was done); it goes once the value is edited into one that passes,
  // or chosen. A form starts on the first field of its first group that has one.
  void Preset(std::string message) { preset_ = std::move(message); }

  // Loads the bound value and forgets earlier messages (called when a form starts).
  virtual void Reset() = 0;
  // Handles a key other than the form's navigation keys (Enter, Tab, Shift+Tab, Esc, Ctrl+C).
  virtual void Update(const Key& k) = 0;
  // Enter was pressed on this field (a select chooses the option under its cursor).
  virtual void Submit() {}
  // Checks the current value, keeping the message for display; true when it passes.
  virtual bool Check() = 0;
  // Appends the field's lines to `f` (and places the cursor when focused and editable).
  virtual void Render(Frame& f, bool focused, const Size& size, const Theme& t) const = 0;
  // The value as the summary line shows it (labels for selects, a mask for passwords).
  virtual std::string SummaryValue() const = 0;

 protected:
  explicit Field(std::string title) : title_(std::move(title)) {}
  // Title, description and check message, wrapped at word boundaries to the terminal's width.
  void renderHeader(Frame& f, bool focused, const Size& size, const Theme& t) const;
  void renderError(Frame& f, bool focused, const Size& size, const Theme& t) const;

  std::string title_;
  std::string description_;
  std::string error_;
  std::string preset_;
};

// How an input shows what is typed.
enum class EchoMode {
  Normal,
  Password,  // one mask character per typed character
  None,      // nothing at all
};

// A one-line text input.
class Input final : public Field {
 public:
  explicit Input(std::string title);
  Input& Description(std::string d);
  // Binds the value; the input starts with its current content and edits it in place.
  Input& Value(std::string* v);
  Input& Validate(Validator v);
  Input& ValidateMessage(MessageCheck check);
  // Password echo: each typed character shows as `mask`; an empty mask shows nothing.
  Input& Password(std::string mask = "*");

  // Editing state (for tests and the terminal layer).
  const std::string& value() const { return bound_ ? *bound_ : own_; }
  std::size_t cursor() const { return cursor_; }

  void Reset() override;
  void Update(const Key& k) override;
  bool Check() override;
  void Render(Frame& f, bool focused, const Size& size, const Theme& t) const override;
  std::string SummaryValue() const override;

 private:
  std::string& target() { return bound_ ? *bound_ : own_; }
  std::string shown(std::string_view s) const;

  std::string* bound_ = nullptr;
  std::string own_;  // the value when nothing is bound
  std::size_t cursor_ = 0;
  bool recheck_ = false;  // a check failed: check again on every edit
  Validator validate_;
  EchoMode echo_ = EchoMode::Normal;
  std::string mask_;
};

// One choice of a select.
struct Option {
  std::string label;
  std::string value;
};
// Options whose labels equal their values.
std::vector<Option> OptionsOf(const std::vector<std::string>& values);

// A single-choice list. Nothing counts as chosen until Enter, unless the bound value already
// equals one of the option values (the cursor then starts there).
class Select final : public Field {
 public:
  explicit Select(std::string title);
  Select& Description(std::string d);
  Select& Options(std::vector<Option> opts);
  Select& Value(std::string* v);

  std::size_t cursor() const { return cursor_; }
  std::optional<std::size_t> chosen() const { return chosen_; }

  void Reset() override;
  void Update(const Key& k) override;
  void Submit() override;
  bool Check() override;
  void Render(Frame& f, bool focused, const Size& size, const Theme& t) const override;
  std::string SummaryValue() const override;

 private:
  void move(int delta);

  std::vector<Option> options_;
  std::string* bound_ = nullptr;
  std::size_t cursor_ = 0;
  std::optional<std::size_t> chosen_;
};

// Fields shown together.
class Group {
 public:
  template <std::derived_from<Field>... F>
  explicit Group(F... fields) {
    (fields_.push_back(std::make_unique<F>(std::move(fields))), ...);
  }
  template <std::derived_from<Field> F>
  Group& Add(F field) {
    fields_.push_back(std::make_unique<F>(std::move(field)));
    return *this;
  }

  std::size_t size() const { return fields_.size(); }
  Field& field(std::size_t i) const { return *fields_[i]; }

 private:
  std::vector<std::unique_ptr<Field>> fields_;
};

// What a key did to the form.
enum class Outcome {
  Continue,   // still on the same group
  GroupDone,  // a group was completed and the next one is shown
  GroupBack,  // Shift+Tab went back to the group before
  Done,       // the last group was completed
  Aborted,    // the user abandoned the form
};

class Form {
 public:
  template <std::same_as<Group>... G>
  explicit Form(G... groups) {
    (groups_.push_back(std::move(groups)), ...);
    Reset();
  }
  Form& Add(Group g);
  // Lines drawn above the first group for a terminal `cols` wide (a banner), laid out again when
  // the terminal is resized; they stay on the screen when the form ends, also when abandoned.
  Form& Header(std::function<std::vector<std::string>(int cols)> header);

  // Runs the form on the terminal `inFd`, drawing on `out`, colours as NO_COLOR says. Returns
  // ErrUserAborted() when the user abandons it, the cancellation error when `stop` fires, and an error when
  // `inFd` is not a terminal. The terminal's modes and a visible cursor are restored on every path.
  errs::Result<void> Run(std::stop_token stop, int inFd, util::Writer& out);
  // The same on the invocation's streams: keys from standard input, drawing on the error stream,
  // colours as the streams allow.
  errs::Result<void> Run(std::stop_token stop, const util::IoStreams& io);

  // The model. Reset loads the bound values and focuses the first field.
  void Reset();
  Outcome Update(const Key& k);
  // The current group, for a terminal of `size`.
  Frame View(const Size& size, const Theme& theme = {}) const;
  // One line per field of group `g`: "title: value", wrapped at word boundaries for a terminal
  // `cols` wide (0: not wrapped).
  std::vector<std::string> Summary(std::size_t g, const Theme& theme = {}, int cols = 0) const;

  std::size_t groupIndex() const { return group_; }
  std::size_t fieldIndex() const { return field_; }
  Field& focused() const { return groups_[group_].field(field_); }

 private:
  Outcome advance();
  Outcome back();
  std::size_t firstGroup() const;
  std::vector<std::string> HeaderLines(int cols) const;
  bool checkGroup();
  void enterGroup(std::size_t g);
  bool finished() const { return group_ >= groups_.size(); }

  std::vector<Group> groups_;
  std::function<std::vector<std::string>(int cols)> header_;
  std::size_t group_ = 0;
  std::size_t field_ = 0;
};

// Draws frames below the cursor and redraws them in place: moves up over what it drew last,
// erases to the end of the screen and draws again, counting wrapped lines for the terminal width.
class InlineScreen {
 public:
  explicit InlineScreen(util::Writer& out) : out_(out) {}
  // Replaces what was drawn with `f` for a terminal `cols` wide.
  errs::Result<void> Draw(const Frame& f, int cols);
  // Erases what was drawn and writes `lines` for good; the next Draw starts below them.
  errs::Result<void> Commit(const std::vector<std::string>& lines, int cols);
  // Erases what was drawn, leaving the cursor where the block started.
  errs::Result<void> Clear(int cols);
  // Erases what was drawn and the lines of the last Commit, so that they can be drawn again.
  errs::Result<void> Reopen(int cols);

 private:
  std::string moveToTop(int cols) const;

  util::Writer& out_;
  Frame last_;
  bool drawn_ = false;
  std::vector<std::vector<std::string>> committed_;  // the lines of each Commit, oldest first
};

// Terminal rows a line takes at width `cols` (at least 1; escape sequences take no room).
int LineRows(std::string_view line, int cols);
// Row and column (0-based) at which the text that follows `prefix` starts when `prefix` is drawn
// from the left edge of a terminal `cols` wide.
std::pair<int, int> CursorCell(std::string_view prefix, int cols);

}  // namespace tamrix::tui
