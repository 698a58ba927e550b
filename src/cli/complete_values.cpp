#include "cli/complete_values.hpp"

#include <algorithm>
#include <optional>

#include "config/environments.hpp"
#include "config/loader.hpp"
#include "config/resolve.hpp"
#include "output/output.hpp"
#include "secret/file_backend.hpp"
#include "secret/store.hpp"
#include "util/fs.hpp"
#include "util/strings.hpp"

namespace tamrix::cli {

namespace {

struct LoadedConfig {
  config::Loader loader;
  config::Schema schema;
};

// The configuration the words name, loaded; nothing when it cannot be read (the shell then offers
// nothing rather than an error in the middle of a command line).
std::optional<LoadedConfig> loadedFor(const Factory& f, std::span<const std::string> words) {
  config::Loader loader(flagValueIn(words, "config"), f.stop);
  auto loaded = loader.Load();
  if (!loaded) return std::nullopt;
  return LoadedConfig{.loader = std::move(loader), .schema = std::move(loaded->schema)};
}

}  // namespace

std::string flagValueIn(std::span<const std::string> words, std::string_view name) {
  const std::string flag = "--" + std::string(name);
  std::string value;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i] == "--") break;
    if (words[i] == flag && i + 1 < words.size()) {
      value = words[++i];
    } else if (words[i].starts_with(flag + "=")) {
      value = words[i].substr(flag.size() + 1);
    }
  }
  return value;
}

std::vector<std::string> configKeyCandidates(Factory& f, std::span<const std::string> words, bool forSet) {
  auto loader = loadedFor(f, words);
  std::vector<std::string> envs = config::KnownEnvironmentNames();
  std::vector<std::string> held;
  if (loader) {
    held = loader->loader.SettingsReader().AllKeys();
    for (const auto& key : held) {
      // environments.<name>.… names an environment block the schema keys should cover too.
      auto parts = util::Split(key, '.');
      if (parts.size() > 2 && parts[0] == "environments" && std::ranges::find(envs, parts[1]) == envs.end()) {
        envs.push_back(parts[1]);
      }
    }
  }
  std::vector<std::string> keys = config::SchemaKeys(envs);
  if (!forSet) keys.emplace_back("baseUrlOverride");
  for (const auto& key : held) {
    bool known = std::ranges::any_of(keys, [&](const std::string& k) { return util::EqualFold(k, key); });
    if (!known && !(forSet && key == "baseurloverride")) keys.push_back(key);
  }
  return keys;
}

std::vector<std::string> configValueCandidates(std::string_view key) {
  const std::string lower = util::ToLower(key);
  if (lower == "activeenvironment") return config::KnownEnvironmentNames();
  if (lower.ends_with(".output") && (lower.starts_with("defaults.") || lower.starts_with("environments."))) {
    return {std::begin(output::kFormats), std::end(output::kFormats)};
  }
  if (lower.ends_with(".insecure") || lower == "audit.enabled" ||
      lower.ends_with(".partner.strictjurisdiction")) {
    return {"true", "false"};
  }
  return {};
}

std::vector<std::string> usernameCandidates(Factory& f, std::span<const std::string> words) {
  auto loaded = loadedFor(f, words);
  if (!loaded) return {};
  auto resolved = config::Resolve(flagValueIn(words, "env"), "", loaded->schema);
  if (!resolved) return {};
  auto indexed = secret::IndexedUsernames(resolved->Env, f.stop);
  std::vector<std::string> names = indexed ? *indexed : std::vector<std::string>{};
  // Users who signed in where no secret store worked have their tokens in tokens.json instead.
  // Its entries are read only for their names; a file that cannot be read offers none.
  auto cache = util::UserCacheDir();
  if (!cache) return names;
  secret::FileBackend file(util::JoinPath(util::JoinPath(*cache, "tamrix"), "tokens.json"), f.stop);
  if (auto entries = file.FindByEnv(resolved->Env)) {
    for (const secret::Entry& e : *entries) {
      if (std::ranges::find(names, e.Username) == names.end()) names.push_back(e.Username);
    }
  }
  return names;
}

void completeUsernames(Factory& f, Command& cmd) {
  cmd.Flags().SetCompleteFunc(
      "username", [&f](std::span<const std::string> words) { return usernameCandidates(f, words); });
}

}  // namespace tamrix::cli
