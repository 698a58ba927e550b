#include "config/schema.hpp"

#include <charconv>
#include <string_view>

#include "config/yaml_util.hpp"
#include "util/strings.hpp"
#include "util/timeutil.hpp"

namespace tamrix::config {

namespace {

using std::chrono::nanoseconds;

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
  if (s.starts_with('+')) s.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

errs::Result<std::string> toText(const Value& v, const std::string& path) {
  if (const auto* s = v.text()) return *s;
  if (v.integer() || v.boolean()) return FormatValue(v);
  return errs::fail(wrongKind(path, "a text", v));
}

errs::Result<int64_t> toInt(const Value& v, const std::string& path) {
  if (const auto* i = v.integer()) return *i;
  if (const auto* s = v.text()) {
    if (s->empty()) return 0;
    if (auto i = parseInt(*s)) return *i;
    return errs::fail(cannotParse(path, *s, "an integer"));
  }
  return errs::fail(wrongKind(path, "an integer", v));
}

errs::Result<bool> toBool(const Value& v, const std::string& path) {
  if (const auto* b = v.boolean()) return *b;
  if (const auto* i = v.integer()) return *i != 0;
  if (const auto* s = v.text()) {
    if (s->empty()) return false;
    for (std::string_view t : {"1", "t", "T", "true", "True", "TRUE"})
      if (*s == t) return true;
    for (std::string_view f : {"0", "f", "F", "false", "False", "FALSE"})
      if (*s == f) return false;
    return errs::fail(cannotParse(path, *s, "a boolean"));
  }
  return errs::fail(wrongKind(path, "a boolean", v));
}

errs::Result<nanoseconds> toDuration(const Value& v, const std::string& path) {
  if (const auto* i = v.integer()) return nanoseconds(*i);
  if (const auto* s = v.text()) {
    if (s->empty()) return nanoseconds(0);
    if (auto i = parseInt(*s)) return nanoseconds(*i);  // a bare number counts nanoseconds
    auto d = util::ParseDuration(*s);
    if (!d) return errs::fail(errs::Errorf("{}: {}", path, d.error().text()));
    return *d;
  }
  return errs::fail(wrongKind(path, "a duration", v));
}

// Reads the entries of one mapping into a record through typed field setters.
class Fields {
 public:
  Fields(const Value::Map& m, std::string path) : m_(m), path_(std::move(path)) {}

  template <typename T, typename Conv>
  errs::Result<void> get(std::string_view key, T& out, Conv conv) const {
    auto it = m_.find(std::string(util::ToLower(key)));
    if (it == m_.end()) return {};
    TRY_ASSIGN(out, conv(it->second, child(key)));
    return {};
  }

  // The sub-mapping under `key` (empty when absent), or an error when it is not a mapping.
  errs::Result<Fields> sub(std::string_view key) const {
    static const Value::Map kEmpty;
    auto it = m_.find(util::ToLower(key));
    if (it == m_.end()) return Fields(kEmpty, child(key));
    if (const auto* m = it->second.map()) return Fields(*m, child(key));
    return errs::fail(wrongKind(child(key), "a mapping", it->second));
  }

  const Value::Map& entries() const { return m_; }
  std::string child(std::string_view key) const {
    return path_.empty() ? std::string(key) : path_ + "." + std::string(key);
  }

 private:
  const Value::Map& m_;
  std::string path_;
};

errs::Result<EnvBlock> decodeEnvBlock(const Fields& f) {
  EnvBlock b;
  TRY_ASSIGN(Fields auth, f.sub("auth"));
  TRY(auth.get("username", b.Auth.Username, toText));
  TRY_ASSIGN(Fields docs, f.sub("documents"));
  TRY(docs.get("defaultDocumentType", b.Documents.DefaultDocumentType, toText));
  TRY(docs.get("maxFileSize", b.Documents.MaxFileSize, toText));
  TRY_ASSIGN(Fields partner, f.sub("partner"));
  TRY(partner.get("strictJurisdiction", b.Partner.StrictJurisdiction, toBool));
  TRY(f.get("timeout", b.Timeout, toDuration));
  TRY(f.get("retries", b.Retries, toInt));
  TRY(f.get("insecure", b.Insecure, toBool));
  TRY(f.get("output", b.Output, toText));
  return b;
}

void appendEnvBlock(std::string& out, const std::string& name, const EnvBlock& b) {
  if (b == EnvBlock{}) {
    AppendYAMLLine(out, 1, YAMLScalar(name), "{}");
    return;
  }
  AppendYAMLLine(out, 1, YAMLScalar(name), "");
  if (!b.Auth.Username.empty()) {
    AppendYAMLLine(out, 2, "auth", "");
    AppendYAMLLine(out, 3, "username", YAMLScalar(b.Auth.Username));
  }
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

std::vector<std::string> SchemaKeys(const std::vector<std::string>& environments) {
  std::vector<std::string> keys = {"activeEnvironment", "defaults.output",   "defaults.timeout",
                                   "defaults.retries",  "defaults.insecure", "defaults.logFormat"};
  for (const auto& env : environments) {
    for (const char* key : {"auth.username", "documents.defaultDocumentType", "documents.maxFileSize",
                            "partner.strictJurisdiction", "timeout", "retries", "insecure", "output"}) {
      keys.push_back("environments." + env + "." + key);
    }
  }
  keys.insert(keys.end(), {"audit.enabled", "audit.path"});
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
  s.Environments["dev"] = EnvBlock{};
  s.Environments["test"] = EnvBlock{};
  EnvBlock prod;
  prod.Timeout = std::chrono::seconds(60);
  s.Environments["prod"] = prod;
  return s;
}

errs::Result<Schema> DecodeSchema(const Value::Map& settings) {
  Schema s;
  Fields root(settings, "");
  TRY(root.get("activeEnvironment", s.ActiveEnvironment, toText));
  TRY_ASSIGN(Fields defaults, root.sub("defaults"));
  TRY(defaults.get("output", s.Defaults.Output, toText));
  TRY(defaults.get("timeout", s.Defaults.Timeout, toDuration));
  TRY(defaults.get("retries", s.Defaults.Retries, toInt));
  TRY(defaults.get("insecure", s.Defaults.Insecure, toBool));
  TRY(defaults.get("logFormat", s.Defaults.LogFormat, toText));
  TRY_ASSIGN(Fields envs, root.sub("environments"));
  for (const auto& [name, value] : envs.entries()) {
    const auto* block = value.map();
    if (!block) return errs::fail(wrongKind(envs.child(name), "a mapping", value));
    TRY_ASSIGN(s.Environments[name], decodeEnvBlock(Fields(*block, envs.child(name))));
  }
  TRY_ASSIGN(Fields audit, root.sub("audit"));
  TRY(audit.get("enabled", s.Audit.Enabled, toBool));
  TRY(audit.get("path", s.Audit.Path, toText));
  return s;
}

std::string MarshalSchema(const Schema& s) {
  std::string out;
  AppendYAMLLine(out, 0, "activeEnvironment", YAMLScalar(s.ActiveEnvironment));
  AppendYAMLLine(out, 0, "defaults", "");
  AppendYAMLLine(out, 1, "output", YAMLScalar(s.Defaults.Output));
  AppendYAMLLine(out, 1, "timeout", YAMLScalar(util::FormatDuration(s.Defaults.Timeout)));
  AppendYAMLLine(out, 1, "retries", std::to_string(s.Defaults.Retries));
  AppendYAMLLine(out, 1, "insecure", s.Defaults.Insecure ? "true" : "false");
  AppendYAMLLine(out, 1, "logFormat", YAMLScalar(s.Defaults.LogFormat));
  AppendYAMLLine(out, 0, "environments", s.Environments.empty() ? "{}" : "");
  for (const auto& [name, block] : s.Environments) appendEnvBlock(out, name, block);
  AppendYAMLLine(out, 0, "audit", "");
  AppendYAMLLine(out, 1, "enabled", s.Audit.Enabled ? "true" : "false");
  if (!s.Audit.Path.empty()) AppendYAMLLine(out, 1, "path", YAMLScalar(s.Audit.Path));
  return out;
}

}  // namespace tamrix::config
