// The configuration file in memory, its decoding from merged settings and its YAML form.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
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

// `environments.<name>.documents` (read, used by nothing).
struct DocumentsBlock {
  std::string DefaultDocumentType;
  std::string MaxFileSize;
  friend bool operator==(const DocumentsBlock&, const DocumentsBlock&) = default;
};

// `environments.<name>.partner` (read, used by nothing).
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

// The keys of the schema as dotted paths in their usual letter case, in schema order, with the
// environment block's keys under each of `environments` (activeEnvironment, defaults.output, ...,
// environments.dev.auth.username, ..., audit.path).
std::vector<std::string> SchemaKeys(const std::vector<std::string>& environments);

// The content of a freshly written starter file.
Schema StarterConfig();

// Decodes merged settings (lower-cased keys) into a Schema. Texts are converted where a field
// needs a number, a boolean or a duration ("5", "true", "45s"; a bare number is nanoseconds).
// Unknown keys are ignored. Failures are plain errors naming the key, such as
// `defaults.retries: cannot parse "abc" as an integer`.
errs::Result<Schema> DecodeSchema(const Value::Map& settings);

// The Schema as YAML: fields in record order, environment names sorted, four blanks of
// indentation, empty values of environment blocks and an empty audit path left out, an empty
// environment block as "{}".
std::string MarshalSchema(const Schema& s);

}  // namespace tamrix::config
