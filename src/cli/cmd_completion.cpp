/*
 * Provides the completion command, which prints a completion script for the whole command tree for
 * exactly one shell named as its argument.
 */
#include "cli/commands.hpp"
#include "cli/completion.hpp"
#include "util/strings.hpp"

namespace tamrix::cli {

std::unique_ptr<Command> newCompletionCmd() {
  auto cmd = std::make_unique<Command>("completion [bash|zsh|fish|powershell]", "Generate shell completion script");
  cmd->Long = "Output a shell-completion script for the named shell. Source it from your shell rc file.";
  cmd->DisableFlagsInUseLine = true;
  // Exactly one argument, limited to the names CompletionShells returns.
  cmd->Args = ExactValidArgs(1, CompletionShells());
  cmd->Run = runCompletion;
  return cmd;
}

errs::Result<void> runCompletion(Command& cmd, const Args& args) {
  // The argument rule normally guarantees one entry; an empty or unmatched name still ends as a
  // usage error quoting it.
  const std::string shell = args.empty() ? std::string() : args[0];
  auto script = CompletionScript(cmd.Root(), shell);
  if (!script) return errs::fail(errs::UsageErrorf("unknown shell {}", util::Quote(shell)));
  return cmd.OutOrStdout().Write(*script);
}

}  // namespace tamrix::cli
