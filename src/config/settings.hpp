// The layered settings reader: built-in defaults, the configuration file, environment variables
// and values set during this invocation, looked up by case-insensitive dotted keys.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/value.hpp"

namespace tamrix::config {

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
  // Replaces the configuration-file layer (keys lower-cased, as FromYAML gives them).
  void SetConfig(Value::Map file);
  // Sets a value for the rest of this invocation; it wins over every other layer.
  void Set(std::string_view key, Value v);

  // The value of a key (a leaf or a whole section), or nullopt when no layer holds it.
  std::optional<Value> Get(std::string_view key) const;
  // All known settings as nested mappings with lower-cased keys; mappings that hold no value are
  // left out.
  Value::Map AllSettings() const;
  // The known leaf keys, lower-cased dotted paths in sorted order.
  std::vector<std::string> AllKeys() const;
  // The automatic environment variable of a key: "TAMRIX_DEFAULTS_RETRIES" for defaults.retries.
  std::string EnvVarFor(std::string_view key) const;

 private:
  // The layers merged; with a path, only their entries along it (what a lookup there needs).
  Value::Map merged(const std::vector<std::string>* path) const;

  std::string prefix_;
  Value::Map defaults_;
  Value::Map file_;
  Value::Map overrides_;
  std::map<std::string, std::string> bindings_;  // lower-cased key -> variable name
};

}  // namespace tamrix::config
