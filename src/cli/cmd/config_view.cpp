/*
 * Builds `config view` and the helpers that show settings with their origins. Without flags the
 * loader's merged YAML is printed as is. --origin alone asks the loader for each file setting's
 * origin with this invocation's flags laid over. --effective prints effectiveSettings instead, the
 * resolved values a command would use, each with an origin, and also goes through printOrigins
 * when --origin is given too. Each form switches to a structured record when an explicit
 * structured format was chosen.
 */
#include "cli/cmd/config_view.hpp"

#include "api/url.hpp"
#include "cli/context.hpp"
#include "config/value.hpp"
#include "util/fs.hpp"
#include "util/strings.hpp"
#include "util/timeutil.hpp"

namespace tamrix::cli {

std::unique_ptr<Command> newConfigViewCmd(Factory& f, RunFunc<ConfigViewOptions> runF) {
  auto cmd = std::make_unique<Command>("view", "Print the merged effective config (secrets redacted)");
  auto opts = NewOptions<ConfigViewOptions>(f);
  // Both flags are written straight into the options the handler reads.
  cmd->Flags().Bool("origin",
                    "Show where each value comes from: default, file:PATH:LINE, env:VARIABLE or flag:--FLAG",
                    0, &opts->origin);
  cmd->Flags().Bool("effective",
                    "Show the settings a command of the selected environment uses, after the environment's "
                    "own keys, the variables and the flags",
                    0, &opts->effective);
  BindRun(*cmd, opts, runF ? std::move(runF) : runConfigView);
  return cmd;
}

errs::Result<void> runConfigView(ConfigViewOptions& opts) {
  Factory& f = *opts.f;
  TRY_ASSIGN(rootContext * ctx, f.Context());
  // --effective is checked first, so with both flags the effective settings are listed with
  // origins, not the loader's file view.
  if (opts.effective) {
    const auto settings = effectiveSettings(*ctx);
    if (opts.origin) return printOrigins(f, settings);
    if (const std::string format = explicitStructuredFormat(f); !format.empty()) {
      auto record = nlohmann::ordered_json::object();
      // One member per setting, keyed by its name, in effectiveSettings' order.
      for (const auto& s : settings) record[s.key] = settingJSON(s.value);
      return renderAs(f, format, output::Value::Of(std::move(record)));
    }
    std::string out;
    for (const auto& s : settings)
      out += util::EscapeControls(s.key) + ": " + config::FlowYAML(s.value) + "\n";
    return f.io.Out().Write(out);
  }
  if (opts.origin) {
    TRY_ASSIGN(const auto settings, ctx->loader->ViewWithOrigins(ctx->flagSettings));
    return printOrigins(f, settings);
  }
  // The plain view passes the loader's YAML through without escaping or reformatting.
  TRY_ASSIGN(const std::string yaml, ctx->loader->View());
  return f.io.Out().Write(yaml);
}

std::vector<config::SettingOrigin> effectiveSettings(const rootContext& ctx) {
  const config::Resolved& r = ctx.resolved;
  const config::ResolvedKeys& k = r.Keys;
  // Where the value of `key` comes from, with this invocation's flags laid over the settings; a
  // built-in value that no key holds is a default.
  const auto origin = [&ctx](const std::string& key) -> std::string {
    // Only the first origin that GetWithOrigins returns is used; no match, or an empty list,
    // counts as "default".
    const auto found = ctx.loader->GetWithOrigins(key, ctx.flagSettings);
    return found && !found->empty() ? found->front().origin : "default";
  };
  // An empty resolved key means no key supplied the value, so the defaults.* path is asked for its
  // origin instead.
  const auto keyOr = [](const std::string& key, const char* fallback) {
    return key.empty() ? fallback : key;
  };
  // Anything but an override source is shown as compiled-in. For an override, the origin of
  // baseUrlOverride is used when a key holds one; otherwise the override is credited to the
  // TAMRIX_BASE_URL variable.
  std::string baseURLOrigin = "compiled-in";
  if (r.BaseURLSource == config::kSourceOverride) {
    const auto found = ctx.loader->GetWithOrigins("baseUrlOverride", ctx.flagSettings);
    baseURLOrigin = found && !found->empty() ? found->front().origin : "env:TAMRIX_BASE_URL";
  }
  // This list fixes the output order. The document and partner settings pass their resolved keys
  // with no defaults.* fallback.
  return {
      {"environment", r.Env, origin("activeEnvironment")},
      {"baseUrl", api::DisplayURL(r.BaseURL), baseURLOrigin},
      {"timeout", util::FormatDuration(r.Timeout), origin(keyOr(k.Timeout, "defaults.timeout"))},
      {"retries", r.Retries, origin(keyOr(k.Retries, "defaults.retries"))},
      {"output", r.Output, origin(keyOr(k.Output, "defaults.output"))},
      {"insecure", r.Insecure, origin(keyOr(k.Insecure, "defaults.insecure"))},
      {"logFormat", r.LogFormat, origin(keyOr(k.LogFormat, "defaults.logFormat"))},
      {"audit.enabled", ctx.schema.Audit.Enabled, origin("audit.enabled")},
      {"audit.path", ctx.schema.Audit.Path, origin("audit.path")},
      {"documents.defaultDocumentType", r.DefaultDocumentType, origin(k.DefaultDocumentType)},
      {"documents.maxFileSize", util::FormatSize(r.MaxFileSize), origin(k.MaxFileSize)},
      {"partner.strictJurisdiction", r.StrictJurisdiction, origin(k.StrictJurisdiction)},
  };
}

errs::Result<void> printOrigins(const Factory& f, const std::vector<config::SettingOrigin>& settings) {
  // Structured output keeps the input order as an array of records.
  if (const std::string format = explicitStructuredFormat(f); !format.empty()) {
    auto list = nlohmann::ordered_json::array();
    for (const auto& s : settings) {
      list.push_back({{"key", s.key}, {"value", settingJSON(s.value)}, {"origin", s.origin}});
    }
    return renderAs(f, format, output::Value::Of(std::move(list)));
  }
  std::string out;
  for (const auto& s : settings) {
    // File paths and values are the user's own text: no raw control characters on a terminal.
    out += util::EscapeControls(s.origin) + "\t" + util::EscapeControls(s.key) + ": " +
           config::FlowYAML(s.value) + "\n";
  }
  // Tab-separated lines, one per setting, with no header line.
  return f.io.Out().Write(out);
}

}  // namespace tamrix::cli
