/*
 * Prints one configuration value read through the context's loader: as a key/value record when an
 * explicit structured format was asked for, otherwise as plain text. A key with no value is an
 * error only when it is not a known config key; a known but unset key prints "(unset)". With
 * --origin the loader's origins are used instead: a whole section goes through printOrigins, a
 * single setting is shown with its origin beside its value.
 */
#include "cli/cmd/config_get.hpp"

#include "cli/cmd/config_set.hpp"
#include "cli/cmd/config_view.hpp"
#include "cli/complete_values.hpp"
#include "cli/context.hpp"
#include "config/value.hpp"
#include "util/strings.hpp"

namespace tamrix::cli {

std::unique_ptr<Command> newConfigGetCmd(Factory& f, RunFunc<ConfigGetOptions> runF) {
  auto cmd = std::make_unique<Command>("get <key>", "Print one config value (respects --env)");
  cmd->Args = ExactArgs(1);
  cmd->CompleteArgs = [&f](std::span<const std::string> words, std::span<const std::string>) {
    return configKeyCandidates(f, words, false);
  };
  auto opts = NewOptions<ConfigGetOptions>(f);
  cmd->Flags().Bool("origin",
                    "Show where the value comes from: default, file:PATH:LINE, env:VARIABLE or flag:--FLAG",
                    0, &opts->origin);
  BindRun(*cmd, opts, runF ? std::move(runF) : runConfigGet);
  return cmd;
}

errs::Result<void> runConfigGet(ConfigGetOptions& opts) {
  Factory& f = *opts.f;
  TRY_ASSIGN(rootContext * ctx, f.Context());
  const std::string& key = opts.args.at(0);
  const std::string format = explicitStructuredFormat(f);
  // Values are masked as `config view` masks them, whatever the form asked for.
  const auto value = ctx->loader->Get(key);
  // Unknown and unset are told apart: an unknown key gets advice on the key, while a known key
  // with no value prints "(unset)" below.
  if (!value && !config::IsConfigKey(key)) {
    return errs::fail(
        errs::WithHint(errs::ConfigErrorf("unknown config key {}", util::Quote(key)), ConfigKeyAdvice(key)));
  }
  if (opts.origin) {
    const auto found = ctx->loader->GetWithOrigins(key, ctx->flagSettings);
    // A leaf is exactly one result whose key matches case-insensitively; several results, or one
    // with another key, mean a section, such as a key naming a whole environment.
    const bool leaf = found && found->size() == 1 && util::EqualFold(found->front().key, key);
    if (found && !leaf) return printOrigins(f, *found);  // a section: each of its settings
    if (!format.empty()) {
      // Null value and origin are kept so the record has the same shape whether the key is set or
      // not.
      nlohmann::ordered_json record = {{"key", key}, {"value", nullptr}, {"origin", nullptr}};
      if (found) {
        record["value"] = settingJSON(found->front().value);
        record["origin"] = found->front().origin;
      }
      return renderAs(f, format, output::Value::Of(std::move(record)));
    }
    if (!found) return f.io.Out().Write("(unset)\n");
    return f.io.Out().Write(util::EscapeControls(found->front().origin) + "\t" +
                            util::EscapeControls(config::FormatValue(found->front().value)) + "\n");
  }
  if (!format.empty()) {
    return renderAs(f, format,
                    output::Value::Of({{"key", key}, {"value", value ? settingJSON(*value) : nullptr}}));
  }
  if (!value) return f.io.Out().Write("(unset)\n");
  // A section as the file would hold it; a single value as it is, with no raw control characters.
  if (const auto* m = value->map()) return f.io.Out().Write(config::EmitYAML(*m));
  return f.io.Out().Write(util::EscapeControls(config::FormatValue(*value)) + "\n");
}

}  // namespace tamrix::cli
