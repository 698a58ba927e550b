// tamrix completion SHELL: the shell-completion script.
#include "cli/completion.hpp"
#include "cli/commands.hpp"
#include "util/strings.hpp"

namespace tamrix::cli {

// The argument must be one of the names CompletionShells gives, and the script is generated from
// the root command, so it covers every command registered there.
std::unique_ptr<Command> newCompletionCmd(Factory& f) {
  auto cmd =
      std::make_unique<Command>("completion [bash|zsh|fish|powershell]", "Generate shell completion script");
  cmd->Long = "Output a shell-completion script for the named shell. Source it from your shell rc file.";
  cmd->DisableFlagsInUseLine = true;
  cmd->Args = ExactValidArgs(1, CompletionShells());
  cmd->Run = [&f](Command& self, const std::vector<std::string>& args) -> errs::Result<void> {
    // An empty argument list gives an empty shell name; a shell CompletionScript cannot produce
    // becomes a usage error naming it.
    const std::string shell = args.empty() ? std::string() : args[0];
    auto script = CompletionScript(self.Root(), shell);
    if (!script) return errs::fail(errs::UsageErrorf("unknown shell {}", util::Quote(shell)));
    return f.io.Out().Write(*script);
  };
  return cmd;
}

}  // namespace tamrix::cli
