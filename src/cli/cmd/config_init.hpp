// tamrix config init: writes a starter configuration file.
#pragma once

#include <memory>
#include <string>

#include "cli/command.hpp"
#include "cli/factory.hpp"

namespace tamrix::cli {

struct ConfigInitOptions {
  Factory* f = nullptr;
  bool force = false;  // --force
};

std::unique_ptr<Command> newConfigInitCmd(Factory& f, RunFunc<ConfigInitOptions> runF = {});
errs::Result<void> runConfigInit(ConfigInitOptions& opts);

}  // namespace tamrix::cli
