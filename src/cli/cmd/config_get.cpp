#include "cli/cmd/config_get.hpp"

#include "cli/context.hpp"
#include "config/value.hpp"

namespace tamrix::cli {

std::unique_ptr<Command> newConfigGetCmd(Factory& f, RunFunc<ConfigGetOptions> runF) {
  auto cmd = std::make_unique<Command>("get <key>", "Print one config value (respects --env)");
  cmd->Args = ExactArgs(1);
  auto opts = NewOptions<ConfigGetOptions>(f);
  BindRun(*cmd, opts, runF ? std::move(runF) : runConfigGet);
  return cmd;
}

errs::Result<void> runConfigGet(ConfigGetOptions& opts) {
  Factory& f = *opts.f;
  TRY_ASSIGN(rootContext * ctx, f.Context());
  const auto value = ctx->loader->SettingsReader().Get(opts.args.at(0));
  return f.io.Out().Write((value ? config::FormatValue(*value) : std::string("(unset)")) + "\n");
}

}  // namespace tamrix::cli
