#include "cli/cmd/config_set.hpp"

#include "cli/complete_values.hpp"
#include "cli/context.hpp"
#include "util/strings.hpp"

namespace tamrix::cli {

std::unique_ptr<Command> newConfigSetCmd(Factory& f, RunFunc<ConfigSetOptions> runF) {
  auto cmd = std::make_unique<Command>(
      "set <key> <value>", "Set a config value (refuses keys matching password/token/secret/baseUrl)");
  cmd->Args = ExactArgs(2);
  cmd->CompleteArgs = [&f](std::span<const std::string> words, std::span<const std::string> args) {
    return args.empty() ? configKeyCandidates(f, words, true) : configValueCandidates(args.front());
  };
  auto opts = NewOptions<ConfigSetOptions>(f);
  BindRun(*cmd, opts, runF ? runF : runConfigSet);
  return cmd;
}

errs::Result<void> runConfigSet(ConfigSetOptions& opts) {
  Factory& f = *opts.f;
  TRY_ASSIGN(rootContext * ctx, f.Context());
  const std::string& key = opts.args.at(0);
  const std::string& value = opts.args.at(1);
  TRY(ctx->loader->SetAndPersist(key, value));
  if (const std::string format = explicitStructuredFormat(f); !format.empty()) {
    TRY_ASSIGN(const std::string path, ctx->loader->ResolvedPath());
    return renderAs(f, format, output::Value::Of({{"key", key}, {"value", value}, {"path", path}}));
  }
  return f.io.Out().Write(fmt::format("Set {} = {}\n", key, util::Quote(value)));
}

}  // namespace tamrix::cli
