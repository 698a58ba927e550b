/*
 * Turns a Value into the text of one output format and writes it through a util::Writer. Resolve
 * settles "auto" or an empty format, and New maps the resulting name to a renderer: JSON, YAML and
 * plain are defined here, CSV and table come from their own constructors, and any other name gets
 * plain. The JSON and YAML renderers refuse a value that cannot be converted. Plain prints such a
 * value's text instead, and otherwise walks the tree as an indented outline with members sorted by
 * key. Text that may come from the gateway has its controls escaped, and ErrorText does the same
 * for error messages.
 */
#include "output/output.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "output/tree.hpp"
#include "util/fs.hpp"
#include "util/strings.hpp"

namespace tamrix::output {
namespace detail {

// The pointers point into `object`, so they stay valid only while it lives unchanged.
std::vector<std::pair<std::string, const Tree*>> sortedMembers(const Tree& object) {
  std::vector<std::pair<std::string, const Tree*>> members;
  members.reserve(object.size());
  for (auto it = object.begin(); it != object.end(); ++it) members.emplace_back(it.key(), &it.value());
  // std::string compares bytes as unsigned char: ascending byte order.
  std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return members;
}

std::string scalarText(const Tree& scalar) {
  // A string is passed through ValidUTF8; numbers and null fall to dump, so a null would read
  // "null" (the outline catches nulls before this).
  if (scalar.is_string()) return util::ValidUTF8(scalar.get_ref<const std::string&>());
  if (scalar.is_boolean()) return scalar.get<bool>() ? "true" : "false";
  return scalar.dump();
}

}  // namespace detail

namespace {

using detail::Tree;

std::string indent(int depth) {
  return std::string(static_cast<std::size_t>(depth) * 2, ' ');
}

class jsonRenderer final : public Renderer {
 public:
  explicit jsonRenderer(util::Writer& w) : w_(w) {}

  errs::Result<void> Render(const Value& v) override {
    if (!v.convertible()) return errs::fail(v.conversionError());
    std::string out;
    // The trailing newline is added before escaping, so it passes through EscapeJSONControls with
    // the rest.
    try {
      // Invalid UTF-8 in user text becomes U+FFFD instead of an exception; "<", ">" and "&" are
      // never escaped by this encoder.
      out = v.json().dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    } catch (const nlohmann::json::exception& e) {
      return errs::fail(errs::Errorf("json: {}", e.what()));
    }
    out += '\n';
    return w_.Write(util::EscapeJSONControls(out));
  }

 private:
  util::Writer& w_;
};

// ---- YAML ----

// A string as a YAML scalar: plain when it cannot be read as anything else, otherwise
// double-quoted with JSON's escapes (a subset of YAML's), control characters included.
std::string yamlScalar(const std::string& s) {
  static constexpr std::string_view kReserved[] = {"true", "false", "yes", "no", "on",
                                                   "off",  "null",  "y",   "n",  "~"};
  // A scalar stays plain only if all of these hold: it is non-empty, has no blank at either end,
  // does not end in ":", and uses only these characters. For example, "foo bar" stays plain; "a:
  // b", "-x", "12", ".5" and "Yes" (which lowercases to a reserved word) are all quoted.
  bool plain = !s.empty() && s.front() != ' ' && s.back() != ' ' && s.back() != ':';
  for (unsigned char c : s) {
    if (!(std::isalnum(c) || c == ' ' || c == '_' || c == '-' || c == '.' || c == '/' || c == '@' ||
          c == '+' || c == ':' || c == '(' || c == ')' || c == ',')) {
      plain = false;
    }
  }
  if (plain && (s.find(": ") != std::string::npos || s.front() == '-' || s.front() == ':')) plain = false;
  if (plain && (std::isdigit(static_cast<unsigned char>(s.front())) || s.front() == '.' || s.front() == '+'))
    plain = false;
  if (plain) {
    const std::string lower = util::ToLower(s);
    for (std::string_view r : kReserved) {
      if (lower == r) plain = false;
    }
  }
  if (plain) return s;
  // The quoted form is JSON's string encoding, with invalid UTF-8 replaced instead of thrown.
  return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Appends `j` as YAML block content at `depth` (two blanks a level). Members keep their order.
void yamlWalk(std::string& out, const nlohmann::ordered_json& j, int depth) {
  const std::string ind(static_cast<std::size_t>(depth) * 2, ' ');
  auto scalar = [](const nlohmann::ordered_json& v) {
    if (v.is_string()) return yamlScalar(v.get_ref<const std::string&>());
    if (v.is_null()) return std::string("null");
    return v.dump();
  };
  auto nested = [](const nlohmann::ordered_json& v) { return (v.is_object() || v.is_array()) && !v.empty(); };
  auto emptyForm = [](const nlohmann::ordered_json& v) { return std::string(v.is_object() ? "{}" : "[]"); };
  if (j.is_object()) {
    for (const auto& [key, value] : j.items()) {
      out += ind + yamlScalar(key) + ":";
      if (nested(value)) {
        out += "\n";
        yamlWalk(out, value, depth + 1);
      } else {
        // An empty object or list has no block form, so it is written inline as {} or [].
        out += " " + ((value.is_object() || value.is_array()) ? emptyForm(value) : scalar(value)) + "\n";
      }
    }
  } else if (j.is_array()) {
    for (const auto& value : j) {
      if (nested(value)) {
        // The first member goes on the dash's line, the rest under it.
        std::string inner;
        yamlWalk(inner, value, depth + 1);
        // The nested call indents every line by ind.size()+2 blanks. Cutting that much from the
        // front puts the first member on the dash's line, for example at depth 0 "  a: 1\n  b:
        // 2\n" becomes "- a: 1\n  b: 2\n".
        out += ind + "- " + inner.substr(ind.size() + 2);
      } else {
        out +=
            ind + "- " + ((value.is_object() || value.is_array()) ? emptyForm(value) : scalar(value)) + "\n";
      }
    }
  } else {
    out += ind + scalar(j) + "\n";
  }
}

class yamlRenderer final : public Renderer {
 public:
  explicit yamlRenderer(util::Writer& w) : w_(w) {}

  errs::Result<void> Render(const Value& v) override {
    if (!v.convertible()) return errs::fail(v.conversionError());
    const auto& j = v.json();
    std::string out;
    // yamlWalk would append nothing for an empty top-level container, so it is written inline
    // here.
    if ((j.is_object() || j.is_array()) && j.empty()) {
      out = j.is_object() ? "{}\n" : "[]\n";
    } else {
      yamlWalk(out, j, 0);
    }
    return w_.Write(util::EscapeJSONControls(out));
  }

 private:
  util::Writer& w_;
};

// Appends the outline of `t` at `depth` to `out`.
void walk(std::string& out, const Tree& t, int depth) {
  const std::string ind = indent(depth);
  if (t.is_null()) {
    out += fmt::format("{}(none)\n", ind);
  } else if (t.is_object()) {
    auto members = detail::sortedMembers(t);
    std::size_t width = 0;
    // The width is the longest key's rune count plus one for the colon. For keys "id" and "name"
    // it is 5, so "id:" is padded to 5 and values line up after two more blanks.
    for (const auto& m : members) width = std::max(width, util::RuneCount(m.first) + 1);
    for (const auto& [key, value] : members) {
      // Keys and values may come from the gateway: never raw control characters on a terminal.
      std::string k = util::EscapeControls(key);
      if (value->is_structured()) {
        out += fmt::format("{}{}:\n", ind, k);
        walk(out, *value, depth + 1);
      } else {
        // A null under a key shows like the table does: "(none)" in the value column.
        std::string text = value->is_null() ? "(none)" : util::EscapeControls(detail::scalarText(*value));
        std::string label = k + ":";
        // The width is measured on raw keys but the label holds the escaped key. If escaping made
        // the label longer, min stops the subtraction from wrapping and no padding is added.
        label.append(width - std::min(width, util::RuneCount(label)), ' ');
        out += fmt::format("{}{}  {}\n", ind, label, text);
      }
    }
  } else if (t.is_array()) {
    for (std::size_t i = 0; i < t.size(); ++i) {
      // Each element gets an index header "- [i]", with its content one level deeper.
      out += fmt::format("{}- [{}]\n", ind, i);
      walk(out, t[i], depth + 1);
    }
  } else {
    out += fmt::format("{}{}\n", ind, util::EscapeControls(detail::scalarText(t)));
  }
}

// Appends the plain-text form of `v` at `depth` to `out`.
void writePlain(std::string& out, const Value& v, int depth) {
  if (!v.convertible()) {
    // A value with no JSON form is shown by its own text at this depth.
    out += fmt::format("{}{}\n", indent(depth), v.text());
    return;
  }
  walk(out, v.json(), depth);
}

class plainRenderer final : public Renderer {
 public:
  explicit plainRenderer(util::Writer& w) : w_(w) {}

  errs::Result<void> Render(const Value& v) override {
    std::string out;
    writePlain(out, v, 0);
    if (out.empty()) return {};
    return w_.Write(out);
  }

 private:
  util::Writer& w_;
};

}  // namespace

Value Value::Of(nlohmann::ordered_json j) {
  Value v;
  v.json_ = std::move(j);
  return v;
}

Value Value::Unconvertible(errs::error err, std::string text) {
  Value v;
  // An empty error is replaced by a generic one, so conversionError always has something to
  // report.
  v.err_ = err ? std::move(err) : errs::error::plain("value cannot be converted to JSON");
  v.text_ = std::move(text);
  return v;
}

std::string Resolve(std::string_view format, bool outIsTerminal) {
  // Only "auto" or an empty format is resolved: to table on a terminal, to json otherwise.
  if (format.empty() || format == "auto") return outIsTerminal ? "table" : "json";
  return std::string(format);
}

std::unique_ptr<Renderer> New(std::string_view format, util::Writer& w, bool color) {
  if (format == "json") return std::make_unique<jsonRenderer>(w);
  if (format == "yaml") return std::make_unique<yamlRenderer>(w);
  if (format == "csv") return NewCsvRenderer(w);
  if (format == "table") return NewTableRenderer(w, TableOptions{.color = color});
  return std::make_unique<plainRenderer>(w);
}

std::string ErrorText(const errs::error& err) {
  const errs::Error* rec = err.record();
  // Without a structured record, only the escaped text is shown. With one, it shows the heading
  // and then each item after kItemPrefix, every part escaped.
  if (rec == nullptr) return util::EscapeControls(err.text());
  std::string out = util::EscapeControls(rec->heading());
  for (const auto& item : rec->Items) {
    out += errs::kItemPrefix;
    out += util::EscapeControls(item);
  }
  return out;
}

}  // namespace tamrix::output
