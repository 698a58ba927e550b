// The menu's onboarding screen: a manifest and, when the manifest has no password column, the
// file the generated passwords go to; then `admin onboard` itself, as a dry run and, once
// confirmed, for real.
#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "cli/cmd/admin_onboard.hpp"
#include "cli/context.hpp"
#include "cli/factory.hpp"
#include "cli/interactive.hpp"
#include "cli/interactive_forms.hpp"
#include "util/fs.hpp"
#include "util/strings.hpp"

namespace tamrix::cli {

namespace {

// The manifest must be there and be a file; what is in it is the batch's own check.
errs::Result<void> checkManifestPath(std::string_view value) {
  const std::string path = util::TrimUnicodeSpace(value);
  if (path.empty()) return errs::fail(errs::error::plain("Manifest file is required"));
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errs::fail(util::OsError("open", path, errno));
  return util::CheckRegularOrAbsent(path);
}

tui::Form onboardForm(OnboardValues& v) {
  return tui::Form{tui::Group{
      tui::Input("Manifest file")
          .Description("CSV (as a spreadsheet exports it), JSON Lines, YAML or JSON; one partner per row")
          .Value(&v.manifest)
          .Validate(checkManifestPath),
      tui::Input("Credentials file (optional)")
          .Description("Where each partner's generated password is kept, when the manifest has no password "
                       "column")
          .Value(&v.credentials)}};
}

}  // namespace

errs::Result<void> interactiveOnboard(Factory& f, rootContext& ctx, MenuMemory& memory) {
  OnboardValues v = memory.onboard.value_or(OnboardValues{});
  memory.onboard.reset();
  tui::Form form = onboardForm(v);
  TRY(runForm(f, form));
  // Until every row ends registered, the form opens on these files again.
  memory.onboard = v;
  TRY_ASSIGN(const secret::Entry signIn, signedInOrSignIn(f, ctx, memory));

  AdminOnboardOptions opts;
  opts.f = &f;
  opts.args = {util::TrimUnicodeSpace(v.manifest)};
  opts.username = signIn.Username;
  opts.output = "table";
  opts.batch.credentialsOut = util::TrimUnicodeSpace(v.credentials);
  opts.batch.dryRun = true;
  writeStyled(f, dimStyle, "Nothing is sent yet. What each row will do:");
  TRY(runAdminOnboard(opts));
  TRY_ASSIGN(const bool send, confirm(f, "Onboard these partners?", "Yes, send them", "No, back to the menu"));
  if (!send) return {};

  opts.batch.dryRun = false;
  TRY(runAdminOnboard(opts));
  memory.onboard.reset();
  writeStyled(f, successStyle, "✓ Every partner of the manifest is onboarded");
  return {};
}

}  // namespace tamrix::cli
