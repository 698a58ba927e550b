#include "config/settings.hpp"

#include <set>

#include "util/fs.hpp"
#include "util/strings.hpp"

namespace tamrix::config {

namespace {

std::vector<std::string> splitKey(std::string_view key) { return util::Split(util::ToLower(key), '.'); }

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

}  // namespace

SettingsReader::SettingsReader(std::string envPrefix) : prefix_(std::move(envPrefix)) {}

void SettingsReader::SetDefault(std::string_view key, Value v) { setPath(defaults_, splitKey(key), std::move(v)); }

void SettingsReader::BindEnv(std::string_view key, std::string envVar) {
  bindings_[util::ToLower(key)] = std::move(envVar);
}

void SettingsReader::SetConfig(Value::Map file) { file_ = std::move(file); }

void SettingsReader::Set(std::string_view key, Value v) { setPath(overrides_, splitKey(key), std::move(v)); }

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

Value::Map SettingsReader::merged() const {
  Value::Map m = defaults_;
  mergeInto(m, file_);
  for (const auto& [key, var] : bindings_) {
    if (auto v = lookupEnv(var)) setPath(m, splitKey(key), Value(*v));
  }
  for (const auto& key : AllKeys()) {
    if (auto v = lookupEnv(EnvVarFor(key))) setPath(m, splitKey(key), Value(*v));
  }
  mergeInto(m, overrides_);
  return m;
}

std::optional<Value> SettingsReader::Get(std::string_view key) const {
  Value::Map m = merged();
  if (const Value* v = findPath(m, splitKey(key))) return *v;
  return std::nullopt;
}

Value::Map SettingsReader::AllSettings() const {
  Value::Map m = merged();
  prune(m);
  return m;
}

}  // namespace tamrix::config
