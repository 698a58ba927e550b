// Environment changes for the length of a scope: every variable set or unset through a ScopedEnv
// gets its earlier value (or absence) back when the ScopedEnv is destroyed.
#pragma once

#include <cstdlib>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

extern "C" char** environ;

namespace tamrix::testsupport {

class ScopedEnv {
 public:
  using Value = std::optional<std::string>;  // nullopt: unset

  ScopedEnv() = default;
  ScopedEnv(const std::string& name, const Value& value) { Set(name, value); }
  ScopedEnv(const std::string& name, const char* value) { Set(name, value); }
  ScopedEnv(std::initializer_list<std::pair<std::string, Value>> vars) {
    for (const auto& [name, value] : vars) Set(name, value);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (const auto& [name, old] : saved_) apply(name, old);
  }

  void Set(const std::string& name, const Value& value) {
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? Value(old) : std::nullopt;
    }
    apply(name, value);
  }
  // A null `value` unsets.
  void Set(const std::string& name, const char* value) { Set(name, value ? Value(value) : std::nullopt); }
  void Unset(const std::string& name) { Set(name, std::nullopt); }
  // Unsets every variable whose name starts with `prefix`.
  void UnsetPrefix(std::string_view prefix) {
    std::vector<std::string> names;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view entry(*e);
      if (entry.starts_with(prefix)) names.emplace_back(entry.substr(0, entry.find('=')));
    }
    for (const auto& n : names) Unset(n);
  }

 private:
  static void apply(const std::string& name, const Value& value) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  std::map<std::string, Value> saved_;
};

}  // namespace tamrix::testsupport
