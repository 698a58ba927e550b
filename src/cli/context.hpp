// The invocation context: everything a command needs that depends on the command line, the
// environment and the configuration file. Built once per invocation by the root's hook.
#pragma once

#include "errs/errs.hpp"

namespace tamrix::cli {

class Command;

// The root command's hook: builds the invocation context for the command about to run and
// attaches it to the command's context. Does nothing for "version", "completion" and "help".
errs::Result<void> setupContext(Command& cmd);

}  // namespace tamrix::cli
