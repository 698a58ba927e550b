// The configuration file: where it lives, reading it through the layered settings reader,
// writing the starter file, changing one setting at a time, and the masked view.
//
// Every write holds an advisory lock beside the file across its read-modify-write, removes the
// temporary files of writers killed before their rename, and replaces the file atomically
// (temporary file, fsync, rename; the mode of an existing file is kept, a new file gets 0600), so
// a failed write leaves the previous file intact. A symbolic link at the file's place is never
// written through, nor a file whose top-level keys are not configuration keys.
#pragma once

#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "config/schema.hpp"
#include "config/settings.hpp"
#include "errs/errs.hpp"
#include "util/fs.hpp"

namespace tamrix::config {

// The comment block at the top of a starter file written by `config init`.
extern const std::string_view kStarterHeader;

// One effective setting with where it comes from, as the origin views show it.
struct SettingOrigin {
  std::string key;     // lower-cased dotted path
  Value value;         // masked ("***") where View masks it
  std::string origin;  // "default", "file:PATH:LINE", "env:NAME", "flag:--name" or "set"
  friend bool operator==(const SettingOrigin&, const SettingOrigin&) = default;
};

// The outcome of Load.
struct LoadResult {
  Schema schema;
  bool found = false;  // whether a file was read
};

class Loader {
 public:
  // `explicitPath` is the --config value, empty for the default location. Reads nothing yet.
  // `stop` ends a wait for the file's lock (errs::error::canceled()).
  explicit Loader(std::string explicitPath, std::stop_token stop = {});

  // The --config path as given, or <user config dir>/tamrix/config.yaml; CONFIG_ERROR
  // "cannot resolve OS user config dir: %v" when the directory cannot be determined.
  errs::Result<std::string> ResolvedPath() const;
  // Whether nothing is at ResolvedPath() (which Load reports as "config file not found" for a
  // --config path); false when the path cannot be determined.
  bool FileMissing() const;

  // Reads the file (if any) and decodes the merged settings. A missing file counts as no file
  // unless the path came from --config ("config file not found: %s"); one that is there but
  // cannot be read, is not a regular file or is over 1 MiB is "read config file: %v"; invalid
  // YAML is "read %s: %v" and a value of the wrong type "parse %s: %v".
  errs::Result<LoadResult> Load();
  // Load's decoding step on text already read from ResolvedPath() (which names it in messages).
  errs::Result<LoadResult> LoadText(std::string_view text);

  // Writes the starter file (header and starter YAML) and returns its path. Refuses to replace an
  // existing file unless `force`; a replaced file keeps its mode. Refuses a symbolic link and,
  // with `force`, a file whose top-level keys are not configuration keys (CONFIG_ERROR naming
  // them).
  errs::Result<std::string> WriteStarter(bool force);

  // Sets one key (a dotted path, case-insensitive) to a text and writes it into the file, which
  // keeps every other byte (comments, order, key spelling, quoting); a key not in the file yet is
  // added under its parent mapping (EditYAMLValue). Booleans and whole numbers of known keys are
  // written unquoted. Refuses secret-like keys, base URL keys, keys with an empty part, values
  // with control characters, values the next Load could not decode (such as retries "abc") and
  // values that an environment resolving now could not resolve with (retries 99,
  // activeEnvironment staging), a change that would take the file past the size limit, a
  // symbolic link and a file whose top-level keys are not configuration keys; a refused change
  // writes nothing. Without a file, the starter file is written along with the change.
  errs::Result<void> SetAndPersist(std::string_view key, std::string_view value);

  // The merged settings as YAML with secret-looking values replaced by "***".
  errs::Result<std::string> View();

  // View's settings as a list of leaves, each with its origin, masked as View masks them; `flags`
  // are the global flags that override settings in this invocation.
  errs::Result<std::vector<SettingOrigin>> ViewWithOrigins(std::span<const FlagSetting> flags = {});
  // The value (a leaf or a whole section) at `key`, masked as View masks it; nullopt when no
  // source holds the key.
  std::optional<Value> Get(std::string_view key) const;
  // The leaf, or a section's leaves, at `key` with their origins, masked as View masks them;
  // nullopt when no source holds the key.
  std::optional<std::vector<SettingOrigin>> GetWithOrigins(std::string_view key,
                                                           std::span<const FlagSetting> flags = {}) const;
  // `err`, a failure of the setting `key` (the failedKey of DecodeSchema or Resolve), with the
  // source of its value in front as the origin views name it ("env:TAMRIX_DEFAULTS_RETRIES: ...",
  // "file:PATH:LINE: ...", "flag:--env: ..."; `flags` as for GetWithOrigins). A value from a
  // variable or a flag gets a hint to correct that one instead of the hint of `err`. Errors
  // other than records, and keys no source holds, come back unchanged.
  errs::error Blame(const errs::error& err, std::string_view key,
                    std::span<const FlagSetting> flags = {}) const;
  // An origin as the views show it: "default", "file:" with the path and the key's line,
  // "env:" with the variable, "flag:" with the flag, "set" for a value set in this invocation.
  std::string OriginText(const Origin& o) const;

  // The settings reader of this invocation, for lookups by dotted key.
  const config::SettingsReader& SettingsReader() const { return v_; }

 private:
  // The schema of the settings now in the reader, into `out` (a failure Blame()d on its key).
  errs::Result<LoadResult> decodeSettings(LoadResult out) const;
  // The file's lock, or CONFIG_ERROR "write %s: %v" (a stop request: the cancellation itself).
  errs::Result<util::FileLock> lockFile(const std::string& path) const;

  config::SettingsReader v_;
  std::string explicit_;
  std::stop_token stop_;
};

// The refusals of SetAndPersist that depend on the key alone: secret-like keys, base URL keys and
// keys with an empty part (CONFIG_ERROR); absent for any other key.
errs::Result<void> RefuseUnwritableKey(std::string_view key);

// A Loader for the --config value (empty for none).
Loader NewLoader(std::string explicitPath, std::stop_token stop = {});

// Masks every non-mapping value at or below a key that contains "password", "token", "secret" or
// "apikey" (in any letter case) with "***", at every level of mappings (a list counts as one value).
Value::Map Redact(const Value::Map& m);

}  // namespace tamrix::config
