#include "config/settings.hpp"

#include <unistd.h>

#include <algorithm>
#include <set>
#include <span>

#include "util/fs.hpp"
#include "util/strings.hpp"

namespace tamrix::config {

namespace {

std::vector<std::string> splitKey(std::string_view key) {
  return util::Split(util::ToLower(key), '.');
}

void setPath(Value::Map& root, const std::vector<std::string>& path, Value v) {
  Value::Map* cur = &root;
  for (std::size_t i = 0; i + 1 < path.size(); ++i) {
    Value& next = (*cur)[path[i]];
    if (!next.map()) next = Value(Value::Map{});
    cur = next.map();
  }
  (*cur)[path.back()] = std::move(v);
}

const Value* findPath(const Value::Map& root, const std::vector<std::string>& path) {
  const Value::Map* cur = &root;
  const Value* found = nullptr;
  for (const auto& part : path) {
    if (!cur) return nullptr;
    auto it = cur->find(part);
    if (it == cur->end()) return nullptr;
    found = &it->second;
    cur = found->map();
  }
  return found;
}

// Whether one path is the other or lies under it: only then can a value set at one change what
// the other finds.
bool onOnePath(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  const std::size_t n = std::min(a.size(), b.size());
  return std::equal(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(n), b.begin());
}

// The entries of `m` along `path`: at each level only the entry the path goes through, and
// whatever it reaches at its end in whole. Every layer changes entries by key, level by level, so
// merging the layers' entries along a path gives what merging all of them gives there.
Value::Map alongPath(const Value::Map& m, std::span<const std::string> path) {
  Value::Map out;
  auto it = m.find(path.front());
  if (it == m.end()) return out;
  if (const auto* sub = it->second.map(); sub && path.size() > 1) {
    out.emplace(it->first, Value(alongPath(*sub, path.subspan(1))));
  } else {
    out.emplace(it->first, it->second);
  }
  return out;
}

// Lays `src` over `dst`: mappings merge key by key, anything else replaces.
void mergeInto(Value::Map& dst, const Value::Map& src) {
  for (const auto& [key, value] : src) {
    auto it = dst.find(key);
    if (it != dst.end() && it->second.map() && value.map()) {
      mergeInto(*it->second.map(), *value.map());
    } else {
      dst.insert_or_assign(key, value);
    }
  }
}

void collectLeaves(const Value::Map& m, const std::string& prefix, std::set<std::string>& out) {
  for (const auto& [key, value] : m) {
    std::string path = prefix.empty() ? key : prefix + "." + key;
    if (const auto* sub = value.map()) {
      collectLeaves(*sub, path, out);
    } else {
      out.insert(path);
    }
  }
}

// Removes mappings that hold no value, at every level.
void prune(Value::Map& m) {
  for (auto it = m.begin(); it != m.end();) {
    if (auto* sub = it->second.map()) {
      prune(*sub);
      if (sub->empty()) {
        it = m.erase(it);
        continue;
      }
    }
    ++it;
  }
}

std::optional<std::string> lookupEnv(const std::string& name) {
  std::string v = util::Getenv(name.c_str());
  if (v.empty()) return std::nullopt;
  return v;
}

// Whether any variable name begins with `prefix`; a variable that does not cannot be the
// automatic variable of a key.
bool anyVariableStartsWith(std::string_view prefix) {
  for (char** e = environ; *e; ++e) {
    const char* entry = *e;
    std::size_t i = 0;
    while (i < prefix.size() && entry[i] == prefix[i]) ++i;  // stops at the entry's end too
    if (i == prefix.size()) return true;
  }
  return false;
}

}  // namespace

SettingsReader::SettingsReader(std::string envPrefix) : prefix_(std::move(envPrefix)) {}

void SettingsReader::SetDefault(std::string_view key, Value v) {
  setPath(defaults_, splitKey(key), std::move(v));
}

void SettingsReader::BindEnv(std::string_view key, std::string envVar) {
  bindings_[util::ToLower(key)] = std::move(envVar);
}

void SettingsReader::SetConfig(Value::Map file) {
  file_ = std::move(file);
}

void SettingsReader::Set(std::string_view key, Value v) {
  setPath(overrides_, splitKey(key), std::move(v));
}

std::string SettingsReader::EnvVarFor(std::string_view key) const {
  std::string name = util::ToUpper(key);
  for (char& c : name)
    if (c == '.') c = '_';
  return prefix_.empty() ? name : prefix_ + "_" + name;
}

std::vector<std::string> SettingsReader::AllKeys() const {
  std::set<std::string> keys;
  collectLeaves(defaults_, "", keys);
  collectLeaves(file_, "", keys);
  collectLeaves(overrides_, "", keys);
  for (const auto& [key, var] : bindings_) keys.insert(key);
  return {keys.begin(), keys.end()};
}

Value::Map SettingsReader::merged(const std::vector<std::string>* path) const {
  Value::Map m = path ? alongPath(defaults_, *path) : defaults_;
  if (path) {
    mergeInto(m, alongPath(file_, *path));
  } else {
    mergeInto(m, file_);
  }
  auto fromEnv = [&](std::string_view key, const std::string& var) {
    auto v = lookupEnv(var);
    if (!v) return;
    std::vector<std::string> keyPath = splitKey(key);
    if (!path || onOnePath(keyPath, *path)) setPath(m, keyPath, Value(std::move(*v)));
  };
  for (const auto& [key, var] : bindings_) fromEnv(key, var);
  // Listing the known keys and asking for each one's variable is the costly part; without a
  // variable of the prefix there is nothing to find.
  if (prefix_.empty() || anyVariableStartsWith(prefix_ + "_")) {
    for (const auto& key : AllKeys()) fromEnv(key, EnvVarFor(key));
  }
  if (path) {
    mergeInto(m, alongPath(overrides_, *path));
  } else {
    mergeInto(m, overrides_);
  }
  return m;
}

std::optional<Value> SettingsReader::Get(std::string_view key) const {
  const std::vector<std::string> path = splitKey(key);
  Value::Map m = merged(&path);
  if (const Value* v = findPath(m, path)) return *v;
  return std::nullopt;
}

Value::Map SettingsReader::AllSettings() const {
  Value::Map m = merged(nullptr);
  prune(m);
  return m;
}

}  // namespace tamrix::config
