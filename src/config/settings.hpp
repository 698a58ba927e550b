// The layered settings reader: built-in defaults, the configuration file, environment variables
// and values set during this invocation, looked up by case-insensitive dotted keys.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/value.hpp"

namespace tamrix::config {

// Where an effective value comes from.
struct Origin {
  enum class Source { Default, File, Env, Set, Flag };
  Source source = Source::Default;
  std::string name;  // Env: the variable; Flag: the flag as typed ("--output")
  int line = 0;      // File: the 1-based line of the key; 0 when not known
  friend bool operator==(const Origin&, const Origin&) = default;
};

// A global flag's value laid over a key, for the origin queries only: the flags change what this
// invocation uses, while lookups (config get, config view) show the settings without them.
struct FlagSetting {
  std::string key;
  Value value;
  std::string flag;  // "--output"
};

// One effective setting: a leaf's lower-cased dotted key, its value and where that comes from.
struct Sourced {
  std::string key;
  Value value;
  Origin origin;
  friend bool operator==(const Sourced&, const Sourced&) = default;
};

// For any key the first layer that has a value wins:
//   1. a value set with Set during this invocation;
//   2. the automatic environment variable PREFIX_KEY_PATH (upper case, dots as underscores),
//      consulted only for known keys (those with a default, in the file, set, or bound);
//   3. the variable explicitly bound to the key;
//   4. the configuration file;
//   5. the built-in default.
// Environment variables that are set but empty count as unset. Mappings merge key by key across
// the layers.
class SettingsReader {
 public:
  // `envPrefix` without the trailing underscore ("TAMRIX"); empty for no prefix.
  explicit SettingsReader(std::string envPrefix = "");

  // Registers the built-in default for a key.
  void SetDefault(std::string_view key, Value v);
  // Makes `key` also read the environment variable `envVar`.
  void BindEnv(std::string_view key, std::string envVar);
  // Replaces the configuration-file layer (keys lower-cased, as FromYAML gives them); `lines` gives
  // the line of each key by its lower-cased dotted path (KeyLines), for the origin queries.
  void SetConfig(Value::Map file, std::map<std::string, int> lines = {});
  // Sets a value for the rest of this invocation; it wins over every other layer.
  void Set(std::string_view key, Value v);

  // The value of a key (a leaf or a whole section), or nullopt when no layer holds it.
  std::optional<Value> Get(std::string_view key) const;
  // All known settings as nested mappings with lower-cased keys; mappings that hold no value are
  // left out.
  Value::Map AllSettings() const;
  // The known leaf keys, lower-cased dotted paths in sorted order.
  std::vector<std::string> AllKeys() const;
  // Every leaf of AllSettings, with `flags` laid over them, in the order of the mappings (keys
  // sorted, a section's leaves together), each with the layer its value comes from.
  std::vector<Sourced> AllWithOrigins(std::span<const FlagSetting> flags = {}) const;
  // The leaves at or under `key` (one for a leaf key, a section's leaves for a section), with
  // `flags` laid over them; nullopt when no layer holds the key.
  std::optional<std::vector<Sourced>> GetWithOrigins(std::string_view key,
                                                     std::span<const FlagSetting> flags = {}) const;
  // The automatic environment variable of a key: "TAMRIX_DEFAULTS_RETRIES" for defaults.retries.
  std::string EnvVarFor(std::string_view key) const;

 private:
  // Leaf origins by lower-cased dotted path.
  using Origins = std::map<std::string, Origin>;

  // The layers merged; with a path, only their entries along it (what a lookup there needs).
  // With `origins`, records where each leaf of the result comes from; `flags` go over everything.
  Value::Map merged(const std::vector<std::string>* path, Origins* origins = nullptr,
                    std::span<const FlagSetting> flags = {}) const;

  std::string prefix_;
  Value::Map defaults_;
  Value::Map file_;
  std::map<std::string, int> fileLines_;
  Value::Map overrides_;
  std::map<std::string, std::string> bindings_;  // lower-cased key -> variable name
};

}  // namespace tamrix::config
