#include "config/loader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <array>
#include <cerrno>
#include <climits>
#include <map>
#include <ranges>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "config/resolve.hpp"
#include "config/yaml_edit.hpp"
#include "config/yaml_util.hpp"
#include "util/fs.hpp"
#include "util/private_file.hpp"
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

// `v` with every value below a secret-looking key, or all of it when `secret`, replaced by "***".
Value masked(const Value& v, bool secret) {
  if (const auto* m = v.map()) {
    Value::Map out;
    for (const auto& [key, sub] : *m) out.emplace(key, masked(sub, secret || looksSecret(key)));
    return out;
  }
  return secret ? Value("***") : v;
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
  return ::lstat(path.c_str(), &st) == 0;
}

constexpr std::string_view kUnchanged = "; the config file was not changed";

// A symbolic link at the file's place is never written through: a link planted there could make
// a write replace any file of the user's (the token cache, say) with YAML.
errs::Result<void> refuseLink(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return {};
  std::array<char, PATH_MAX> buf{};
  const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size() - 1);
  const std::string target = n > 0 ? std::string(buf.data(), static_cast<std::size_t>(n)) : "(unreadable)";
  const std::string absolute = target.starts_with('/') ? target : util::JoinPath(util::Dirname(path), target);
  return errs::fail(errs::WithHint(
      errs::ConfigErrorf("{} is a symbolic link to {}; tamrix does not write through links{}",
                         util::EscapeControls(path), util::Quote(target), kUnchanged),
      fmt::format("to change the file it points to, name it with --config {}; or replace the link with a "
                  "regular file",
                  util::Quote(absolute))));
}

// Whether OpenRegularNoFollow refused a symbolic link at the path.
bool isLinkError(const errs::error& err) {
  return err.sysErrno() == ELOOP;
}

// The file's text for a change, read under the lock: a symbolic link at the path, planted even
// after refuseLink looked, is refused here rather than read through.
errs::Result<std::string> readForChange(const std::string& path) {
  auto f = util::OpenRegularNoFollow(path, O_RDONLY);
  if (!f && isLinkError(f.error())) {
    TRY(refuseLink(path));
    // Gone again before it could be named: refused all the same.
    return errs::fail(
        errs::ConfigErrorf("{}; tamrix does not write through links{}", f.error().text(), kUnchanged));
  }
  if (!f) return errs::fail(f.error());
  auto text = util::ReadAll(f->fd, path, 0, kMaxConfigSize);
  if (!text && text.error().sysErrno() == EFBIG) {
    return errs::fail(errs::Errorf("{} is larger than {}", path, util::FormatSize(kMaxConfigSize)));
  }
  return text;
}

// Writes the file in place of whatever is at its path by then: a symbolic link planted after the
// file was read is replaced by the new file, never written through, so its target stays as it was.
errs::Result<void> replaceFile(const std::string& path, std::string_view content) {
  if (auto w = util::WriteFileAtomic(path, content, 0600, util::Links::Replace); !w) {
    return errs::fail(errs::ConfigErrorf("write {}: {}", path, w.error().text()));
  }
  return {};
}

// The top-level keys a configuration file may have: lower-cased, and as they are spelled.
std::map<std::string, std::string> configTopLevelKeys() {
  std::map<std::string, std::string> out;
  for (const auto& k : SettingKeys()) {
    std::string top = k.path.substr(0, k.path.find('.'));
    out.emplace(util::ToLower(top), std::move(top));
  }
  return out;
}

// A file whose top-level keys are not those of a configuration file is some other file (a link
// or --config pointing at the token cache, say): it is not written over.
errs::Result<void> refuseForeignFile(const std::string& path, const Value::Map& settings) {
  const std::map<std::string, std::string> known = configTopLevelKeys();
  std::vector<std::string> foreign;
  for (const auto& [key, value] : settings) {
    if (!known.contains(key)) foreign.push_back(util::Quote(key));
  }
  if (foreign.empty()) return {};
  return errs::fail(errs::WithHint(
      errs::ConfigErrorf("{} does not look like a tamrix configuration file: its top-level key{} {} {} not "
                         "configuration keys{}",
                         util::EscapeControls(path), foreign.size() == 1 ? "" : "s", fmt::join(foreign, ", "),
                         foreign.size() == 1 ? "is" : "are", kUnchanged),
      fmt::format("configuration keys are {}; name another file with --config, or remove those keys",
                  fmt::join(std::views::values(known), ", "))));
}

// The known key `key` names (any letter case; an environment block's keys under any name).
std::optional<SettingKey> knownKey(std::string_view key) {
  const std::vector<std::string> parts = util::Split(key, '.');
  std::vector<std::string> envs = KnownEnvironmentNames();
  if (parts.size() > 2 && util::EqualFold(parts[0], "environments")) envs = {parts[1]};
  for (auto& k : SettingKeys(envs)) {
    if (util::EqualFold(k.path, key)) return std::move(k);
  }
  return std::nullopt;
}

// The value as the file should hold it: booleans and whole numbers unquoted, texts quoted only
// where YAML needs it.
std::string scalarFor(const std::optional<SettingKey>& known, std::string_view value) {
  const bool digits = !value.empty() && value.find_first_not_of("0123456789") == std::string_view::npos;
  if (known && known->kind == SettingKind::Boolean) {
    if (auto b = ParseBool(value)) return *b ? "true" : "false";
  }
  if (known && digits &&
      (known->kind == SettingKind::Retries || known->kind == SettingKind::Size ||
       known->kind == SettingKind::Duration)) {
    return std::string(value);
  }
  return YAMLScalar(value);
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
  return decodeSettings(LoadResult{});
}

errs::Result<LoadResult> Loader::LoadText(std::string_view text) {
  TRY_ASSIGN(std::string path, ResolvedPath());
  v_.SetConfig({});
  auto file = parseConfig(text);
  if (!file) return errs::fail(errs::ConfigErrorf("read {}: {}", path, file.error().text()));
  v_.SetConfig(std::move(file->settings), std::move(file->lines));
  return decodeSettings(LoadResult{.schema = {}, .found = true});
}

errs::Result<LoadResult> Loader::decodeSettings(LoadResult out) const {
  std::string key;
  auto schema = DecodeSchema(v_.AllSettings(), &key);
  if (!schema) {
    // A key that cannot be looked up again by its dotted name (one holding a dot of its own) can
    // only have come from the file.
    const auto found = v_.GetWithOrigins(key);
    if ((!found || found->empty()) && out.found) {
      TRY_ASSIGN(const std::string path, ResolvedPath());
      return errs::fail(errs::ConfigErrorf("file:{}: {}", path, schema.error().text()));
    }
    return errs::fail(Blame(errs::ConfigErrorf("{}", schema.error().text()), key));
  }
  out.schema = std::move(*schema);
  return out;
}

errs::error Loader::Blame(const errs::error& err, std::string_view key,
                          std::span<const FlagSetting> flags) const {
  const errs::Error* rec = errs::AsError(err);
  auto found = v_.GetWithOrigins(key, flags);
  if (!rec || !found || found->empty()) return err;
  const Origin& origin = found->front().origin;
  auto blamed = std::make_shared<errs::Error>(*rec);
  blamed->Message = OriginText(origin) + ": " + rec->Message;
  switch (origin.source) {
    case Origin::Source::Env:
      blamed->Hint =
          fmt::format("correct {} or unset it; the configuration file is not at fault", origin.name);
      break;
    case Origin::Source::Flag:
      blamed->Hint = fmt::format("correct the value of {}", origin.name);
      break;
    default:
      break;
  }
  return errs::error(std::move(blamed));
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
  TRY(refuseLink(path));
  TRY_ASSIGN(auto lock, lockFile(path));
  util::RemoveStaleTemps(path);
  TRY(refuseLink(path));
  // Another process may have written the file since the first look.
  if (!force && exists(path)) return alreadyThere();
  // --force replaces a configuration file, whatever state it is in, but not some other file.
  if (auto text = readForChange(path); text) {
    if (auto file = parseConfig(*text); file) TRY(refuseForeignFile(path, file->settings));
  } else if (text.error().record() != nullptr) {
    return errs::fail(text.error());  // a link, refused
  }
  TRY(replaceFile(path, std::string(kStarterHeader) + MarshalSchema(StarterConfig())));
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
  if (util::EscapeControls(value) != value) {
    return errs::fail(errs::ConfigErrorf(
        "invalid value {} for {}: control characters and invalid UTF-8 are not allowed in settings{}",
        util::Quote(value), key, kUnchanged));
  }
  // A key outside the configuration's sections would make the file look like some other file.
  if (!configTopLevelKeys().contains(util::ToLower(key.substr(0, key.find('.'))))) {
    return errs::fail(errs::ConfigErrorf("unknown config key {}{}", util::Quote(key), kUnchanged));
  }
  TRY_ASSIGN(std::string path, ResolvedPath());
  auto readFailed = [&](const errs::error& e) {
    return errs::fail(errs::ConfigErrorf("read {}: {}", path, e.text()));
  };
  TRY(refuseLink(path));
  // A first look decides whether the directory has to be made (the lock file lives in it).
  if (auto first = readConfigFile(path); isMissing(first)) {
    if (auto made = util::MkdirAll(util::Dirname(path), 0700); !made) {
      return errs::fail(errs::ConfigErrorf("create config dir: {}", made.error().text()));
    }
  } else if (!first) {
    return readFailed(first.error());
  }
  TRY_ASSIGN(auto lock, lockFile(path));
  util::RemoveStaleTemps(path);
  TRY(refuseLink(path));  // planted while this process waited for the lock

  auto text = readForChange(path);
  if (isMissing(text)) {
    // Without a file the change goes into the starter file; both are written together below, so
    // a refused change leaves no file behind.
    text = std::string(kStarterHeader) + MarshalSchema(StarterConfig());
  } else if (!text) {
    return readFailed(text.error());
  }
  auto file = parseConfig(*text);
  if (!file) return readFailed(file.error());
  TRY(refuseForeignFile(path, file->settings));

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
  if (!check) return errs::fail(errs::ConfigErrorf("{}{}", check.error().text(), kUnchanged));
  if (errs::error broken = newResolveFailure(current.AllSettings(), *check)) {
    return errs::fail(errs::ConfigErrorf("{}{}", broken.text(), kUnchanged));
  }
  // The file keeps every byte the user wrote except the one value; a value that came from a
  // TAMRIX_ variable or a built-in default stays where it came from.
  const std::optional<SettingKey> known = knownKey(key);
  auto edited = EditYAMLValue(*text, known ? known->path : std::string(key), scalarFor(known, value));
  if (!edited) return errs::fail(errs::ConfigErrorf("{}: {}{}", path, edited.error().text(), kUnchanged));
  // What the next Load will read must load: within the size limit, and decoding as checked above.
  if (edited->size() > kMaxConfigSize) {
    return errs::fail(errs::ConfigErrorf("{} would grow to {} bytes, past the limit of {}{}", path,
                                         edited->size(), util::FormatSize(kMaxConfigSize), kUnchanged));
  }
  auto reread = parseConfig(*edited);
  if (!reread) return errs::fail(errs::ConfigErrorf("{}: {}{}", path, reread.error().text(), kUnchanged));
  next = current;
  next.SetConfig(std::move(reread->settings), std::move(reread->lines));
  if (auto decoded = DecodeSchema(next.AllSettings()); !decoded) {
    return errs::fail(errs::ConfigErrorf("{}{}", decoded.error().text(), kUnchanged));
  }
  TRY(replaceFile(path, *edited));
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
    Value value = masked(s.value, looksSecret(s.key));
    out.push_back({std::move(s.key), std::move(value), OriginText(s.origin)});
  }
  return out;
}

std::optional<Value> Loader::Get(std::string_view key) const {
  auto v = v_.Get(key);
  if (!v) return v;
  return masked(*v, looksSecret(key));
}

std::optional<std::vector<SettingOrigin>> Loader::GetWithOrigins(std::string_view key,
                                                                 std::span<const FlagSetting> flags) const {
  auto found = v_.GetWithOrigins(key, flags);
  if (!found) return std::nullopt;
  std::vector<SettingOrigin> out;
  for (auto& s : *found) {
    Value value = masked(s.value, looksSecret(s.key));
    out.push_back({std::move(s.key), std::move(value), OriginText(s.origin)});
  }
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
  return *masked(Value(m), false).map();
}

}  // namespace tamrix::config
