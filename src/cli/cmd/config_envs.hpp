// tamrix config envs: the built-in environments and their URLs.
#pragma once

#include <memory>
#include <string>

#include "cli/command.hpp"
#include "cli/factory.hpp"

namespace tamrix::cli {

struct ConfigEnvsOptions {
  Factory* f = nullptr;
};

std::unique_ptr<Command> newConfigEnvsCmd(Factory& f, RunFunc<ConfigEnvsOptions> runF = {});
errs::Result<void> runConfigEnvs(ConfigEnvsOptions& opts);

}  // namespace tamrix::cli
