/*
 * Converts parsed yaml-cpp nodes into Values and Values back into YAML text. fromYAML recurses
 * through mappings and lists and hands each scalar to scalarValue, which turns only untagged or
 * int/bool-tagged plain scalars into integers and booleans; FromYAML wraps it so that yaml-cpp
 * exceptions become errors. KeyLines walks the same tree, dropping earlier same-named keys and
 * null values just as fromYAML does, so its paths match the converted mapping. EmitYAML and
 * FlowYAML write the reverse direction, and both rely on scalarText for each scalar and each empty
 * mapping or list.
 */
#include "config/value.hpp"

#include <charconv>
#include <exception>

#include <fmt/format.h>

#include "config/yaml_util.hpp"
#include "util/strings.hpp"

namespace tamrix::config {

namespace {

// Blanks per nesting level, shared by AppendYAMLLine, the explicit-key line and list items.
constexpr int kIndent = 4;

Value scalarValue(const YAML::Node& node) {
  const std::string& s = node.Scalar();
  const std::string& tag = node.Tag();
  // "?" marks an untagged plain scalar; quoted and block scalars carry "!".
  bool resolve = tag == "?" || tag == "tag:yaml.org,2002:int" || tag == "tag:yaml.org,2002:bool";
  if (!resolve) return Value(s);
  // Bool means true exactly when the text starts with t or T, so "True" gives true and "false"
  // gives false.
  switch (ClassifyPlainScalar(s)) {
    case PlainKind::Bool:
      return Value(s[0] == 't' || s[0] == 'T');
    case PlainKind::Int: {
      std::string_view digits = s;
      int base = 10;
      // from_chars takes neither a base prefix nor "+": "0x1F" is read as 1F in base 16 (31),
      // "0o17" as 17 in base 8 (15) and "+42" as 42.
      if (digits.starts_with("0x") || digits.starts_with("0o")) {
        base = digits[1] == 'x' ? 16 : 8;
        digits.remove_prefix(2);
      } else if (digits.starts_with("+")) {
        digits.remove_prefix(1);
      }
      int64_t v = 0;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, base);
      // The whole text must be consumed without a range error; "9223372036854775808" overflows
      // int64_t and stays text.
      if (ec == std::errc() && end == digits.data() + digits.size()) return Value(v);
      return Value(s);  // out of range: keep the text
    }
    default:
      return Value(s);
  }
}

// A null or undefined node gives an empty optional, which callers drop: a null list item is
// skipped, and a null mapping value erases an earlier entry under the same lower-cased key, so
// "Foo: 1" followed by "foo: ~" leaves nothing.
errs::Result<std::optional<Value>> fromYAML(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Scalar:
      return std::optional<Value>(scalarValue(node));
    case YAML::NodeType::Sequence: {
      Value::List list;
      for (const auto& item : node) {
        TRY_ASSIGN(auto v, fromYAML(item));
        if (v) list.push_back(std::move(*v));
      }
      return std::optional<Value>(Value(std::move(list)));
    }
    case YAML::NodeType::Map: {
      Value::Map map;
      for (const auto& kv : node) {
        if (!kv.first.IsScalar()) {
          return errs::fail(
              errs::Errorf("line {}: mapping keys must be plain texts", kv.first.Mark().line + 1));
        }
        TRY_ASSIGN(auto v, fromYAML(kv.second));
        std::string key = util::ToLower(kv.first.Scalar());
        if (v) {
          map.insert_or_assign(std::move(key), std::move(*v));
        } else {
          map.erase(key);
        }
      }
      return std::optional<Value>(Value(std::move(map)));
    }
    default:
      return std::optional<Value>();
  }
}

// A non-empty mapping or list gives "", so the line ends at "key:" and emitNode writes the block
// on the lines after it.
std::string scalarText(const Value& v) {
  if (const auto* s = v.text()) return YAMLScalar(*s);
  if (const auto* i = v.integer()) return std::to_string(*i);
  if (const auto* b = v.boolean()) return *b ? "true" : "false";
  if (const auto* m = v.map(); m && m->empty()) return "{}";
  if (const auto* l = v.list(); l && l->empty()) return "[]";
  return {};
}

bool isBlock(const Value& v) {
  const auto* m = v.map();
  const auto* l = v.list();
  return (m && !m->empty()) || (l && !l->empty());
}

void emitNode(std::string& out, int level, const Value& v);

// YAML allows implicit keys ("key: value") of at most 1024 characters; a longer key is written as
// an explicit one ("? key" then ": value") so the text always reads back.
constexpr std::size_t kMaxImplicitKey = 1024;

void emitMap(std::string& out, int level, const Value::Map& m) {
  for (const auto& [key, value] : m) {
    const std::string k = YAMLScalar(key);
    // The length is measured after YAMLScalar's quoting, since the quoted form is what is written.
    if (k.size() < kMaxImplicitKey) {
      AppendYAMLLine(out, level, k, scalarText(value));
    } else {
      out.append(static_cast<std::size_t>(level) * std::size_t{kIndent}, ' ');
      out += "? " + k + "\n";
      // With an empty key, AppendYAMLLine writes just ": value" at the same indentation.
      AppendYAMLLine(out, level, "", scalarText(value));
    }
    if (isBlock(value)) emitNode(out, level + 1, value);
  }
}

void emitList(std::string& out, int level, const Value::List& l) {
  std::string pad(static_cast<std::size_t>(level) * std::size_t{kIndent}, ' ');
  for (const auto& item : l) {
    // A nested block goes on the lines after a bare "-", one level deeper.
    out += pad + (isBlock(item) ? "-" : "- " + scalarText(item)) + "\n";
    if (isBlock(item)) emitNode(out, level + 1, item);
  }
}

// A scalar writes nothing here; its caller has already put it on the key or item line.
void emitNode(std::string& out, int level, const Value& v) {
  if (const auto* m = v.map()) emitMap(out, level, *m);
  if (const auto* l = v.list()) emitList(out, level, *l);
}

}  // namespace

std::string FormatValue(const Value& v) {
  if (const auto* s = v.text()) return *s;
  if (const auto* i = v.integer()) return std::to_string(*i);
  if (const auto* b = v.boolean()) return *b ? "true" : "false";
  std::string out;
  if (const auto* m = v.map()) {
    out = "map[";
    bool first = true;
    for (const auto& [key, value] : *m) {
      if (!first) out += ' ';
      first = false;
      out += key + ":" + FormatValue(value);
    }
  } else if (const auto* l = v.list()) {
    out = "[";
    for (std::size_t k = 0; k < l->size(); ++k) {
      if (k > 0) out += ' ';
      out += FormatValue((*l)[k]);
    }
  }
  // Maps and lists both close with this "]"; {a: 1, b: [x, y]} gives "map[a:1 b:[x y]]".
  return out + "]";
}

errs::Result<std::optional<Value>> FromYAML(const YAML::Node& node) {
  try {
    return fromYAML(node);
  } catch (const std::exception& e) {
    return errs::fail(errs::error::plain(e.what()));
  }
}

std::string FlowYAML(const Value& v) {
  if (const auto* m = v.map()) {
    std::string out = "{";
    for (const auto& [key, value] : *m) {
      // The output holds only the opening bracket until the first entry is added, so a length
      // above 1 means a separator is needed.
      if (out.size() > 1) out += ", ";
      out += YAMLScalar(key) + ": " + FlowYAML(value);
    }
    return out + "}";
  }
  if (const auto* l = v.list()) {
    std::string out = "[";
    for (const auto& item : *l) {
      if (out.size() > 1) out += ", ";
      out += FlowYAML(item);
    }
    return out + "]";
  }
  return scalarText(v);
}

std::map<std::string, int> KeyLines(const YAML::Node& root) {
  std::map<std::string, int> lines;
  auto walk = [&lines](auto& self, const YAML::Node& node, const std::string& prefix) -> void {
    if (!node.IsMap()) return;
    for (const auto& kv : node) {
      if (!kv.first.IsScalar()) continue;
      std::string path = prefix.empty() ? std::string() : prefix + ".";
      path += util::ToLower(kv.first.Scalar());
      // What an earlier key of the same name left is replaced, as FromYAML replaces its value.
      lines.erase(path);
      lines.erase(lines.lower_bound(path + "."), lines.lower_bound(path + "/"));
      // The entry is erased before null values are skipped, as fromYAML erases the value.
      if (kv.second.IsNull() || !kv.second.IsDefined()) continue;
      lines[path] = static_cast<int>(kv.first.Mark().line) + 1;
      self(self, kv.second, path);
    }
  };
  try {
    walk(walk, root, "");
  } catch (const std::exception&) {
    // Only a malformed node throws here, and FromYAML reports that one.
  }
  return lines;
}

std::string EmitYAML(const Value::Map& m) {
  // An empty document would read back as null, so the empty mapping is written in flow style.
  if (m.empty()) return "{}\n";
  std::string out;
  emitMap(out, 0, m);
  return out;
}

void AppendYAMLLine(std::string& out, int level, std::string_view key, std::string_view value) {
  out.append(static_cast<std::size_t>(level) * std::size_t{kIndent}, ' ');
  out += key;
  out += ':';
  if (!value.empty()) {
    out += ' ';
    out += value;
  }
  out += '\n';
}

}  // namespace tamrix::config
