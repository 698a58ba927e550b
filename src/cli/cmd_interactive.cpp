/*
 * Adds the interactive command, whose handler passes the command itself to runInteractive and
 * returns its result.
 */
#include "cli/commands.hpp"
#include "cli/interactive.hpp"

namespace tamrix::cli {

std::unique_ptr<Command> newInteractiveCmd() {
  auto cmd = std::make_unique<Command>("interactive", "Launch the interactive menu");
  cmd->Run = [](Command& self, const Args&) { return runInteractive(self); };
  return cmd;
}

}  // namespace tamrix::cli
