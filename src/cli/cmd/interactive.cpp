// tamrix interactive: the menu (also what the bare command opens on a terminal).
#include "cli/interactive.hpp"
#include "cli/commands.hpp"

namespace tamrix::cli {

std::unique_ptr<Command> newInteractiveCmd(Factory& f) {
  auto cmd = std::make_unique<Command>("interactive", "Launch the interactive menu");
  cmd->Run = [&f](Command&, const std::vector<std::string>&) { return runInteractive(f); };
  return cmd;
}

}  // namespace tamrix::cli
