// The boxed key/value table.
#include <algorithm>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "output/output.hpp"
#include "output/tree.hpp"
#include "util/strings.hpp"

namespace tamrix::output {
namespace {

using detail::Tree;

// One row of the table.
struct kvPair {
  // Flattened path such as "user.roles[0]". Its cell width sets the width of the label column.
  std::string key;
  // Already escaped or styled text, ready to render.
  std::string value;
};

// With colour off, every style gets an empty AdaptiveColor in place of the light/dark pair, but
// keeps its bold, border and padding.
tui::AdaptiveColor colorIf(bool color, const char* light, const char* dark) {
  return color ? tui::AdaptiveColor{light, dark} : tui::AdaptiveColor{};
}

// Also used for the header row of the columns table.
tui::Style keyStyle(bool color) {
  return tui::Style().Bold().Foreground(colorIf(color, "#374151", "#D1D5DB"));
}
tui::Style valueStyle(bool color) {
  return tui::Style().Foreground(colorIf(color, "#111827", "#F9FAFB"));
}
tui::Style dimStyle(bool color) {
  return tui::Style().Foreground(colorIf(color, "#6B7280", "#9CA3AF"));
}
tui::Style boxStyle(bool color) {
  return tui::Style()
      .RoundedBorder()
      .BorderForeground(colorIf(color, "#9CA3AF", "#4B5563"))
      .Padding(0, 1, 0, 1);
}

// Flattens a value into path/value rows, pads every key to the widest one and draws all rows
// inside one rounded box.
class tableRenderer final : public Renderer {
 public:
  tableRenderer(util::Writer& w, TableOptions opts) : w_(w), opts_(std::move(opts)) {}

  errs::Result<void> Render(const Value& v) override {
    // An unconvertible value prints its default text and is not an error here, unlike JSON output.
    if (!v.convertible()) return w_.Write(v.text() + "\n");
    std::vector<kvPair> rows;
    flatten("", v.json(), rows);
    // Empty objects and arrays add no rows, so {} and [] both show the dimmed "(empty)".
    if (rows.empty()) return w_.Write(dimStyle(opts_.color).Render("(empty)", opts_.renderer) + "\n");

    std::size_t width = 0;
    // Widths are in terminal cells, not bytes. For keys "id" and "name", width is 4 and "id" gets
    // two blanks.
    for (const auto& r : rows) width = std::max(width, util::CellWidth(r.key));
    const tui::Style key = keyStyle(opts_.color);
    const tui::Style value = valueStyle(opts_.color);
    std::string block;
    for (const auto& r : rows) {
      // Lines are joined, not ended: the last row has no line feed until after the box.
      if (!block.empty()) block += '\n';
      std::string label = r.key + std::string(width - util::CellWidth(r.key), ' ');
      block += key.Render(label, opts_.renderer) + "  " + value.Render(r.value, opts_.renderer);
    }
    return w_.Write(boxStyle(opts_.color).Render(block, opts_.renderer) + "\n");
  }

 private:
  // Appends the rows of `t` under `prefix`: object members as prefix.key (keys ascending), array
  // elements as prefix[i], scalars and nulls as one row each. Empty objects and arrays add nothing.
  void flatten(const std::string& prefix, const Tree& t, std::vector<kvPair>& rows) const {
    // A null at the top level gives one row with an empty key.
    if (t.is_null()) {
      rows.push_back({prefix, dimStyle(opts_.color).Render("(none)", opts_.renderer)});
    } else if (t.is_object()) {
      // Members come in ascending byte order, not the record's field order.
      for (const auto& [k, child] : detail::sortedMembers(t)) {
        // Only member names are escaped; array indices are plain numbers.
        std::string name = util::EscapeControls(k);
        flatten(prefix.empty() ? name : fmt::format("{}.{}", prefix, name), *child, rows);
      }
    } else if (t.is_array()) {
      // An array "tags" of two items becomes rows "tags[0]" and "tags[1]".
      for (std::size_t i = 0; i < t.size(); ++i) flatten(fmt::format("{}[{}]", prefix, i), t[i], rows);
    } else {
      rows.push_back({prefix, util::EscapeControls(detail::scalarText(t))});
    }
  }

  util::Writer& w_;
  TableOptions opts_;
};

// The widths of the columns fitted into `limit` cells, with `gap` cells between columns: the
// column `wrap` gives up cells first, down to kMinWrapped (or its name, when wider); then the
// widest others, one cell at a time, never below `floors`. What cannot be fitted stays wider.
constexpr std::size_t kMinWrapped = 16;

// `widths` must not be empty, because the gap count is widths.size() - 1; columnsRenderer always
// passes at least one column. Example: widths {10, 40}, gap 2, limit 30 gives total 52 and excess
// 22. The wrap column's floor is 16 (assuming its name is narrower), so it gives 22 cells and ends
// at {10, 18}.
std::vector<std::size_t> fitWidths(std::vector<std::size_t> widths, const std::vector<std::size_t>& floors,
                                   std::size_t wrap, std::size_t limit, std::size_t gap) {
  std::size_t total = gap * (widths.size() - 1);
  for (std::size_t w : widths) total += w;
  if (total <= limit) return widths;
  std::size_t excess = total - limit;
  // The min keeps the floor at or below the current width, so the subtraction below cannot
  // underflow for a column already narrower than 16.
  const std::size_t wrapFloor = std::min(widths[wrap], std::max(floors[wrap], kMinWrapped));
  const std::size_t give = std::min(excess, widths[wrap] - wrapFloor);
  widths[wrap] -= give;
  excess -= give;
  // One cell at a time from the widest column still above its floor. On ties the lower index wins,
  // since the comparison is strict. When every column is at its floor the loop stops and the table
  // stays wider than `limit`.
  while (excess > 0) {
    std::size_t widest = widths.size();
    for (std::size_t i = 0; i < widths.size(); ++i) {
      if (i == wrap || widths[i] <= floors[i]) continue;
      if (widest == widths.size() || widths[i] > widths[widest]) widest = i;
    }
    if (widest == widths.size()) break;
    --widths[widest];
    --excess;
  }
  return widths;
}

class columnsRenderer final : public Renderer {
 public:
  columnsRenderer(util::Writer& w, TableOptions opts) : w_(w), opts_(std::move(opts)) {}

  errs::Result<void> Render(const Value& v) override {
    const Tree& t = v.json();
    // Anything but a non-empty array whose first element is an object falls back to the key/value
    // table.
    if (!v.convertible() || !t.is_array() || t.empty() || !t[0].is_object()) {
      return NewTableRenderer(w_, opts_)->Render(v);
    }
    std::vector<std::string> columns;
    // opts_.columns only filters: the order is that of the first element's members, and names it
    // lacks are ignored.
    for (const auto& [k, unused] : t[0].items()) {
      if (opts_.columns.empty() || std::ranges::find(opts_.columns, k) != opts_.columns.end()) {
        columns.push_back(k);
      }
    }
    // A filter that matches no member also falls back, which also keeps fitWidths from seeing zero
    // columns.
    if (columns.empty()) return NewTableRenderer(w_, opts_)->Render(v);
    std::vector<std::vector<std::string>> cells;
    cells.reserve(t.size());
    std::vector<std::size_t> widths;
    widths.reserve(columns.size());
    for (const auto& c : columns) widths.push_back(util::CellWidth(c));
    // The header widths become the floors, so fitting never cuts a column below its name.
    const std::vector<std::size_t> floors = widths;
    for (const Tree& row : t) {
      std::vector<std::string> line;
      for (std::size_t i = 0; i < columns.size(); ++i) {
        std::string text;
        // A missing member, a null or a row that is not an object leaves the cell empty.
        if (row.is_object() && row.contains(columns[i]) && !row[columns[i]].is_null()) {
          std::string raw = detail::scalarText(row[columns[i]]);
          // Line feeds become blanks before escaping, so they are not shown as escapes; other
          // controls are still escaped.
          std::ranges::replace(raw, '\n', ' ');
          text = util::EscapeControls(raw);
        }
        widths[i] = std::max(widths[i], util::CellWidth(text));
        line.push_back(std::move(text));
      }
      cells.push_back(std::move(line));
    }
    // The last column is wrapped when opts_.wrap names no shown column.
    std::size_t wrap = columns.size() - 1;
    if (auto it = std::ranges::find(columns, opts_.wrap); it != columns.end()) {
      wrap = static_cast<std::size_t>(it - columns.begin());
    }
    // Without a width the columns keep their natural widths.
    if (opts_.width) widths = fitWidths(widths, floors, wrap, *opts_.width, kGap);

    // The min stops the blank count from underflowing when a text is already wider than its
    // column.
    auto pad = [](const std::string& s, std::size_t width) {
      return s + std::string(width - std::min(width, util::CellWidth(s)), ' ');
    };
    const tui::Style head = keyStyle(opts_.color);
    std::string out;
    for (std::size_t i = 0; i < columns.size(); ++i) {
      std::string cell = pad(columns[i], widths[i]);
      // The last header is not padded, so the line has no trailing blanks.
      if (i + 1 == columns.size()) cell = columns[i];
      out += (i ? std::string(kGap, ' ') : "") + head.Render(cell, opts_.renderer);
    }
    out += "\n";
    // Reused for every row: each slot is overwritten before it is read.
    std::vector<std::vector<std::string>> parts(columns.size());
    for (const auto& line : cells) {
      // Each cell as the lines it takes: the wrapped column's words over as many lines as they
      // need, any other cell on one line, cut short when it is wider than its column.
      std::size_t height = 1;
      for (std::size_t i = 0; i < line.size(); ++i) {
        if (i == wrap) {
          parts[i] = tui::WrapWords(line[i], widths[i]);
        } else {
          // The other cells are shortened to the column width with tui::ShortenMiddle.
          parts[i] = {util::CellWidth(line[i]) > widths[i] ? tui::ShortenMiddle(line[i], widths[i])
                                                           : line[i]};
        }
        height = std::max(height, parts[i].size());
      }
      for (std::size_t l = 0; l < height; ++l) {
        std::string text;
        for (std::size_t i = 0; i < line.size(); ++i) {
          // A cell with fewer lines than the row's height gets blanks, padded so the later columns
          // stay aligned.
          const std::string& part = l < parts[i].size() ? parts[i][l] : std::string();
          text += (i ? std::string(kGap, ' ') : "") + (i + 1 == line.size() ? part : pad(part, widths[i]));
        }
        // Trailing blanks are trimmed, for example when the last column is empty on a continuation
        // line.
        out += std::string(util::TrimRight(text, " ")) + "\n";
      }
    }
    // The whole table goes out in one write.
    return w_.Write(out);
  }

 private:
  // The same gap is passed to fitWidths, so the blanks count against the terminal width.
  static constexpr std::size_t kGap = 2;  // blanks between columns
  util::Writer& w_;
  TableOptions opts_;
};

}  // namespace

// Each fallback in Render builds a fresh table renderer with a copy of these options.
std::unique_ptr<Renderer> NewColumnsRenderer(util::Writer& w, TableOptions opts) {
  return std::make_unique<columnsRenderer>(w, std::move(opts));
}

std::unique_ptr<Renderer> NewTableRenderer(util::Writer& w, TableOptions opts) {
  return std::make_unique<tableRenderer>(w, std::move(opts));
}

}  // namespace tamrix::output
