/*
 * Decodes the merged settings mapping into a Schema, lists the configuration keys, builds the
 * starter configuration and writes a Schema out as YAML. Three binding tables pair each dotted key
 * with its kind and a function returning a pointer to the record field it fills, so decoding,
 * SettingKeys and IsConfigKey read one key list. DecodeSchema walks the root table, then each
 * block under environments with the block table, then the audit table, converting each value found
 * by the type of its field. Keys absent from the mapping leave their fields untouched, and keys
 * not in the tables are ignored.
 */
#include "config/schema.hpp"

#include <charconv>
#include <string_view>
#include <variant>
#include <vector>

#include "config/environments.hpp"
#include "config/yaml_util.hpp"
#include "util/strings.hpp"
#include "util/timeutil.hpp"

namespace tamrix::config {

namespace {

using std::chrono::nanoseconds;

// Anything that is not a text, integer, boolean or mapping is reported as a list.
std::string kindName(const Value& v) {
  if (v.text()) return "a text";
  if (v.integer()) return "an integer";
  if (v.boolean()) return "a boolean";
  if (v.map()) return "a mapping";
  return "a list";
}

errs::error wrongKind(const std::string& path, std::string_view want, const Value& v) {
  return errs::Errorf("{}: expected {}, got {}", path, want, kindName(v));
}

errs::error cannotParse(const std::string& path, const std::string& text, std::string_view as) {
  return errs::Errorf("{}: cannot parse {} as {}", path, util::Quote(text), as);
}

// Decimal integer with an optional sign; nullopt when the text is not one.
std::optional<int64_t> parseInt(std::string_view s) {
  // A leading '+' is dropped because from_chars accepts only '-'; the whole text must be consumed,
  // so "12x" and "+" give nullopt.
  if (s.starts_with('+')) s.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

errs::Result<std::string> toText(const Value& v, const std::string& path) {
  if (const auto* s = v.text()) return *s;
  // Integers and booleans are accepted as text through FormatValue, so a username written as 123
  // still decodes.
  if (v.integer() || v.boolean()) return FormatValue(v);
  return errs::fail(wrongKind(path, "a text", v));
}

errs::Result<int64_t> toInt(const Value& v, const std::string& path) {
  if (const auto* i = v.integer()) return *i;
  if (const auto* s = v.text()) {
    // An empty text counts as 0, the zero value that Resolve treats as unset.
    if (s->empty()) return 0;
    if (auto i = parseInt(*s)) return *i;
    return errs::fail(cannotParse(path, *s, "an integer"));
  }
  return errs::fail(wrongKind(path, "an integer", v));
}

errs::Result<bool> toBool(const Value& v, const std::string& path) {
  if (const auto* b = v.boolean()) return *b;
  // A non-zero integer is true; an empty text is false, and other texts must match one of
  // ParseBool's lists exactly.
  if (const auto* i = v.integer()) return *i != 0;
  if (const auto* s = v.text()) {
    if (s->empty()) return false;
    if (auto b = ParseBool(*s)) return *b;
    return errs::fail(cannotParse(path, *s, "a boolean"));
  }
  return errs::fail(wrongKind(path, "a boolean", v));
}

errs::Result<nanoseconds> toDuration(const Value& v, const std::string& path) {
  if (const auto* i = v.integer()) return nanoseconds(*i);
  if (const auto* s = v.text()) {
    if (s->empty()) return nanoseconds(0);
    // A bare number, as an integer or a text, counts nanoseconds: "30" is 30ns, not 30 seconds;
    // only a text with a unit such as "30s" goes through ParseDuration.
    if (auto i = parseInt(*s)) return nanoseconds(*i);  // a bare number counts nanoseconds
    auto d = util::ParseDuration(*s);
    if (!d) return errs::fail(errs::Errorf("{}: {}", path, d.error().text()));
    return *d;
  }
  return errs::fail(wrongKind(path, "a duration", v));
}

// Where a decoded value goes: a field of the record, by its type.
using Field = std::variant<std::string*, nanoseconds*, int64_t*, bool*>;

// One key of the file: its dotted path (below environments.<name> for a block key), its kind and
// the field it fills.
template <typename Record>
struct Binding {
  std::string_view path;
  SettingKind kind;
  // Returns a pointer into the record it is given, so one constexpr table serves every record
  // instance.
  Field (*field)(Record&);
};

// The one table of configuration keys: decoding, `config set`'s checks and the key list all come
// from here. Keys are decoded in this order, the environment blocks between defaults and audit.
constexpr Binding<Schema> kRootKeys[] = {
    {"activeEnvironment", SettingKind::Environment, [](Schema& s) -> Field { return &s.ActiveEnvironment; }},
    {"defaults.output", SettingKind::OutputFormat, [](Schema& s) -> Field { return &s.Defaults.Output; }},
    {"defaults.timeout", SettingKind::Duration, [](Schema& s) -> Field { return &s.Defaults.Timeout; }},
    {"defaults.retries", SettingKind::Retries, [](Schema& s) -> Field { return &s.Defaults.Retries; }},
    {"defaults.insecure", SettingKind::Boolean, [](Schema& s) -> Field { return &s.Defaults.Insecure; }},
    {"defaults.logFormat", SettingKind::LogFormat, [](Schema& s) -> Field { return &s.Defaults.LogFormat; }},
};
// Paths here are relative to environments.<name>; SettingKeys and DecodeSchema add that prefix for
// each environment.
constexpr Binding<EnvBlock> kBlockKeys[] = {
    {"auth.username", SettingKind::Text, [](EnvBlock& b) -> Field { return &b.Auth.Username; }},
    {"documents.defaultDocumentType", SettingKind::DocumentType,
     [](EnvBlock& b) -> Field { return &b.Documents.DefaultDocumentType; }},
    {"documents.maxFileSize", SettingKind::Size,
     [](EnvBlock& b) -> Field { return &b.Documents.MaxFileSize; }},
    {"partner.strictJurisdiction", SettingKind::Boolean,
     [](EnvBlock& b) -> Field { return &b.Partner.StrictJurisdiction; }},
    {"timeout", SettingKind::Duration, [](EnvBlock& b) -> Field { return &b.Timeout; }},
    {"retries", SettingKind::Retries, [](EnvBlock& b) -> Field { return &b.Retries; }},
    {"insecure", SettingKind::Boolean, [](EnvBlock& b) -> Field { return &b.Insecure; }},
    {"output", SettingKind::OutputFormat, [](EnvBlock& b) -> Field { return &b.Output; }},
};
constexpr Binding<Schema> kAuditKeys[] = {
    {"audit.enabled", SettingKind::Boolean, [](Schema& s) -> Field { return &s.Audit.Enabled; }},
    {"audit.path", SettingKind::Text, [](Schema& s) -> Field { return &s.Audit.Path; }},
};

std::string joinKey(std::string_view base, std::string_view key) {
  return base.empty() ? std::string(key) : std::string(base) + "." + std::string(key);
}

// The value at the dotted `key` below the mapping `m` (named `base` in messages), or nullptr when
// some part of the path is absent; a part on the way that is not a mapping is an error.
// `failedKey`, when given, is set to the part at fault.
errs::Result<const Value*> lookup(const Value::Map& m, std::string_view base, std::string_view key,
                                  std::string* failedKey = nullptr) {
  const Value::Map* at = &m;
  std::string path(base);
  const std::vector<std::string> parts = util::Split(key, '.');
  for (std::size_t i = 0; i < parts.size(); ++i) {
    path = joinKey(path, parts[i]);
    // Each part is lower-cased before the find, so only lower-case keys of the mapping are found,
    // while messages keep the spelling of `key`.
    auto it = at->find(util::ToLower(parts[i]));
    // An absent part anywhere on the path is no error: the key is simply unset.
    if (it == at->end()) return nullptr;
    if (i + 1 == parts.size()) return &it->second;
    at = it->second.map();
    if (!at) {
      // Example: for defaults.output with defaults holding a text, the error is "defaults:
      // expected a mapping, got a text" and failedKey becomes "defaults".
      if (failedKey) *failedKey = util::ToLower(path);
      return errs::fail(wrongKind(path, "a mapping", it->second));
    }
  }
  return nullptr;
}

// Decodes the keys of `table` found below `m` (named `base`) into `record`.
// On failure `failedKey` (when given) is the lower-cased dotted key whose value is at fault.
template <typename Record, std::size_t N>
errs::Result<void> decodeKeys(const Value::Map& m, std::string_view base, const Binding<Record> (&table)[N],
                              Record& record, std::string* failedKey) {
  for (const auto& b : table) {
    const std::string path = joinKey(base, b.path);
    // failedKey names each key before its lookup and conversion, so a failing conversion leaves it
    // naming that key, and lookup may narrow it to a non-mapping part; after success it still
    // names the last key, which DecodeSchema clears.
    if (failedKey) *failedKey = util::ToLower(path);
    TRY_ASSIGN(const Value* v, lookup(m, base, b.path, failedKey));
    if (!v) continue;
    const Field field = b.field(record);
    // Dispatch is on the field's type; the kind in the table takes no part in decoding.
    if (auto* const* text = std::get_if<std::string*>(&field)) {
      TRY_ASSIGN(**text, toText(*v, path));
    } else if (auto* const* d = std::get_if<nanoseconds*>(&field)) {
      TRY_ASSIGN(**d, toDuration(*v, path));
    } else if (auto* const* i = std::get_if<int64_t*>(&field)) {
      TRY_ASSIGN(**i, toInt(*v, path));
    } else if (auto* const* on = std::get_if<bool*>(&field)) {
      TRY_ASSIGN(**on, toBool(*v, path));
    }
  }
  return {};
}

void appendEnvBlock(std::string& out, const std::string& name, const EnvBlock& b) {
  // A block with every field at zero is written as an empty mapping, so the environment name
  // survives a round trip.
  if (b == EnvBlock{}) {
    AppendYAMLLine(out, 1, YAMLScalar(name), "{}");
    return;
  }
  AppendYAMLLine(out, 1, YAMLScalar(name), "");
  if (!b.Auth.Username.empty()) {
    AppendYAMLLine(out, 2, "auth", "");
    AppendYAMLLine(out, 3, "username", YAMLScalar(b.Auth.Username));
  }
  // Each section is written only when a field in it is set; zero, false and empty fields are left
  // out and decode back to the same zero values.
  if (b.Documents != DocumentsBlock{}) {
    AppendYAMLLine(out, 2, "documents", "");
    if (!b.Documents.DefaultDocumentType.empty()) {
      AppendYAMLLine(out, 3, "defaultDocumentType", YAMLScalar(b.Documents.DefaultDocumentType));
    }
    if (!b.Documents.MaxFileSize.empty()) {
      AppendYAMLLine(out, 3, "maxFileSize", YAMLScalar(b.Documents.MaxFileSize));
    }
  }
  if (b.Partner.StrictJurisdiction) {
    AppendYAMLLine(out, 2, "partner", "");
    AppendYAMLLine(out, 3, "strictJurisdiction", "true");
  }
  if (b.Timeout != nanoseconds(0))
    AppendYAMLLine(out, 2, "timeout", YAMLScalar(util::FormatDuration(b.Timeout)));
  if (b.Retries != 0) AppendYAMLLine(out, 2, "retries", std::to_string(b.Retries));
  if (b.Insecure) AppendYAMLLine(out, 2, "insecure", "true");
  if (!b.Output.empty()) AppendYAMLLine(out, 2, "output", YAMLScalar(b.Output));
}

}  // namespace

std::vector<SettingKey> SettingKeys(const std::vector<std::string>& environments) {
  std::vector<SettingKey> out;
  // Root keys, then every block key of each given environment, then audit keys: the same order
  // DecodeSchema uses.
  for (const auto& b : kRootKeys) out.push_back({std::string(b.path), b.kind});
  for (const auto& name : environments) {
    for (const auto& b : kBlockKeys)
      out.push_back({"environments." + name + "." + std::string(b.path), b.kind});
  }
  for (const auto& b : kAuditKeys) out.push_back({std::string(b.path), b.kind});
  return out;
}

std::vector<SettingKey> SettingKeys() {
  return SettingKeys(KnownEnvironmentNames());
}

bool IsConfigKey(std::string_view key) {
  const std::vector<std::string> parts = util::Split(key, '.');
  std::vector<std::string> envs = KnownEnvironmentNames();
  // For a key under environments the named environment is checked even when it is not a known one,
  // so environments.staging.retries counts as a configuration key.
  if (parts.size() > 1 && util::EqualFold(parts[0], "environments")) envs = {parts[1]};
  const std::string lower = util::ToLower(key);
  for (const auto& k : SettingKeys(envs)) {
    const std::string path = util::ToLower(k.path);
    // A whole section also counts: "Defaults" matches defaults.output because both sides are
    // lower-cased and a prefix ending at a dot is accepted, while "defaults.retr" matches nothing.
    if (path == lower || path.starts_with(lower + ".")) return true;
  }
  return false;
}

std::vector<std::string> SchemaKeys(const std::vector<std::string>& environments) {
  std::vector<std::string> keys;
  for (auto& k : SettingKeys(environments)) keys.push_back(std::move(k.path));
  return keys;
}

Schema StarterConfig() {
  Schema s;
  s.ActiveEnvironment = kDefaultEnvironment;
  s.Defaults.Output = kDefaultOutput;
  s.Defaults.Timeout = kDefaultTimeout;
  s.Defaults.Retries = kDefaultRetries;
  s.Defaults.Insecure = false;
  s.Defaults.LogFormat = kDefaultLogFormat;
  // dev and test get empty blocks, so their client settings come from defaults; prod's 60 second
  // timeout wins over defaults.timeout in Resolve.
  s.Environments["dev"] = EnvBlock{};
  s.Environments["test"] = EnvBlock{};
  EnvBlock prod;
  prod.Timeout = std::chrono::seconds(60);
  s.Environments["prod"] = prod;
  return s;
}

errs::Result<Schema> DecodeSchema(const Value::Map& settings, std::string* failedKey) {
  Schema s;
  TRY(decodeKeys(settings, "", kRootKeys, s, failedKey));
  // Stays "environments" when the value there is not a mapping, since a lookup of a single part
  // never fails.
  if (failedKey) *failedKey = "environments";
  TRY_ASSIGN(const Value* envs, lookup(settings, "", "environments", failedKey));
  if (envs) {
    const auto* blocks = envs->map();
    if (!blocks) return errs::fail(wrongKind("environments", "a mapping", *envs));
    for (const auto& [name, value] : *blocks) {
      const std::string base = "environments." + name;
      if (failedKey) *failedKey = base;
      const auto* block = value.map();
      if (!block) return errs::fail(wrongKind(base, "a mapping", value));
      // operator[] creates the environment's entry before decoding, so a block holding no known
      // keys still yields an empty EnvBlock under its name.
      TRY(decodeKeys(*block, base, kBlockKeys, s.Environments[name], failedKey));
    }
  }
  TRY(decodeKeys(settings, "", kAuditKeys, s, failedKey));
  // Cleared on success so a caller never sees the last key tried.
  if (failedKey) failedKey->clear();
  return s;
}

std::optional<bool> ParseBool(std::string_view text) {
  // Texts are compared exactly as given, without trimming or case folding, and the true list is
  // tried first.
  for (std::string_view t : kTrueTexts)
    if (text == t) return true;
  for (std::string_view f : kFalseTexts)
    if (text == f) return false;
  return std::nullopt;
}

std::string MarshalSchema(const Schema& s) {
  std::string out;
  // Every root and defaults field is written even at its zero value, unlike the block fields.
  AppendYAMLLine(out, 0, "activeEnvironment", YAMLScalar(s.ActiveEnvironment));
  AppendYAMLLine(out, 0, "defaults", "");
  AppendYAMLLine(out, 1, "output", YAMLScalar(s.Defaults.Output));
  AppendYAMLLine(out, 1, "timeout", YAMLScalar(util::FormatDuration(s.Defaults.Timeout)));
  AppendYAMLLine(out, 1, "retries", std::to_string(s.Defaults.Retries));
  AppendYAMLLine(out, 1, "insecure", s.Defaults.Insecure ? "true" : "false");
  AppendYAMLLine(out, 1, "logFormat", YAMLScalar(s.Defaults.LogFormat));
  // With no environments the key is written as {} so it still reads back as a mapping.
  AppendYAMLLine(out, 0, "environments", s.Environments.empty() ? "{}" : "");
  for (const auto& [name, block] : s.Environments) appendEnvBlock(out, name, block);
  AppendYAMLLine(out, 0, "audit", "");
  AppendYAMLLine(out, 1, "enabled", s.Audit.Enabled ? "true" : "false");
  if (!s.Audit.Path.empty()) AppendYAMLLine(out, 1, "path", YAMLScalar(s.Audit.Path));
  return out;
}

}  // namespace tamrix::config
