// The configuration file in memory, its decoding from merged settings and its YAML form.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/value.hpp"
#include "errs/errs.hpp"

namespace tamrix::config {

// Built-in defaults of the settings reader and of the starter file.
inline constexpr const char* kDefaultEnvironment = "dev";
inline constexpr const char* kDefaultOutput = "auto";
inline constexpr std::chrono::seconds kDefaultTimeout{30};
inline constexpr int64_t kDefaultRetries = 3;
inline constexpr const char* kDefaultLogFormat = "text";

// `defaults`: settings for every environment unless its block says otherwise.
struct Defaults {
  std::string Output;
  std::chrono::nanoseconds Timeout{0};
  int64_t Retries = 0;
  bool Insecure = false;
  std::string LogFormat;
  friend bool operator==(const Defaults&, const Defaults&) = default;
};

// `environments.<name>.auth`.
struct AuthBlock {
  std::string Username;
  friend bool operator==(const AuthBlock&, const AuthBlock&) = default;
};

// `environments.<name>.documents`: the attachment limit and the default document type.
struct DocumentsBlock {
  std::string DefaultDocumentType;
  std::string MaxFileSize;
  friend bool operator==(const DocumentsBlock&, const DocumentsBlock&) = default;
};

// `environments.<name>.partner`: whether an unknown jurisdiction stops a registration.
struct PartnerBlock {
  bool StrictJurisdiction = false;
  friend bool operator==(const PartnerBlock&, const PartnerBlock&) = default;
};

// `environments.<name>`: per-environment overrides; zero values mean "not set".
struct EnvBlock {
  AuthBlock Auth;
  DocumentsBlock Documents;
  PartnerBlock Partner;
  std::chrono::nanoseconds Timeout{0};
  int64_t Retries = 0;
  bool Insecure = false;
  std::string Output;
  friend bool operator==(const EnvBlock&, const EnvBlock&) = default;
};

// `audit`: whether and where to write the audit log.
struct AuditConfig {
  bool Enabled = false;
  std::string Path;
  friend bool operator==(const AuditConfig&, const AuditConfig&) = default;
};

// The whole configuration file.
struct Schema {
  std::string ActiveEnvironment;
  config::Defaults Defaults;
  std::map<std::string, EnvBlock> Environments;
  AuditConfig Audit;
  friend bool operator==(const Schema&, const Schema&) = default;
};

// What a configuration key holds: how its text is read, and which values `config set` takes.
enum class SettingKind {
  Text,          // any text
  Environment,   // a built-in environment name
  OutputFormat,  // auto, table, json, yaml or plain, in any letter case
  Duration,      // a duration longer than zero, such as 30s
  Retries,       // a whole number from 0 to the retry limit
  Boolean,       // one of kTrueTexts or kFalseTexts
  Size,          // a file size such as 50MiB
  DocumentType,  // one of the document types
  LogFormat,     // one of kLogFormats, in any letter case
};

// The formats of the HTTP trace (defaults.logFormat, --log-format).
inline constexpr std::string_view kLogFormats[] = {"text", "json"};

// One configuration key: its dotted path as users write it (lowerCamelCase) and its kind.
struct SettingKey {
  std::string path;
  SettingKind kind;
};

// Every key the file knows, with the keys of an environment block spelled out for each built-in
// environment ("environments.dev.timeout"). The table behind it also decodes the file.
std::vector<SettingKey> SettingKeys();
// The same with the environment block's keys spelled out for each of `environments`.
std::vector<SettingKey> SettingKeys(const std::vector<std::string>& environments);

// Whether `key` (any letter case) is one of SettingKeys, with an environment block's keys under
// any environment name, or a section of them ("defaults", "environments.staging").
bool IsConfigKey(std::string_view key);

// The texts a boolean setting reads as true and as false (the empty text, too, reads as false).
inline constexpr std::string_view kTrueTexts[] = {"1", "t", "T", "true", "True", "TRUE"};
inline constexpr std::string_view kFalseTexts[] = {"0", "f", "F", "false", "False", "FALSE"};
// The value of a boolean text, or nullopt when it is none of the texts above.
std::optional<bool> ParseBool(std::string_view text);
// The keys of the schema as dotted paths in their usual letter case, in schema order, with the
// environment block's keys under each of `environments` (activeEnvironment, defaults.output, ...,
// environments.dev.auth.username, ..., audit.path).
std::vector<std::string> SchemaKeys(const std::vector<std::string>& environments);

// The content of a freshly written starter file.
Schema StarterConfig();

// Decodes merged settings (lower-cased keys) into a Schema. Texts are converted where a field
// needs a number, a boolean or a duration ("5", "true", "45s"; a bare number is nanoseconds).
// Unknown keys are ignored. Failures are plain errors naming the key, such as
// `defaults.retries: cannot parse "abc" as an integer`; `failedKey`, when given, is then the
// lower-cased dotted key whose value is at fault (for the origin of the value).
errs::Result<Schema> DecodeSchema(const Value::Map& settings, std::string* failedKey = nullptr);

// The Schema as YAML: fields in record order, environment names sorted, four blanks of
// indentation, empty values of environment blocks and an empty audit path left out, an empty
// environment block as "{}".
std::string MarshalSchema(const Schema& s);

}  // namespace tamrix::config
