// tamrix config set KEY VALUE: changes one setting in the configuration file.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command.hpp"
#include "cli/factory.hpp"

namespace tamrix::cli {

struct ConfigSetOptions {
  Factory* f = nullptr;
  std::vector<std::string> args;  // KEY VALUE
};

// Whether `value` may be written under `key`: the key is one the configuration knows (any letter
// case) and the value one its kind takes; otherwise CONFIG_ERROR naming the key, the value and
// what is accepted (an unknown key: the keys it may have meant). Secret-like and base URL keys
// get the loader's refusals.
errs::Result<void> CheckConfigSetting(std::string_view key, std::string_view value);

// Advice for a key the configuration does not know: the keys it may have meant (close in
// spelling, or ending in it, as auth.username is the end of environments.dev.auth.username) and
// the known ones.
std::string ConfigKeyAdvice(std::string_view key);

std::unique_ptr<Command> newConfigSetCmd(Factory& f, RunFunc<ConfigSetOptions> runF = {});
errs::Result<void> runConfigSet(ConfigSetOptions& opts);

}  // namespace tamrix::cli
