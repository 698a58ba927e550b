// Result renderers: a command's result as indented JSON, a plain-text outline or a boxed
// key/value table.
//
// Renderers know nothing of the records they print. A result arrives as its JSON form (records
// convert with their fields in order and leave out their omit-when-empty fields; dictionaries
// convert with sorted keys; points in time as RFC 3339 text), or as an "unconvertible" value that
// carries the conversion error and the value's default text form.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "errs/errs.hpp"
#include "tui/style.hpp"
#include "util/io.hpp"

namespace tamrix::output {

// A result to render.
// The check cannot see that the implicit move of nlohmann's json and of errs::error is noexcept.
class Value {  // NOLINT(bugprone-exception-escape)
 public:
  // A value with a JSON form.
  static Value Of(nlohmann::ordered_json j);
  // A value that could not be converted to JSON: `err` says why, `text` is its default text form.
  static Value Unconvertible(errs::error err, std::string text);

  bool convertible() const { return !err_; }
  const nlohmann::ordered_json& json() const { return json_; }
  const errs::error& conversionError() const { return err_; }
  const std::string& text() const { return text_; }

 private:
  nlohmann::ordered_json json_;
  errs::error err_;
  std::string text_;
};

// Prints results to one writer.
class Renderer {
 public:
  virtual ~Renderer() = default;
  // Renders `v`. Returns the error of the first failed write (what was written stays written),
  // or, for JSON output only, the conversion error of an unconvertible value.
  virtual errs::Result<void> Render(const Value& v) = 0;
};

// How a table looks: colours (off for NO_COLOR, see util::IoStreams) and the terminal on stdout.
struct TableOptions {
  bool color = true;
  tui::Renderer renderer = tui::DefaultRenderer();
  // For NewColumnsRenderer: the terminal's width in cells (nothing: no limit), the columns shown
  // (empty: all of them) and the column whose text is wrapped when the lines would be wider than
  // the terminal (empty: the last one shown).
  std::optional<std::size_t> width{};
  std::vector<std::string> columns{};
  std::string wrap{};
};

// "" and "auto" become "table" when standard output is a terminal (util::IoStreams::OutIsTerminal)
// and "json" otherwise; any other format is returned unchanged.
std::string Resolve(std::string_view format, bool outIsTerminal);

// The output formats a user can ask for ("auto" picks table or JSON, see Resolve).
inline constexpr std::string_view kFormats[] = {"auto", "table", "json", "yaml", "csv", "plain"};

// The renderer for a format name (compared exactly): "json", "yaml", "csv", "table", anything else
// plain text.
// The writer must outlive the renderer. `color` is the table's.
std::unique_ptr<Renderer> New(std::string_view format, util::Writer& w, bool color = true);

// The text of an error as a user sees it, in an error line or a JSON or YAML document: an
// Error record's heading followed by one "\n  - item" line per item, any other error's text.
// Controls of the text itself (which quotes gateways and files) are escaped
// (util::EscapeControls); the line breaks between the items are ours and stay line breaks.
std::string ErrorText(const errs::error& err);

// The table renderer with explicit appearance (tests, or callers that decide colour themselves).
std::unique_ptr<Renderer> NewTableRenderer(util::Writer& w, TableOptions opts = {});

// A table with one line per element of an array of flat objects and a column per member (the
// first element's members, in their order, or the ones opts.columns names), under a bold header;
// texts are shown with control characters escaped and line breaks as blanks. Lines wider than
// opts.width are fitted to it: the wrapped column's text is broken into lines at blanks, and when
// that is not enough the widest other columns are cut short with "…" (never narrower than their
// names). Any other value is rendered as NewTableRenderer renders it.
std::unique_ptr<Renderer> NewColumnsRenderer(util::Writer& w, TableOptions opts = {});

// Comma-separated values as RFC 4180 quotes them, in UTF-8: a header row, then one line per
// element of a list (or one line for a single value). Nested members become columns named
// "parent.member" and "parent[i]"; columns follow the order in which the records name them, and
// a record without a column leaves its cell empty. Values are written as they are (no guard that
// would change them): only controls a terminal would obey are escaped, line breaks and tabs stay
// inside their quoted field. Lines end in a line feed.
std::unique_ptr<Renderer> NewCsvRenderer(util::Writer& w);

// Appends `field` as one CSV field: inside double quotes, with its quotes doubled, when it holds
// the delimiter, a quote or a line break; as it is otherwise.
void AppendCsvField(std::string& out, std::string_view field, char delimiter = ',');
// Appends the fields joined by the delimiter and a line feed.
void AppendCsvRecord(std::string& out, std::span<const std::string> fields, char delimiter = ',');

}  // namespace tamrix::output
