#include <algorithm>
#include <iterator>

#include <fmt/format.h>

#include "api/url.hpp"
#include "cli/context.hpp"
#include "cli/factory.hpp"
#include "cli/interactive.hpp"
#include "cli/interactive_forms.hpp"
#include "config/resolve.hpp"
#include "output/output.hpp"

namespace tamrix::cli {

namespace {

// The warnings of `r` in the menu's words, one line each: TLS verification off, and a gateway
// address that does not come from the environment table.
std::vector<std::string> menuWarnings(const config::Resolved& r) {
  std::vector<std::string> out;
  if (r.Insecure) out.push_back(fmt::format("WARNING: TLS verification is OFF for environment {}.", r.Env));
  if (r.BaseURLSource == config::kSourceOverride) {
    out.push_back(
        fmt::format("WARNING: the gateway address {} was given when tamrix started; it replaces "
                    "the address of every environment.",
                    api::DisplayURL(r.BaseURL)));
  }
  return out;
}

}  // namespace

errs::Result<void> interactiveSettings(Factory& f, rootContext& ctx, MenuMemory&) {
  std::string env = ctx.resolved.Env;
  std::string format = ctx.resolved.Output;
  const std::vector<std::string> formats(std::begin(output::kFormats), std::end(output::kFormats));
  tui::Form form{tui::Group{
      tui::Select("Environment").Options(tui::OptionsOf(config::KnownEnvironmentNames())).Value(&env),
      tui::Select("Output format")
          .Description("How commands run from the command line print their results; the menu shows its "
                       "results as tables whatever is chosen here")
          .Options(tui::OptionsOf(formats))
          .Value(&format)}};
  TRY(runForm(f, form));

  // Only what changed is written, the environment first.
  bool saved = false;
  if (env != ctx.resolved.Env) {
    TRY(ctx.loader->SetAndPersist("activeEnvironment", env));
    saved = true;
  }
  if (format != ctx.resolved.Output) {
    TRY(ctx.loader->SetAndPersist("defaults.output", format));
    saved = true;
  }

  // A file that no longer loads keeps the settings in force and is reported.
  TRY_ASSIGN(config::LoadResult loaded, ctx.loader->Load());
  ctx.schema = std::move(loaded.schema);
  const std::string path = ctx.loader->ResolvedPath().value_or("the configuration file");

  // What a command started from now on gets from the file (and the TAMRIX_ variables).
  std::string laterEnv = env;
  std::string laterOutput = format;
  if (auto later = config::Resolve("", "", ctx.schema)) {
    laterEnv = later->Env;
    laterOutput = later->Output;
  }
  const std::string later =
      fmt::format("later commands use environment {} and output format {}", laterEnv, laterOutput);
  writeStyled(f, successStyle,
              saved ? fmt::format("✓ Settings saved to {}: {}", path, later)
                    : fmt::format("✓ Nothing to save: {}", later));

  // The menu goes on as a command started now would: the environment the file names, with this
  // invocation's base-URL override and global flags laid over it, and the same warnings. When
  // that fails the settings in force stay, and the failure is shown.
  TRY_ASSIGN(config::Resolved resolved, config::Resolve("", baseURLOverride(f), ctx.schema));
  TRY(applyGlobalFlags(f, ctx.retriesGiven, path, resolved));
  // Only what is new is said: a warning in force since the start was shown then.
  const std::vector<std::string> before = menuWarnings(ctx.resolved);
  for (const auto& warning : menuWarnings(resolved)) {
    if (std::find(before.begin(), before.end(), warning) == before.end())
      (void)f.io.Err().Write(wrapToTerminal(f, warning) + "\n");
  }
  ctx.resolved = std::move(resolved);
  return {};
}

}  // namespace tamrix::cli
