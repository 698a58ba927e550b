#include "cli/cmd/config_view.hpp"

#include "cli/context.hpp"

namespace tamrix::cli {

std::unique_ptr<Command> newConfigViewCmd(Factory& f, RunFunc<ConfigViewOptions> runF) {
  auto cmd = std::make_unique<Command>("view", "Print the merged effective config (secrets redacted)");
  auto opts = NewOptions<ConfigViewOptions>(f);
  BindRun(*cmd, opts, runF ? std::move(runF) : runConfigView);
  return cmd;
}

errs::Result<void> runConfigView(ConfigViewOptions& opts) {
  Factory& f = *opts.f;
  TRY_ASSIGN(rootContext * ctx, f.Context());
  TRY_ASSIGN(const std::string yaml, ctx->loader->View());
  return f.io.Out().Write(yaml);
}

}  // namespace tamrix::cli
