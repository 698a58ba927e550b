// Builders of the command groups and of the commands outside the groups. Each leaf command has its
// own header under cli/cmd/ (its options, its builder and its handler).
#pragma once

#include <memory>
#include <string>

#include "cli/command.hpp"
#include "cli/factory.hpp"

namespace tamrix::cli {

std::unique_ptr<Command> newAdminCmd(Factory& f);
std::unique_ptr<Command> newAdminAuthCmd(Factory& f);
std::unique_ptr<Command> newAdminDocumentsCmd(Factory& f);
std::unique_ptr<Command> newPartnerCmd(Factory& f);
std::unique_ptr<Command> newConfigCmd(Factory& f);

std::unique_ptr<Command> newVersionCmd(Factory& f);
std::unique_ptr<Command> newCompletionCmd(Factory& f);
std::unique_ptr<Command> newInteractiveCmd(Factory& f);

// The long-help layout of the command overviews: two blanks, the path in a 30-character
// column, the description.
std::string overviewLine(const std::string& path, const std::string& description);

}  // namespace tamrix::cli
