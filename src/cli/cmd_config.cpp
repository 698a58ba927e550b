/*
 * Builds the config command group and its handlers. Each handler gets the invocation context and
 * hands the work to its config loader. init writes a starter file, path and view print the
 * resolved path and the merged settings, set persists one key, and get prints one value. envs
 * alone uses no context and lists the built-in environment names with their URLs.
 */
#include "cli/commands.hpp"
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/context.hpp"
#include "config/environments.hpp"
#include "config/value.hpp"
#include "util/strings.hpp"

namespace tamrix::cli {

std::unique_ptr<Command> newConfigCmd() {
  auto cmd = std::make_unique<Command>("config", "Manage the tamrix config file");
  cmd->AddCommand(newConfigInitCmd());
  cmd->AddCommand(newConfigPathCmd());
  cmd->AddCommand(newConfigViewCmd());
  cmd->AddCommand(newConfigSetCmd());
  cmd->AddCommand(newConfigGetCmd());
  cmd->AddCommand(newConfigEnvsCmd());
  return cmd;
}

std::unique_ptr<Command> newConfigInitCmd() {
  auto cmd = std::make_unique<Command>("init", "Write a starter config file at the OS-default path");
  cmd->Flags().Bool("force", "Overwrite an existing config file");
  cmd->Run = runConfigInit;
  return cmd;
}

std::unique_ptr<Command> newConfigPathCmd() {
  auto cmd = std::make_unique<Command>("path", "Print the resolved config-file path");
  cmd->Run = runConfigPath;
  return cmd;
}

std::unique_ptr<Command> newConfigViewCmd() {
  auto cmd = std::make_unique<Command>("view", "Print the merged effective config (secrets redacted)");
  cmd->Run = runConfigView;
  return cmd;
}

std::unique_ptr<Command> newConfigSetCmd() {
  auto cmd = std::make_unique<Command>(
      "set <key> <value>", "Set a config value (refuses keys matching password/token/secret/baseUrl)");
  cmd->Args = ExactArgs(2);
  cmd->Run = runConfigSet;
  return cmd;
}

std::unique_ptr<Command> newConfigGetCmd() {
  auto cmd = std::make_unique<Command>("get <key>", "Print one config value (respects --env)");
  cmd->Args = ExactArgs(1);
  cmd->Run = runConfigGet;
  return cmd;
}

std::unique_ptr<Command> newConfigEnvsCmd() {
  auto cmd = std::make_unique<Command>("envs", "List built-in environments and their resolved URLs");
  cmd->Run = runConfigEnvs;
  return cmd;
}

errs::Result<void> runConfigInit(Command& cmd, const Args&) {
  TRY_ASSIGN(auto ctx, contextFrom(cmd));
  // --force is passed straight to WriteStarter, which returns the path it wrote; that path is
  // echoed with a note on switching environments.
  TRY_ASSIGN(const std::string path, ctx->loader->WriteStarter(cmd.Flags().GetBool("force")));
  return cmd.OutOrStdout().Write(fmt::format(
      "Wrote starter config to: {}\nDefaults to env=dev. To switch: edit activeEnvironment, or pass --env test|prod.\n",
      path));
}

errs::Result<void> runConfigPath(Command& cmd, const Args&) {
  TRY_ASSIGN(auto ctx, contextFrom(cmd));
  TRY_ASSIGN(const std::string path, ctx->loader->ResolvedPath());
  return cmd.OutOrStdout().Write(path + "\n");
}

errs::Result<void> runConfigView(Command& cmd, const Args&) {
  TRY_ASSIGN(auto ctx, contextFrom(cmd));
  // The loader produces the whole text shown, including any redaction.
  TRY_ASSIGN(const std::string yaml, ctx->loader->View());
  return cmd.OutOrStdout().Write(yaml);
}

errs::Result<void> runConfigSet(Command& cmd, const Args& args) {
  TRY_ASSIGN(auto ctx, contextFrom(cmd));
  // ExactArgs(2) guarantees args[0] and args[1]; the confirmation is printed only after
  // SetAndPersist succeeds.
  TRY(ctx->loader->SetAndPersist(args[0], args[1]));
  return cmd.OutOrStdout().Write(fmt::format("Set {} = {}\n", args[0], util::Quote(args[1])));
}

errs::Result<void> runConfigGet(Command& cmd, const Args& args) {
  TRY_ASSIGN(auto ctx, contextFrom(cmd));
  const auto value = ctx->loader->SettingsReader().Get(args[0]);
  // A key with no value prints (unset) instead of failing, so get succeeds for any key once the
  // context loads.
  return cmd.OutOrStdout().Write((value ? config::FormatValue(*value) : std::string("(unset)")) + "\n");
}

errs::Result<void> runConfigEnvs(Command& cmd, const Args&) {
  auto rows = nlohmann::ordered_json::array();
  for (const auto& name : config::KnownEnvironmentNames()) {
    // An environment with no URL is still listed, with an empty url string.
    rows.push_back({{"env", name}, {"url", config::LookupURL(name).value_or("")}});
  }
  // Rendered through renderResultOrError as a JSON array of env and url pairs, in the order
  // KnownEnvironmentNames returns.
  return renderResultOrError(cmd, output::Value::Of(std::move(rows)));
}


}  // namespace tamrix::cli
