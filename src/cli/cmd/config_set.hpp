// tamrix config set KEY VALUE: changes one setting in the configuration file.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cli/command.hpp"
#include "cli/factory.hpp"

namespace tamrix::cli {

struct ConfigSetOptions {
  Factory* f = nullptr;
  std::vector<std::string> args;  // KEY VALUE
};

std::unique_ptr<Command> newConfigSetCmd(Factory& f, RunFunc<ConfigSetOptions> runF = {});
errs::Result<void> runConfigSet(ConfigSetOptions& opts);

}  // namespace tamrix::cli
