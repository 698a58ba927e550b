// Setting values as the layered settings reader holds them: a text, an integer, a boolean, a
// mapping with lower-cased keys, or a list.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "errs/errs.hpp"

namespace tamrix::config {

class Value {
 public:
  using Map = std::map<std::string, Value>;
  using List = std::vector<Value>;
  using Data = std::variant<std::string, int64_t, bool, Map, List>;

  Value() = default;
  Value(std::string s) : data_(std::move(s)) {}     // NOLINT(google-explicit-constructor)
  Value(const char* s) : data_(std::string(s)) {}   // NOLINT(google-explicit-constructor)
  Value(int64_t i) : data_(i) {}                    // NOLINT(google-explicit-constructor)
  Value(int i) : data_(static_cast<int64_t>(i)) {}  // NOLINT(google-explicit-constructor)
  Value(bool b) : data_(b) {}                       // NOLINT(google-explicit-constructor)
  Value(Map m) : data_(std::move(m)) {}             // NOLINT(google-explicit-constructor)
  Value(List l) : data_(std::move(l)) {}            // NOLINT(google-explicit-constructor)

  // The alternative held, or nullptr.
  const std::string* text() const { return std::get_if<std::string>(&data_); }
  const int64_t* integer() const { return std::get_if<int64_t>(&data_); }
  const bool* boolean() const { return std::get_if<bool>(&data_); }
  const Map* map() const { return std::get_if<Map>(&data_); }
  Map* map() { return std::get_if<Map>(&data_); }
  const List* list() const { return std::get_if<List>(&data_); }
  const Data& data() const { return data_; }

  friend bool operator==(const Value&, const Value&) = default;

 private:
  Data data_;
};

// The default text form used by `config get`: a text unchanged, an integer in decimal, a boolean
// as true/false, a mapping as "map[k:v k2:map[...]]" in key order, a list as "[a b]".
std::string FormatValue(const Value& v);

// A parsed YAML node as a Value, with mapping keys lower-cased (a later key wins over an earlier
// one that differs only in letter case). Untagged plain scalars become integers and booleans
// where the YAML core schema says so; everything else scalar is text. Null yields nullopt, and
// null entries of mappings and lists are left out. Non-scalar mapping keys are refused.
errs::Result<std::optional<Value>> FromYAML(const YAML::Node& node);

// The 1-based line of every mapping key of a parsed document, by its lower-cased dotted path, as
// FromYAML keeps the keys (a later key wins over one that differs only in letter case; keys with
// null values are left out). Lists are leaves: keys inside them are not listed.
std::map<std::string, int> KeyLines(const YAML::Node& root);

// The mapping as block YAML: keys in order, four blanks of indentation per level, texts that
// would read as numbers or booleans in double quotes, empty mappings and lists in flow style.
std::string EmitYAML(const Value::Map& m);

// The value on one line of YAML: a scalar as EmitYAML writes it, a list or mapping in flow style
// ("[a, b]", "{k: v}").
std::string FlowYAML(const Value& v);

// One "key: value" line (value empty for a nested block) at `level` levels of indentation.
void AppendYAMLLine(std::string& out, int level, std::string_view key, std::string_view value);

}  // namespace tamrix::config
