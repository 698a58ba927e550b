// tamrix config view: prints the merged effective configuration, secrets redacted.
#pragma once

#include <memory>
#include <string>

#include "cli/command.hpp"
#include "cli/factory.hpp"

namespace tamrix::cli {

struct ConfigViewOptions {
  Factory* f = nullptr;
};

std::unique_ptr<Command> newConfigViewCmd(Factory& f, RunFunc<ConfigViewOptions> runF = {});
errs::Result<void> runConfigView(ConfigViewOptions& opts);

}  // namespace tamrix::cli
