/*
 * Builds the version subcommand: it accepts no positional arguments and writes one line of
 * version, commit, build date and runtime to the invocation's output stream.
 */
#include "cli/commands.hpp"
#include "version/version.hpp"

namespace tamrix::cli {

std::unique_ptr<Command> newVersionCmd() {
  auto cmd = std::make_unique<Command>("version", "Print the version, commit, build date and runtime");
  cmd->Args = NoArgs();
  cmd->Run = runVersion;
  return cmd;
}

errs::Result<void> runVersion(Command& cmd, const Args&) {
  auto v = version::Current();
  return cmd.OutOrStdout().Write(
      fmt::format("tamrix {} (commit {}, built {}, {})\n", v.version, v.commit, v.date, version::Runtime()));
}

}  // namespace tamrix::cli
