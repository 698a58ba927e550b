/*
 * Registers config init and runs it: the loader writes a starter configuration file, with --force
 * passed through for an existing one, and the path written is announced unless output is quiet.
 */
#include "cli/cmd/config_init.hpp"

#include "cli/context.hpp"

namespace tamrix::cli {

std::unique_ptr<Command> newConfigInitCmd(Factory& f, RunFunc<ConfigInitOptions> runF) {
  auto cmd = std::make_unique<Command>("init", "Write a starter config file at the OS-default path");
  // The way out of a broken configuration file: runs whatever state the file is in.
  cmd->Annotations[std::string(kConfigAnnotation)] = kConfigReplaces;
  auto opts = NewOptions<ConfigInitOptions>(f);
  cmd->Flags().Bool("force", "Overwrite an existing config file", 0, &opts->force);
  BindRun(*cmd, opts, runF ? std::move(runF) : runConfigInit);
  return cmd;
}

errs::Result<void> runConfigInit(ConfigInitOptions& opts) {
  Factory& f = *opts.f;
  TRY_ASSIGN(rootContext * ctx, f.Context());
  // A failure to write returns here, before any message is printed.
  TRY_ASSIGN(const std::string path, ctx->loader->WriteStarter(opts.force));
  // Quiet only silences the note; the file has already been written.
  if (f.io.Quiet()) return {};
  return f.io.Out().Write(
      fmt::format("Wrote starter config to: {}\nDefaults to env=dev. To switch: edit activeEnvironment, or "
                  "pass --env test|prod.\n",
                  path));
}

}  // namespace tamrix::cli
