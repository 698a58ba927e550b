/*
 * Builds the `config path` command and its handler. The handler takes the root context from the
 * factory and asks its loader for the resolved file path. It writes that path as a one-key record,
 * {"path": PATH}, when an explicit structured format was chosen, otherwise as a bare line.
 */
#include "cli/cmd/config_path.hpp"

#include "cli/context.hpp"

namespace tamrix::cli {

std::unique_ptr<Command> newConfigPathCmd(Factory& f, RunFunc<ConfigPathOptions> runF) {
  auto cmd = std::make_unique<Command>("path", "Print the resolved config-file path");
  // Tells where the file is even when it is broken.
  cmd->Annotations[std::string(kConfigAnnotation)] = kConfigLocates;
  auto opts = NewOptions<ConfigPathOptions>(f);
  // A non-empty runF replaces runConfigPath; the name and annotation stay the same.
  BindRun(*cmd, opts, runF ? std::move(runF) : runConfigPath);
  return cmd;
}

errs::Result<void> runConfigPath(ConfigPathOptions& opts) {
  Factory& f = *opts.f;
  TRY_ASSIGN(rootContext * ctx, f.Context());
  TRY_ASSIGN(const std::string path, ctx->loader->ResolvedPath());
  if (const std::string format = explicitStructuredFormat(f); !format.empty()) {
    return renderAs(f, format, output::Value::Of({{"path", path}}));
  }
  return f.io.Out().Write(path + "\n");
}

}  // namespace tamrix::cli
