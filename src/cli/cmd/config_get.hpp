// tamrix config get KEY: prints one setting.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cli/command.hpp"
#include "cli/factory.hpp"

namespace tamrix::cli {

struct ConfigGetOptions {
  Factory* f = nullptr;
  std::vector<std::string> args;  // KEY
  bool origin = false;            // --origin
};

std::unique_ptr<Command> newConfigGetCmd(Factory& f, RunFunc<ConfigGetOptions> runF = {});
errs::Result<void> runConfigGet(ConfigGetOptions& opts);

}  // namespace tamrix::cli
