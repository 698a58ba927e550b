/*
 * Builds `config set` and the checks it runs before writing. CheckConfigSetting first lets the
 * loader refuse unwritable keys, then finds the key case-insensitively among the known settings,
 * then tests the value against that key's kind. Refusals carry text from acceptedValues or
 * ConfigKeyAdvice. runConfigSet persists through the loader only after the check passes, then
 * reports the change as text or as a structured record.
 */
#include "cli/cmd/config_set.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "api/identity.hpp"
#include "cli/complete_values.hpp"
#include "cli/context.hpp"
#include "config/environments.hpp"
#include "config/resolve.hpp"
#include "config/schema.hpp"
#include "output/output.hpp"
#include "util/strings.hpp"
#include "util/timeutil.hpp"

namespace tamrix::cli {

namespace {

using config::SettingKind;

// Appended to each refusal message that CheckConfigSetting builds itself.
constexpr std::string_view kUnchanged = "; the config file was not changed";

// What a value of `kind` must look like, as a refusal names it.
std::string acceptedValues(SettingKind kind) {
  // For output format, log format and retries, the text is built from the same lists and bound
  // that acceptsValue tests against, so the refusal names exactly what would pass.
  switch (kind) {
    case SettingKind::Text:
      return "any text";
    case SettingKind::Environment:
      return fmt::format("one of {}", fmt::join(config::KnownEnvironmentNames(), ", "));
    case SettingKind::OutputFormat:
      return fmt::format("one of {} (any letter case)", fmt::join(output::kFormats, ", "));
    case SettingKind::Duration:
      return "a duration longer than zero, such as 30s, 1m30s or 500ms";
    case SettingKind::Retries:
      return fmt::format("a whole number from 0 to {}", config::kMaxRetries);
    case SettingKind::Boolean:
      return fmt::format("true or false (also {}, {})", fmt::join(config::kTrueTexts, ", "),
                         fmt::join(config::kFalseTexts, ", "));
    case SettingKind::Size:
      return "a size larger than zero, such as 50MiB, 10MB, 512k or 1048576 (bytes)";
    case SettingKind::DocumentType:
      return fmt::format("one of {} (exact letter case)", fmt::join(api::KnownDocumentTypes(), ", "));
    case SettingKind::LogFormat:
      return fmt::format("one of {} (any letter case)", fmt::join(config::kLogFormats, ", "));
  }
  // Reached only for a kind value outside the enumerators; gives empty text.
  return "";
}

// Whether `value` is one that a key of `kind` can take, as later commands will read it.
bool acceptsValue(SettingKind kind, std::string_view value) {
  switch (kind) {
    case SettingKind::Text:
      return true;
    case SettingKind::Environment:
      // Only this kind trims Unicode spaces before parsing, so " dev " is tested as "dev".
      return static_cast<bool>(config::ParseEnvironment(util::TrimUnicodeSpace(value)));
    case SettingKind::OutputFormat:
      // The value is lowercased before the lookup; the list entries are compared as they are.
      return std::ranges::find(output::kFormats, util::ToLower(value)) != std::end(output::kFormats);
    case SettingKind::Duration: {
      auto d = util::ParseDuration(value);
      // A duration that parses but is zero or negative is refused, so "0s" fails.
      return d && *d > std::chrono::nanoseconds(0);
    }
    case SettingKind::Retries: {
      int64_t n = -1;
      // from_chars takes no leading '+' or space. "12x" parses 12 but stops before the end, so it
      // is refused. "-1" parses but fails n >= 0. A too-large number sets ec to
      // result_out_of_range. The empty check refuses "".
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      return !value.empty() && ec == std::errc() && end == value.data() + value.size() && n >= 0 &&
             n <= config::kMaxRetries;
    }
    case SettingKind::Boolean:
      return config::ParseBool(value).has_value();
    case SettingKind::Size: {
      auto size = config::ParseSize(value);
      // A size that parses to 0 is refused.
      return size && *size > 0;
    }
    case SettingKind::DocumentType:
      return api::IsValidDocumentType(value);
    case SettingKind::LogFormat:
      return std::ranges::find(config::kLogFormats, util::ToLower(value)) != std::end(config::kLogFormats);
  }
  return false;
}

// The keys for a hint: those of the environment blocks once, with <env> for the name.
std::string knownKeys(const std::vector<config::SettingKey>& keys) {
  // front() needs at least one known environment name; the first name's block stands for all.
  const std::vector<std::string> envs = config::KnownEnvironmentNames();
  const std::string blockPrefix = "environments." + envs.front() + ".";
  std::vector<std::string> shown;
  for (const auto& k : keys) {
    // With environments dev and prod, environments.dev.auth.username is shown once as
    // environments.<env>.auth.username. Its prod twin is dropped, and so is any environments.* key
    // outside the first block.
    if (k.path.starts_with("environments.")) {
      if (k.path.starts_with(blockPrefix))
        shown.push_back("environments.<env>." + k.path.substr(blockPrefix.size()));
      continue;
    }
    shown.push_back(k.path);
  }
  return fmt::format("{} (<env>: {})", fmt::join(shown, ", "), fmt::join(envs, ", "));
}

}  // namespace

// Starts from the spelling-close paths, then adds every known path whose lowercase form ends in
// "." plus the lowercased key, skipping ones already present. "auth.username" thus also brings in
// environments.dev.auth.username.
std::string ConfigKeyAdvice(std::string_view key) {
  const std::vector<config::SettingKey> keys = config::SettingKeys();
  std::vector<std::string> paths;
  paths.reserve(keys.size());
  for (const auto& k : keys) paths.push_back(k.path);
  std::vector<std::string> close = util::CloseMatches(key, paths);
  const std::string tail = "." + util::ToLower(key);
  for (const auto& p : paths) {
    if (util::ToLower(p).ends_with(tail) && std::ranges::find(close, p) == close.end()) close.push_back(p);
  }
  return util::DidYouMean(close) + "Known keys: " + knownKeys(keys) + ".";
}

errs::Result<void> CheckConfigSetting(std::string_view key, std::string_view value) {
  // Runs before the lookup, so an unwritable key gets the loader's refusal even when it is also
  // unknown.
  TRY(config::RefuseUnwritableKey(key));
  const std::vector<config::SettingKey> keys = config::SettingKeys();
  // A case-insensitive match; the refusal below names known->path, the canonical spelling.
  auto known = std::ranges::find_if(keys, [&](const auto& k) { return util::EqualFold(k.path, key); });
  if (known == keys.end()) {
    return errs::fail(errs::WithHint(
        errs::ConfigErrorf("unknown config key {}{}", util::Quote(key), kUnchanged), ConfigKeyAdvice(key)));
  }
  if (!acceptsValue(known->kind, value)) {
    return errs::fail(errs::ConfigErrorf("invalid value {} for {}: expected {}{}", util::Quote(value),
                                         known->path, acceptedValues(known->kind), kUnchanged));
  }
  return {};
}

std::unique_ptr<Command> newConfigSetCmd(Factory& f, RunFunc<ConfigSetOptions> runF) {
  auto cmd = std::make_unique<Command>(
      "set <key> <value>", "Set a config value (refuses keys matching password/token/secret/baseUrl)");
  cmd->Args = ExactArgs(2);
  // May name a new file with --config.
  cmd->Annotations[std::string(kConfigAnnotation)] = kConfigCreates;
  // The first argument completes as a key; the second completes as a value for the key already
  // given.
  cmd->CompleteArgs = [&f](std::span<const std::string> words, std::span<const std::string> args) {
    return args.empty() ? configKeyCandidates(f, words, true) : configValueCandidates(args.front());
  };
  auto opts = NewOptions<ConfigSetOptions>(f);
  BindRun(*cmd, opts, runF ? std::move(runF) : runConfigSet);
  return cmd;
}

errs::Result<void> runConfigSet(ConfigSetOptions& opts) {
  Factory& f = *opts.f;
  TRY_ASSIGN(rootContext * ctx, f.Context());
  const std::string& key = opts.args.at(0);
  const std::string& value = opts.args.at(1);
  // Nothing is written unless the check passes. The key then goes to the loader as typed, not in
  // the canonical spelling the check matched.
  TRY(CheckConfigSetting(key, value));
  TRY(ctx->loader->SetAndPersist(key, value));
  if (const std::string format = explicitStructuredFormat(f); !format.empty()) {
    // The path is resolved only for structured output, after the write succeeded.
    TRY_ASSIGN(const std::string path, ctx->loader->ResolvedPath());
    return renderAs(f, format, output::Value::Of({{"key", key}, {"value", value}, {"path", path}}));
  }
  return f.io.Out().Write(fmt::format("Set {} = {}\n", key, util::Quote(value)));
}

}  // namespace tamrix::cli
