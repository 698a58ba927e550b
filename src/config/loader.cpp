#include "config/loader.hpp"

#include <sys/stat.h>
#include <array>
#include <cerrno>

#include "config/resolve.hpp"
#include "config/yaml_util.hpp"
#include "util/fs.hpp"
#include "util/strings.hpp"

namespace tamrix::config {

const std::string_view kStarterHeader =
    "# Tamrix CLI configuration.\n"
    "#\n"
    "# - Base URLs are NOT in this file. The CLI knows the URL for each\n"
    "#   environment (dev/test/prod) from its compiled-in table. Operators\n"
    "#   pick one via --env or activeEnvironment below.\n"
    "# - Secrets (passwords, tokens) are NEVER stored here. They live in the\n"
    "#   OS secret store (or the file-fallback under your data directory) and\n"
    "#   are passed via --password-stdin / TAMRIX_PASSWORD / prompt.\n"
    "\n";

namespace {

constexpr std::array<std::string_view, 4> kSecretWords = {"password", "token", "secret", "apikey"};

bool looksSecret(std::string_view key) {
  std::string lower = util::ToLower(key);
  for (auto w : kSecretWords)
    if (lower.find(w) != std::string::npos) return true;
  return false;
}

// The file as the settings reader's file layer: its settings and the line of each key.
struct ParsedFile {
  Value::Map settings;
  std::map<std::string, int> lines;
};

// The file's text as the settings reader's file layer: a mapping, or nothing for an empty file.
errs::Result<ParsedFile> parseConfig(std::string_view text) {
  TRY_ASSIGN(YAML::Node root, LoadYAML(text));
  TRY_ASSIGN(std::optional<Value> v, FromYAML(root));
  if (!v) return ParsedFile{};
  if (const auto* m = v->map()) return ParsedFile{.settings = *m, .lines = KeyLines(root)};
  return errs::fail(errs::error::plain("the top level must be a mapping of keys to values"));
}

// A configuration file is a few hundred bytes; this is generous.
constexpr std::size_t kMaxConfigSize = std::size_t{1} << 20;

// The file's text, read without blocking and within the size limit.
errs::Result<std::string> readConfigFile(const std::string& path) {
  return util::ReadInputFile(path, kMaxConfigSize);
}

// Only a file that is not there means "no configuration": one that is there but cannot be read
// must not silently turn into the built-in defaults (possibly another environment).
bool isMissing(const errs::Result<std::string>& r) {
  return !r && (r.error().sysErrno() == ENOENT || r.error().sysErrno() == ENOTDIR);
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The first failure that the settings `after` bring to an environment (the active one, then each
// built-in one) that resolves with the settings `before`; absent when there is none.
errs::error newResolveFailure(const Value::Map& before, const Schema& after) {
  auto was = DecodeSchema(before);
  std::vector<std::string> names = KnownEnvironmentNames();
  names.insert(names.begin(), "");  // the active environment
  for (const auto& name : names) {
    if (was && !Resolve(name, "", *was)) continue;  // broken already, not by this change
    if (auto now = Resolve(name, "", after); !now) return now.error();
  }
  return {};
}

}  // namespace

Loader::Loader(std::string explicitPath, std::stop_token stop)
    : v_("TAMRIX"), explicit_(std::move(explicitPath)), stop_(std::move(stop)) {
  v_.BindEnv("activeEnvironment", "TAMRIX_ENV");
  v_.BindEnv("baseUrlOverride", "TAMRIX_BASE_URL");
  v_.SetDefault("activeEnvironment", kDefaultEnvironment);
  v_.SetDefault("defaults.output", kDefaultOutput);
  v_.SetDefault("defaults.timeout", "30s");
  v_.SetDefault("defaults.retries", kDefaultRetries);
  v_.SetDefault("defaults.insecure", false);
  v_.SetDefault("defaults.logFormat", kDefaultLogFormat);
}

Loader NewLoader(std::string explicitPath, std::stop_token stop) {
  return Loader(std::move(explicitPath), std::move(stop));
}

errs::Result<util::FileLock> Loader::lockFile(const std::string& path) const {
  auto lock = util::FileLock::Acquire(path, stop_);
  if (!lock && !errs::IsCanceled(lock.error())) {
    return errs::fail(errs::ConfigErrorf("write {}: {}", path, lock.error().text()));
  }
  return lock;
}

errs::Result<std::string> Loader::ResolvedPath() const {
  if (!explicit_.empty()) return explicit_;
  auto dir = util::UserConfigDir();
  if (!dir)
    return errs::fail(errs::ConfigErrorf("cannot resolve OS user config dir: {}", dir.error().text()));
  return util::JoinPath(util::JoinPath(*dir, "tamrix"), "config.yaml");
}

bool Loader::FileMissing() const {
  auto path = ResolvedPath();
  if (!path) return false;
  struct stat st {};
  return ::stat(path->c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

errs::Result<LoadResult> Loader::Load() {
  TRY_ASSIGN(std::string path, ResolvedPath());
  auto text = readConfigFile(path);
  if (text) return LoadText(*text);
  if (!isMissing(text)) return errs::fail(errs::ConfigErrorf("read config file: {}", text.error().text()));
  if (!explicit_.empty()) return errs::fail(errs::ConfigErrorf("config file not found: {}", path));
  v_.SetConfig({});
  return decodeSettings(path, LoadResult{});
}

errs::Result<LoadResult> Loader::LoadText(std::string_view text) {
  TRY_ASSIGN(std::string path, ResolvedPath());
  v_.SetConfig({});
  auto file = parseConfig(text);
  if (!file) return errs::fail(errs::ConfigErrorf("read {}: {}", path, file.error().text()));
  v_.SetConfig(std::move(file->settings), std::move(file->lines));
  return decodeSettings(path, LoadResult{.schema = {}, .found = true});
}

errs::Result<LoadResult> Loader::decodeSettings(const std::string& path, LoadResult out) const {
  auto schema = DecodeSchema(v_.AllSettings());
  if (!schema) return errs::fail(errs::ConfigErrorf("parse {}: {}", path, schema.error().text()));
  out.schema = std::move(*schema);
  return out;
}

errs::Result<std::string> Loader::WriteStarter(bool force) {
  TRY_ASSIGN(std::string path, ResolvedPath());
  auto alreadyThere = [&] {
    return errs::fail(errs::ConfigErrorf("config file already exists at {}; use --force to overwrite", path));
  };
  if (!force && exists(path)) return alreadyThere();
  std::string dir = util::Dirname(path);
  if (auto made = util::MkdirAll(dir, 0700); !made) {
    return errs::fail(errs::ConfigErrorf("create config dir {}: {}", dir, made.error().text()));
  }
  auto writeFailed = [&](const errs::error& e) {
    return errs::fail(errs::ConfigErrorf("write {}: {}", path, e.text()));
  };
  TRY_ASSIGN(auto lock, lockFile(path));
  // Another process may have written the file since the first look.
  if (!force && exists(path)) return alreadyThere();
  std::string content = std::string(kStarterHeader) + MarshalSchema(StarterConfig());
  if (auto w = util::WriteFileAtomic(path, content, 0600); !w) return writeFailed(w.error());
  return path;
}

errs::Result<void> RefuseUnwritableKey(std::string_view key) {
  std::string lower = util::ToLower(key);
  if (looksSecret(lower)) {
    return errs::fail(errs::ConfigErrorf(
        "refusing to write secret-like key {} to config; pass at runtime instead", util::Quote(key)));
  }
  if (lower.size() >= 7 && lower.ends_with("baseurl")) {
    return errs::fail(
        errs::ConfigErrorf("baseUrl is not configurable; URLs are baked in per environment. Use --base-url "
                           "for one-off overrides."));
  }
  for (const auto& part : util::Split(lower, '.')) {
    if (part.empty()) {
      return errs::fail(
          errs::ConfigErrorf("invalid key {}: empty part in the dotted path", util::Quote(key)));
    }
  }
  return {};
}

errs::Result<void> Loader::SetAndPersist(std::string_view key, std::string_view value) {
  TRY(RefuseUnwritableKey(key));
  TRY_ASSIGN(std::string path, ResolvedPath());
  auto readFailed = [&](const errs::error& e) {
    return errs::fail(errs::ConfigErrorf("read {}: {}", path, e.text()));
  };
  // A first look decides whether the directory has to be made (the lock file lives in it).
  if (auto first = readConfigFile(path); isMissing(first)) {
    if (auto made = util::MkdirAll(util::Dirname(path), 0700); !made) {
      return errs::fail(errs::ConfigErrorf("create config dir: {}", made.error().text()));
    }
  } else if (!first) {
    return readFailed(first.error());
  }
  TRY_ASSIGN(auto lock, lockFile(path));

  auto text = readConfigFile(path);
  if (isMissing(text)) {
    // Without a file the change goes into the starter settings; both are written together below,
    // so a refused change leaves no file behind.
    text = MarshalSchema(StarterConfig());
  } else if (!text) {
    return readFailed(text.error());
  }
  auto file = parseConfig(*text);
  if (!file) return readFailed(file.error());

  // Work on copies so that a failed write leaves this invocation's settings as they were.
  config::SettingsReader current = v_;
  current.SetConfig(file->settings, file->lines);
  config::SettingsReader next = current;
  next.Set(key, Value(std::string(value)));
  // A value that the next Load could not decode, or that an environment working now could not
  // resolve with (an unknown active environment, retries out of range, an attachment limit that
  // is no size), would stop every command, the config commands included, so it never reaches
  // the file.
  auto check = DecodeSchema(next.AllSettings());
  if (!check) {
    return errs::fail(errs::ConfigErrorf("{}; the config file was not changed", check.error().text()));
  }
  if (errs::error broken = newResolveFailure(current.AllSettings(), *check)) {
    return errs::fail(errs::ConfigErrorf("{}; the config file was not changed", broken.text()));
  }
  // The file keeps its own values plus the new one: a value that came from a TAMRIX_ variable (a
  // shell's temporary gateway override, say) or a built-in default stays where it came from.
  config::SettingsReader written;
  written.SetConfig(std::move(file->settings));
  written.Set(key, Value(std::string(value)));
  if (auto w = util::WriteFileAtomic(path, EmitYAML(written.AllSettings()), 0600); !w) {
    return errs::fail(errs::ConfigErrorf("write {}: {}", path, w.error().text()));
  }
  v_ = std::move(next);
  return {};
}

errs::Result<std::string> Loader::View() {
  TRY(Load());
  return EmitYAML(Redact(v_.AllSettings()));
}

errs::Result<std::vector<SettingOrigin>> Loader::ViewWithOrigins(std::span<const FlagSetting> flags) {
  TRY(Load());
  std::vector<SettingOrigin> out;
  for (auto& s : v_.AllWithOrigins(flags)) {
    const std::string_view last = std::string_view(s.key).substr(s.key.rfind('.') + 1);
    Value value = looksSecret(last) ? Value("***") : std::move(s.value);
    out.push_back({std::move(s.key), std::move(value), OriginText(s.origin)});
  }
  return out;
}

std::optional<std::vector<SettingOrigin>> Loader::GetWithOrigins(std::string_view key,
                                                                 std::span<const FlagSetting> flags) const {
  auto found = v_.GetWithOrigins(key, flags);
  if (!found) return std::nullopt;
  std::vector<SettingOrigin> out;
  for (auto& s : *found) out.push_back({std::move(s.key), std::move(s.value), OriginText(s.origin)});
  return out;
}

std::string Loader::OriginText(const Origin& o) const {
  switch (o.source) {
    case Origin::Source::File: {
      std::string text = "file:" + ResolvedPath().value_or("");
      return o.line > 0 ? text + ":" + std::to_string(o.line) : text;
    }
    case Origin::Source::Env:
      return "env:" + o.name;
    case Origin::Source::Flag:
      return "flag:" + o.name;
    case Origin::Source::Set:
      return "set";
    case Origin::Source::Default:
      break;
  }
  return "default";
}

Value::Map Redact(const Value::Map& m) {
  Value::Map out;
  for (const auto& [key, value] : m) {
    if (const auto* sub = value.map()) {
      out.emplace(key, Redact(*sub));
    } else if (looksSecret(key)) {
      out.emplace(key, Value("***"));
    } else {
      out.emplace(key, value);
    }
  }
  return out;
}

}  // namespace tamrix::config
