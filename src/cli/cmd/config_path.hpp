// tamrix config path: prints the resolved configuration file path.
#pragma once

#include <memory>
#include <string>

#include "cli/command.hpp"
#include "cli/factory.hpp"

namespace tamrix::cli {

struct ConfigPathOptions {
  Factory* f = nullptr;
};

std::unique_ptr<Command> newConfigPathCmd(Factory& f, RunFunc<ConfigPathOptions> runF = {});
errs::Result<void> runConfigPath(ConfigPathOptions& opts);

}  // namespace tamrix::cli
