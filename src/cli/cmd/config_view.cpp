#include "cli/cmd/config_view.hpp"

#include "cli/context.hpp"
#include "config/value.hpp"
#include "util/strings.hpp"

namespace tamrix::cli {

std::unique_ptr<Command> newConfigViewCmd(Factory& f, RunFunc<ConfigViewOptions> runF) {
  auto cmd = std::make_unique<Command>("view", "Print the merged effective config (secrets redacted)");
  auto opts = NewOptions<ConfigViewOptions>(f);
  cmd->Flags().Bool("origin",
                    "Show where each value comes from: default, file:PATH:LINE, env:VARIABLE or flag:--FLAG",
                    0, &opts->origin);
  BindRun(*cmd, opts, runF ? std::move(runF) : runConfigView);
  return cmd;
}

errs::Result<void> runConfigView(ConfigViewOptions& opts) {
  Factory& f = *opts.f;
  TRY_ASSIGN(rootContext * ctx, f.Context());
  if (opts.origin) {
    TRY_ASSIGN(const auto settings, ctx->loader->ViewWithOrigins(ctx->flagSettings));
    return printOrigins(f, settings);
  }
  TRY_ASSIGN(const std::string yaml, ctx->loader->View());
  return f.io.Out().Write(yaml);
}

errs::Result<void> printOrigins(const Factory& f, const std::vector<config::SettingOrigin>& settings) {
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
  return f.io.Out().Write(out);
}

}  // namespace tamrix::cli
