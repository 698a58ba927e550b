#include "cli/context.hpp"
#include "cli/factory.hpp"
#include "cli/interactive.hpp"
#include "cli/interactive_forms.hpp"
#include "config/resolve.hpp"

namespace tamrix::cli {

errs::Result<void> interactiveSettings(Factory& f, rootContext& ctx) {
  std::string env = ctx.resolved.Env;
  std::string format = ctx.resolved.Output;
  tui::Form form{tui::Group{
      tui::Select("Environment").Options(tui::OptionsOf(config::KnownEnvironmentNames())).Value(&env),
      tui::Select("Output format")
          .Options(tui::OptionsOf({"auto", "table", "json", "plain"}))
          .Value(&format)}};
  TRY(runForm(f, form));

  // Only what changed is written, the environment first.
  if (env != ctx.resolved.Env) TRY(ctx.loader->SetAndPersist("activeEnvironment", env));
  if (format != ctx.resolved.Output) TRY(ctx.loader->SetAndPersist("defaults.output", format));

  // From here on the invocation works with the file alone: no --env, no base-URL override, no
  // flag values. A file that no longer loads keeps the settings in force and is reported.
  TRY_ASSIGN(config::LoadResult loaded, ctx.loader->Load());
  ctx.schema = std::move(loaded.schema);
  if (auto resolved = config::Resolve("", "", ctx.schema)) ctx.resolved = std::move(*resolved);
  writeStyled(f, successStyle, "✓ Settings saved");
  return {};
}

}  // namespace tamrix::cli
