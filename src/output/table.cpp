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
  std::string key;
  std::string value;
};

tui::AdaptiveColor colorIf(bool color, const char* light, const char* dark) {
  return color ? tui::AdaptiveColor{light, dark} : tui::AdaptiveColor{};
}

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

class tableRenderer final : public Renderer {
 public:
  tableRenderer(util::Writer& w, TableOptions opts) : w_(w), opts_(opts) {}

  errs::Result<void> Render(const Value& v) override {
    if (!v.convertible()) return w_.Write(v.text() + "\n");
    std::vector<kvPair> rows;
    flatten("", v.json(), rows);
    if (rows.empty()) return w_.Write(dimStyle(opts_.color).Render("(empty)", opts_.renderer) + "\n");

    std::size_t width = 0;
    for (const auto& r : rows) width = std::max(width, util::CellWidth(r.key));
    const tui::Style key = keyStyle(opts_.color);
    const tui::Style value = valueStyle(opts_.color);
    std::string block;
    for (const auto& r : rows) {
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
    if (t.is_null()) {
      rows.push_back({prefix, dimStyle(opts_.color).Render("(none)", opts_.renderer)});
    } else if (t.is_object()) {
      for (const auto& [k, child] : detail::sortedMembers(t)) {
        std::string name = util::EscapeControls(k);
        flatten(prefix.empty() ? name : fmt::format("{}.{}", prefix, name), *child, rows);
      }
    } else if (t.is_array()) {
      for (std::size_t i = 0; i < t.size(); ++i) flatten(fmt::format("{}[{}]", prefix, i), t[i], rows);
    } else {
      rows.push_back({prefix, util::EscapeControls(detail::scalarText(t))});
    }
  }

  util::Writer& w_;
  TableOptions opts_;
};

class columnsRenderer final : public Renderer {
 public:
  columnsRenderer(util::Writer& w, TableOptions opts) : w_(w), opts_(opts) {}

  errs::Result<void> Render(const Value& v) override {
    const Tree& t = v.json();
    if (!v.convertible() || !t.is_array() || t.empty() || !t[0].is_object()) {
      return NewTableRenderer(w_, opts_)->Render(v);
    }
    std::vector<std::string> columns;
    for (const auto& [k, unused] : t[0].items()) columns.push_back(k);
    std::vector<std::vector<std::string>> cells;
    std::vector<std::size_t> widths;
    widths.reserve(columns.size());
    for (const auto& c : columns) widths.push_back(util::CellWidth(c));
    for (const Tree& row : t) {
      std::vector<std::string> line;
      for (std::size_t i = 0; i < columns.size(); ++i) {
        std::string text;
        if (row.is_object() && row.contains(columns[i]) && !row[columns[i]].is_null()) {
          std::string raw = detail::scalarText(row[columns[i]]);
          std::ranges::replace(raw, '\n', ' ');
          text = util::EscapeControls(raw);
        }
        widths[i] = std::max(widths[i], util::CellWidth(text));
        line.push_back(std::move(text));
      }
      cells.push_back(std::move(line));
    }
    auto pad = [](const std::string& s, std::size_t width) {
      return s + std::string(width - std::min(width, util::CellWidth(s)), ' ');
    };
    const tui::Style head = keyStyle(opts_.color);
    std::string out;
    for (std::size_t i = 0; i < columns.size(); ++i) {
      std::string cell = pad(columns[i], widths[i]);
      if (i + 1 == columns.size()) cell = columns[i];
      out += (i ? "  " : "") + head.Render(cell, opts_.renderer);
    }
    out += "\n";
    for (const auto& line : cells) {
      std::string text;
      for (std::size_t i = 0; i < line.size(); ++i) {
        text += (i ? "  " : "") + (i + 1 == line.size() ? line[i] : pad(line[i], widths[i]));
      }
      out += std::string(util::TrimRight(text, " ")) + "\n";
    }
    return w_.Write(out);
  }

 private:
  util::Writer& w_;
  TableOptions opts_;
};

}  // namespace

std::unique_ptr<Renderer> NewColumnsRenderer(util::Writer& w, TableOptions opts) {
  return std::make_unique<columnsRenderer>(w, opts);
}

std::unique_ptr<Renderer> NewTableRenderer(util::Writer& w, TableOptions opts) {
  return std::make_unique<tableRenderer>(w, opts);
}

}  // namespace tamrix::output
