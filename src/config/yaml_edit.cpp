#include "config/yaml_edit.hpp"

#include <cstddef>
#include <exception>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "config/value.hpp"
#include "config/yaml_scan.hpp"
#include "config/yaml_util.hpp"
#include "util/strings.hpp"

namespace tamrix::config {

namespace {

using yamlscan::BlockEnd;
using yamlscan::FlowEnd;
using yamlscan::IsBlank;
using yamlscan::LineEnd;
using yamlscan::ScalarEnd;
using yamlscan::SkipBlanks;

// Indentation of a new block level when the file has none to copy.
constexpr std::size_t kDefaultStep = 4;

// Where the value of a mapping entry is, with the mapping it is in. yaml-cpp's node assignment may
// throw; the editor's callers turn its exceptions into errors.
struct Entry {  // NOLINT(bugprone-exception-escape)
  YAML::Node key;
  YAML::Node value;
  bool flow = false;  // the mapping holding it is a flow mapping
};

// The last entry of `map` whose key reads as `part` in any letter case.
std::optional<Entry> findEntry(const YAML::Node& map, std::string_view part) {
  std::optional<Entry> found;
  for (const auto& kv : map) {
    if (kv.first.IsScalar() && util::EqualFold(kv.first.Scalar(), part)) {
      found = Entry{kv.first, kv.second, map.Style() == YAML::EmitterStyle::Flow};
    }
  }
  return found;
}

// The indentation a nested block mapping has under its key somewhere in the document.
std::size_t indentStep(const YAML::Node& node) {
  if (!node.IsMap() || node.Style() == YAML::EmitterStyle::Flow) return 0;
  for (const auto& kv : node) {
    const YAML::Node& v = kv.second;
    if (v.IsMap() && v.Style() != YAML::EmitterStyle::Flow && v.size() > 0 &&
        v.Mark().column > kv.first.Mark().column) {
      return static_cast<std::size_t>(v.Mark().column - kv.first.Mark().column);
    }
    if (std::size_t step = indentStep(v); step > 0) return step;
  }
  return 0;
}

// `parts` below one another as flow YAML: "a: {b: VALUE}".
std::string flowEntries(const std::vector<std::string>& parts, std::size_t from, std::string_view scalar) {
  std::string out = YAMLScalar(parts[from]) + ": ";
  if (from + 1 == parts.size()) return out + std::string(scalar);
  return out + "{" + flowEntries(parts, from + 1, scalar) + "}";
}

// `parts` below one another as block YAML lines, the first at `col`, each further one `step` in.
std::string blockEntries(const std::vector<std::string>& parts, std::size_t from, std::string_view scalar,
                         std::size_t col, std::size_t step) {
  std::string out;
  for (std::size_t i = from; i < parts.size(); ++i) {
    out.append(col + (i - from) * step, ' ');
    out += YAMLScalar(parts[i]) + ":";
    if (i + 1 == parts.size()) out += " " + std::string(scalar);
    out += '\n';
  }
  return out;
}

// A change of the text: `length` bytes at `at` become `with`.
struct Splice {
  std::size_t at = 0;
  std::size_t length = 0;
  std::string with;
};

// Lines inserted after the line that ends at `end` (a newline is added first where the text
// ends without one).
Splice insertLinesAfter(std::string_view t, std::size_t end, std::string lines) {
  if (end < t.size()) return {end + 1, 0, std::move(lines)};
  if (!t.empty() && t.back() != '\n') lines.insert(0, "\n");
  return {t.size(), 0, std::move(lines)};
}

// Adds `parts[from..]` to the mapping `map`.
errs::Result<Splice> addUnder(std::string_view t, const YAML::Node& map,
                              const std::vector<std::string>& parts, std::size_t from,
                              std::string_view scalar, std::size_t step) {
  const auto pos = static_cast<std::size_t>(map.Mark().pos);
  if (map.Style() == YAML::EmitterStyle::Flow) {
    auto close = FlowEnd(t, pos);
    if (!close) return errs::fail(errs::error::plain("unterminated flow mapping"));
    std::size_t inner = *close - 1;  // the closing brace, then back over blanks before it
    while (inner > pos + 1 && (IsBlank(t[inner - 1]) || t[inner - 1] == '\n' || t[inner - 1] == '\r'))
      --inner;
    const bool empty = inner == pos + 1;
    return Splice{inner, 0, (empty ? "" : ", ") + flowEntries(parts, from, scalar)};
  }
  const auto col = static_cast<std::size_t>(map.Mark().column);
  // A new top-level key goes at the end of the file, a nested one after its mapping's last entry.
  const std::size_t end = from == 0 ? t.size() : BlockEnd(t, pos, col == 0 ? 0 : col - 1);
  return insertLinesAfter(t, end, blockEntries(parts, from, scalar, col, step));
}

// The entry `e`, which has no value yet (`key:` or `key: ~`), gets the value when it is the key
// set (`from` at the end of `parts`), else the keys `parts[from..]` under it: in braces in a flow
// mapping, as block lines below the key otherwise.
errs::Result<Splice> fillNull(std::string_view t, const Entry& e, const std::vector<std::string>& parts,
                              std::size_t from, std::string_view scalar, std::size_t step) {
  const auto keyPos = static_cast<std::size_t>(e.key.Mark().pos);
  const auto keyCol = static_cast<std::size_t>(e.key.Mark().column);
  std::size_t colon = SkipBlanks(t, ScalarEnd(t, keyPos, e.flow, keyCol, true));
  if (colon >= t.size() || t[colon] != ':') return errs::fail(errs::error::plain("no colon after the key"));
  const std::size_t valueAt = SkipBlanks(t, colon + 1);
  std::size_t valueEnd = valueAt;
  if (valueAt < t.size() && t[valueAt] != '#' && t[valueAt] != '\n' && t[valueAt] != '\r') {
    valueEnd = ScalarEnd(t, valueAt, e.flow, keyCol);  // an explicit null: ~, null
  }
  if (from == parts.size()) return Splice{colon + 1, valueEnd - (colon + 1), " " + std::string(scalar)};
  if (e.flow) {
    return Splice{colon + 1, valueEnd - (colon + 1), " {" + flowEntries(parts, from, scalar) + "}"};
  }
  // The new block goes under the key, in place of an explicit null.
  std::string lines = blockEntries(parts, from, scalar, keyCol + step, step);
  if (valueEnd == valueAt) return insertLinesAfter(t, LineEnd(t, colon), std::move(lines));
  lines.pop_back();
  return Splice{colon + 1, valueEnd - (colon + 1), "\n" + lines};
}

// The line break the document uses: CR LF when its first line ends so, LF otherwise.
std::string_view lineBreakOf(std::string_view t) {
  const std::size_t nl = t.find('\n');
  return nl != std::string_view::npos && nl > 0 && t[nl - 1] == '\r' ? "\r\n" : "\n";
}

// `lines` (built with LF breaks, and no raw line break inside a scalar) with the breaks `eol`.
std::string withLineBreaks(std::string lines, std::string_view eol) {
  if (eol == "\n") return lines;
  std::string out;
  out.reserve(lines.size() + lines.size() / 8);
  for (char c : lines) {
    if (c == '\n') {
      out += eol;
    } else {
      out += c;
    }
  }
  return out;
}

// Sets `path` to `v` in `m`, making mappings on the way.
void setPath(Value::Map& m, const std::vector<std::string>& path, Value v) {
  Value::Map* at = &m;
  for (std::size_t i = 0; i + 1 < path.size(); ++i) {
    Value& next = (*at)[path[i]];
    if (!next.map()) next = Value(Value::Map{});
    at = next.map();
  }
  (*at)[path.back()] = std::move(v);
}

errs::Result<Value::Map> settingsOf(const YAML::Node& root) {
  TRY_ASSIGN(std::optional<Value> v, FromYAML(root));
  if (!v) return Value::Map{};
  if (const auto* m = v->map()) return *m;
  return errs::fail(errs::error::plain("the top level must be a mapping of keys to values"));
}

// The change of the text that sets `parts` to `scalar` in the document `root`.
errs::Result<Splice> spliceFor(std::string_view t, const YAML::Node& root,
                               const std::vector<std::string>& parts, std::string_view scalar) {
  std::size_t step = indentStep(root);
  if (step == 0) step = kDefaultStep;
  if (root.IsNull()) {
    std::size_t end = t.size();
    while (end > 0 && (t[end - 1] == '\n' || t[end - 1] == '\r')) --end;
    return insertLinesAfter(t, LineEnd(t, end), blockEntries(parts, 0, scalar, 0, step));
  }
  if (!root.IsMap())
    return errs::fail(errs::error::plain("the top level must be a mapping of keys to values"));
  YAML::Node map = root;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    auto e = findEntry(map, parts[i]);
    if (!e) return addUnder(t, map, parts, i, scalar, step);
    const auto keyPos = static_cast<std::size_t>(e->key.Mark().pos);
    const auto keyCol = static_cast<std::size_t>(e->key.Mark().column);
    if (e->value.IsNull()) return fillNull(t, *e, parts, i + 1, scalar, step);
    const auto valuePos = static_cast<std::size_t>(e->value.Mark().pos);
    if (valuePos <= keyPos) return errs::fail(errs::error::plain("its value is an alias of another one"));
    if (i + 1 < parts.size()) {
      if (!e->value.IsMap()) return errs::fail(errs::error::plain("a part of the path is not a mapping"));
      map = e->value;
      continue;
    }
    if (e->value.IsScalar()) {
      return Splice{valuePos, ScalarEnd(t, valuePos, e->flow, keyCol) - valuePos, std::string(scalar)};
    }
    if (e->value.Style() == YAML::EmitterStyle::Flow) {
      auto close = FlowEnd(t, valuePos);
      if (!close) return errs::fail(errs::error::plain("unterminated flow collection"));
      return Splice{valuePos, *close - valuePos, std::string(scalar)};
    }
    return errs::fail(errs::error::plain("it holds a block of values"));
  }
  return errs::fail(errs::error::plain("empty key"));
}

}  // namespace

errs::Result<std::string> EditYAMLValue(std::string_view text, std::string_view key,
                                        std::string_view scalar) {
  const std::vector<std::string> parts = util::Split(key, '.');
  const auto refused = [&](const errs::error& why) {
    return errs::fail(
        errs::Errorf("cannot change {} in place: {}; edit the file by hand", util::Quote(key), why.text()));
  };
  TRY_ASSIGN(YAML::Node root, LoadYAML(text));
  TRY_ASSIGN(Value::Map expected, settingsOf(root));
  TRY_ASSIGN(YAML::Node value, LoadYAML("v: " + std::string(scalar)));
  TRY_ASSIGN(Value::Map written, settingsOf(value));
  setPath(expected, util::Split(util::ToLower(key), '.'), written["v"]);

  std::string out;
  try {
    auto splice = spliceFor(text, root, parts, scalar);
    if (!splice) return refused(splice.error());
    // New lines end as the file's lines do.
    const std::string with = withLineBreaks(std::move(splice->with), lineBreakOf(text));
    out.reserve(text.size() + with.size());
    out.append(text.substr(0, splice->at));
    out += with;
    out.append(text.substr(splice->at + splice->length));
  } catch (const std::exception& e) {
    return refused(errs::error::plain(e.what()));
  }
  auto reread = LoadYAML(out);
  if (!reread) return refused(reread.error());
  auto after = settingsOf(*reread);
  if (!after) return refused(after.error());
  if (*after != expected) return refused(errs::error::plain("the change would also touch other settings"));
  return out;
}

}  // namespace tamrix::config
