// The root of the command tree.
#pragma once

#include <memory>
#include <string>

#include "cli/command.hpp"

namespace tamrix::cli {

// Builds the whole command tree. Stores the build values in the version module and resets the
// global flags to their defaults.
std::unique_ptr<Command> NewRoot(const std::string& version, const std::string& commit,
                                 const std::string& date);

// Whether the bare command opens the interactive menu: not with --no-prompt, otherwise only
// when standard input and then standard output are terminals.
bool shouldLaunchInteractive(Command& cmd);

}  // namespace tamrix::cli
