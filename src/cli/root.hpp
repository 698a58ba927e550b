// The root of the command tree.
#pragma once

#include <memory>
#include <string>

#include "cli/command.hpp"
#include "cli/factory.hpp"

namespace tamrix::cli {

// Builds the whole command tree on the factory's dependencies. Stores the build values in the
// version module and resets the factory's global flags to their defaults; the factory must
// outlive the tree.
std::unique_ptr<Command> NewRoot(Factory& f, const std::string& version, const std::string& commit,
                                 const std::string& date);

// Whether the bare command opens the interactive menu: not with --no-prompt, otherwise only
// when standard input and then standard output are terminals.
bool shouldLaunchInteractive(const Factory& f);

}  // namespace tamrix::cli
