// tamrix config view: prints the merged effective configuration, secrets redacted.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cli/command.hpp"
#include "cli/factory.hpp"
#include "config/loader.hpp"

namespace tamrix::cli {

struct rootContext;

struct ConfigViewOptions {
  Factory* f = nullptr;
  bool origin = false;     // --origin
  bool effective = false;  // --effective
};

std::unique_ptr<Command> newConfigViewCmd(Factory& f, RunFunc<ConfigViewOptions> runF = {});
errs::Result<void> runConfigView(ConfigViewOptions& opts);

// The settings a command of this invocation uses (after the environment block's keys, the
// variables and the flags), each with its origin: environment, base URL, timeout, retries, output,
// insecure, log format, audit, and the environment's document and partner settings.
std::vector<config::SettingOrigin> effectiveSettings(const rootContext& ctx);

// Prints settings with their origins: with an explicit --output json or yaml a list of
// {"key", "value", "origin"} records, otherwise one line "ORIGIN<TAB>key: value" each.
errs::Result<void> printOrigins(const Factory& f, const std::vector<config::SettingOrigin>& settings);

}  // namespace tamrix::cli
