// The interactive menu.
#pragma once

#include "errs/errs.hpp"

namespace tamrix::cli {

class Command;

// Runs the banner-and-menu loop on the terminal until the user quits or aborts.
errs::Result<void> runInteractive(Command& cmd);

}  // namespace tamrix::cli
