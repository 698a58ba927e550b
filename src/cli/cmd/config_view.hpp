// tamrix config view: prints the merged effective configuration, secrets redacted.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cli/command.hpp"
#include "cli/factory.hpp"
#include "config/loader.hpp"

namespace tamrix::cli {

struct ConfigViewOptions {
  Factory* f = nullptr;
  bool origin = false;  // --origin
};

std::unique_ptr<Command> newConfigViewCmd(Factory& f, RunFunc<ConfigViewOptions> runF = {});
errs::Result<void> runConfigView(ConfigViewOptions& opts);

// Prints settings with their origins: with an explicit --output json or yaml a list of
// {"key", "value", "origin"} records, otherwise one line "ORIGIN<TAB>key: value" each.
errs::Result<void> printOrigins(const Factory& f, const std::vector<config::SettingOrigin>& settings);

}  // namespace tamrix::cli
