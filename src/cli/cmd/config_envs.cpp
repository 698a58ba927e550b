/*
 * Lists each known environment name with the URL looked up for it, as rows rendered in the
 * invocation's output format; a name with no URL shows an empty string.
 */
#include "cli/cmd/config_envs.hpp"

#include "cli/context.hpp"
#include "config/environments.hpp"
#include "config/resolve.hpp"

namespace tamrix::cli {

std::unique_ptr<Command> newConfigEnvsCmd(Factory& f, RunFunc<ConfigEnvsOptions> runF) {
  auto cmd = std::make_unique<Command>("envs", "List built-in environments and their resolved URLs");
  auto opts = NewOptions<ConfigEnvsOptions>(f);
  BindRun(*cmd, opts, runF ? std::move(runF) : runConfigEnvs);
  return cmd;
}

errs::Result<void> runConfigEnvs(ConfigEnvsOptions& opts) {
  Factory& f = *opts.f;
  auto rows = nlohmann::ordered_json::array();
  for (const auto& name : config::KnownEnvironmentNames()) {
    rows.push_back({{"env", name}, {"url", config::LookupURL(name).value_or("")}});
  }
  return renderResult(f, output::Value::Of(std::move(rows)));
}

}  // namespace tamrix::cli
