#include "cli/commands.hpp"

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

errs::Result<void> runConfigInit(Command& cmd, const Args&) { return errs::fail(notAvailable(cmd)); }
errs::Result<void> runConfigPath(Command& cmd, const Args&) { return errs::fail(notAvailable(cmd)); }
errs::Result<void> runConfigView(Command& cmd, const Args&) { return errs::fail(notAvailable(cmd)); }
errs::Result<void> runConfigSet(Command& cmd, const Args&) { return errs::fail(notAvailable(cmd)); }
errs::Result<void> runConfigGet(Command& cmd, const Args&) { return errs::fail(notAvailable(cmd)); }
errs::Result<void> runConfigEnvs(Command& cmd, const Args&) { return errs::fail(notAvailable(cmd)); }

}  // namespace tamrix::cli
