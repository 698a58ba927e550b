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

std::string joinKey(const std::string& prefix, const std::string& key) {
  if (prefix.empty()) return key;
  std::string out = prefix;
  out += '.';
  out += key;
  return out;
}

// Keeps the origins of the leaves while layers are merged: each value a layer puts in place
// replaces the origins of what stood there.
struct Tracker {
  std::map<std::string, Origin>* origins = nullptr;
  Origin origin;
  const std::map<std::string, int>* lines = nullptr;  // the file layer's key lines

  // Nothing stands at `path` any more, nor under it.
  void forget(const std::string& path) const {
    if (!origins) return;
    origins->erase(path);
    // The paths under it sort between "path." and "path/" ('/' follows '.').
    origins->erase(origins->lower_bound(path + "."), origins->lower_bound(path + "/"));
  }
  // `v` now stands at `path`.
  void put(const std::string& path, const Value& v) const {
    if (!origins) return;
    forget(path);
    mark(path, v);
  }
  void mark(const std::string& path, const Value& v) const {
    if (const auto* m = v.map()) {
      for (const auto& [key, value] : *m) mark(joinKey(path, key), value);
      return;
    }
    Origin o = origin;
    if (lines) {
      if (auto it = lines->find(path); it != lines->end()) o.line = it->second;
    }
    (*origins)[path] = std::move(o);
  }
};

void setPath(Value::Map& root, const std::vector<std::string>& path, Value v, const Tracker& t = {}) {
  Value::Map* cur = &root;
  std::string at;
  for (std::size_t i = 0; i + 1 < path.size(); ++i) {
    at = joinKey(at, path[i]);
    Value& next = (*cur)[path[i]];
    if (!next.map()) {
      t.forget(at);
      next = Value(Value::Map{});
    }
    cur = next.map();
  }
  t.put(joinKey(at, path.back()), v);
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
void mergeInto(Value::Map& dst, const Value::Map& src, const Tracker& t = {},
               const std::string& prefix = "") {
  for (const auto& [key, value] : src) {
    auto it = dst.find(key);
    if (it != dst.end() && it->second.map() && value.map()) {
      mergeInto(*it->second.map(), *value.map(), t, joinKey(prefix, key));
    } else {
      t.put(joinKey(prefix, key), value);
      dst.insert_or_assign(key, value);
    }
  }
}

// Appends the leaves of `m` in the order of its mappings.
void collectSourced(const Value::Map& m, const std::string& prefix,
                    const std::map<std::string, Origin>& origins, std::vector<Sourced>& out) {
  for (const auto& [key, value] : m) {
    std::string path = joinKey(prefix, key);
    if (const auto* sub = value.map()) {
      collectSourced(*sub, path, origins, out);
      continue;
    }
    auto it = origins.find(path);
    out.push_back({path, value, it == origins.end() ? Origin{} : it->second});
  }
}

void collectLeaves(const Value::Map& m, const std::string& prefix, std::set<std::string>& out) {
  for (const auto& [key, value] : m) {
    std::string path = joinKey(prefix, key);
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

void SettingsReader::SetConfig(Value::Map file, std::map<std::string, int> lines) {
  file_ = std::move(file);
  fileLines_ = std::move(lines);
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

Value::Map SettingsReader::merged(const std::vector<std::string>* path, Origins* origins,
                                  std::span<const FlagSetting> flags) const {
  using Source = Origin::Source;
  Value::Map m = path ? alongPath(defaults_, *path) : defaults_;
  if (origins) Tracker{.origins = origins, .origin = {}, .lines = nullptr}.mark("", Value(m));
  const Tracker fromFile{.origins = origins, .origin = {Source::File, "", 0}, .lines = &fileLines_};
  if (path) {
    mergeInto(m, alongPath(file_, *path), fromFile);
  } else {
    mergeInto(m, file_, fromFile);
  }
  auto overlay = [&](std::string_view key, Value v, const Origin& origin) {
    std::vector<std::string> keyPath = splitKey(key);
    if (!path || onOnePath(keyPath, *path)) {
      setPath(m, keyPath, std::move(v), Tracker{.origins = origins, .origin = origin, .lines = nullptr});
    }
  };
  auto fromEnv = [&](std::string_view key, const std::string& var) {
    if (auto v = lookupEnv(var)) overlay(key, Value(std::move(*v)), {Source::Env, var, 0});
  };
  for (const auto& [key, var] : bindings_) fromEnv(key, var);
  // Listing the known keys and asking for each one's variable is the costly part; without a
  // variable of the prefix there is nothing to find.
  if (prefix_.empty() || anyVariableStartsWith(prefix_ + "_")) {
    for (const auto& key : AllKeys()) fromEnv(key, EnvVarFor(key));
  }
  const Tracker fromSet{.origins = origins, .origin = {Source::Set, "", 0}, .lines = nullptr};
  if (path) {
    mergeInto(m, alongPath(overrides_, *path), fromSet);
  } else {
    mergeInto(m, overrides_, fromSet);
  }
  for (const auto& f : flags) overlay(f.key, f.value, {Source::Flag, f.flag, 0});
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

std::vector<Sourced> SettingsReader::AllWithOrigins(std::span<const FlagSetting> flags) const {
  Origins origins;
  Value::Map m = merged(nullptr, &origins, flags);
  prune(m);
  std::vector<Sourced> out;
  collectSourced(m, "", origins, out);
  return out;
}

std::optional<std::vector<Sourced>> SettingsReader::GetWithOrigins(std::string_view key,
                                                                   std::span<const FlagSetting> flags) const {
  const std::vector<std::string> path = splitKey(key);
  Origins origins;
  Value::Map m = merged(&path, &origins, flags);
  const Value* v = findPath(m, path);
  if (!v) return std::nullopt;
  const std::string at = util::ToLower(key);
  std::vector<Sourced> out;
  if (const auto* sub = v->map()) {
    collectSourced(*sub, at, origins, out);
  } else {
    auto it = origins.find(at);
    out.push_back({at, *v, it == origins.end() ? Origin{} : it->second});
  }
  return out;
}

}  // namespace tamrix::config
