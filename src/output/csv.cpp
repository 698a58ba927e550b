// Comma-separated values: a header row and a line per record, quoted as RFC 4180 quotes.
#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "output/output.hpp"
#include "output/tree.hpp"
#include "util/strings.hpp"

namespace tamrix::output {

void AppendCsvField(std::string& out, std::string_view field, char delimiter) {
  const bool quote = field.find_first_of(std::string{delimiter, '"', '\r', '\n'}) != std::string_view::npos;
  if (!quote) {
    out += field;
    return;
  }
  out += '"';
  for (char c : field) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

void AppendCsvRecord(std::string& out, std::span<const std::string> fields, char delimiter) {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += delimiter;
    AppendCsvField(out, fields[i], delimiter);
  }
  out += '\n';
}

namespace {

using detail::Tree;

// A cell as a program reading the file wants it: the value itself, except that controls that a
// terminal would obey (escape sequences in a gateway's message) are shown escaped. Line breaks
// and tabs are data and stay; quoting keeps them inside their field.
std::string cellText(const Tree& scalar) {
  if (scalar.is_null()) return {};
  std::string text = detail::scalarText(scalar);
  std::string out;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find_first_of("\r\n\t", start), text.size());
    out += util::EscapeControls(std::string_view(text).substr(start, end - start));
    if (end == text.size()) break;
    out += text[end];
    start = end + 1;
  }
  return out;
}

// The record's cells by column name, in the record's own order: members of nested objects as
// "parent.member", elements of lists as "parent[i]".
class Flattened {
 public:
  void add(const std::string& prefix, const Tree& t) {
    if (t.is_object()) {
      for (const auto& [key, value] : t.items())
        add(prefix.empty() ? key : fmt::format("{}.{}", prefix, key), value);
    } else if (t.is_array()) {
      for (std::size_t i = 0; i < t.size(); ++i) add(fmt::format("{}[{}]", prefix, i), t[i]);
    } else {
      cells.emplace_back(prefix.empty() ? std::string("value") : prefix, cellText(t));
    }
  }
  std::vector<std::pair<std::string, std::string>> cells;
};

class csvRenderer final : public Renderer {
 public:
  explicit csvRenderer(util::Writer& w) : w_(w) {}

  errs::Result<void> Render(const Value& v) override {
    if (!v.convertible()) return errs::fail(v.conversionError());
    const Tree& t = v.json();
    // A list is a record per element; anything else is one record.
    std::vector<Flattened> records;
    if (t.is_array()) {
      records.resize(t.size());
      for (std::size_t i = 0; i < t.size(); ++i) records[i].add("", t[i]);
    } else {
      records.resize(1);
      records[0].add("", t);
    }
    // The columns: every name any record has, in the order they are first met.
    std::vector<std::string> columns;
    std::unordered_map<std::string, std::size_t> index;
    for (const Flattened& r : records) {
      for (const auto& [name, unused] : r.cells) {
        if (index.emplace(name, columns.size()).second) columns.push_back(name);
      }
    }
    if (columns.empty()) return {};
    std::string out;
    std::vector<std::string> escapedNames;
    escapedNames.reserve(columns.size());
    for (const std::string& c : columns) escapedNames.push_back(util::EscapeControls(c));
    AppendCsvRecord(out, escapedNames);
    std::vector<std::string> line(columns.size());
    for (Flattened& r : records) {
      std::ranges::fill(line, std::string());
      for (auto& [name, text] : r.cells) line[index[name]] = std::move(text);
      AppendCsvRecord(out, line);
    }
    return w_.Write(out);
  }

 private:
  util::Writer& w_;
};

}  // namespace

std::unique_ptr<Renderer> NewCsvRenderer(util::Writer& w) {
  return std::make_unique<csvRenderer>(w);
}

}  // namespace tamrix::output
