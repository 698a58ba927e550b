#include "cli/interactive.hpp"

#include <array>
#include <functional>
#include <string_view>

#include "api/url.hpp"
#include "cli/command.hpp"
#include "cli/context.hpp"
#include "cli/interactive_forms.hpp"
#include "config/resolve.hpp"
#include "tui/forms.hpp"
#include "util/strings.hpp"
#include "version/version.hpp"

namespace tamrix::cli {

namespace {

// The key of a menu entry.
using menuChoice = std::string;

using operation = std::function<errs::Result<void>(Command&, rootContext&)>;

struct menuEntry {
  std::string_view label;
  std::string_view key;
  operation run;  // empty for "quit"
};

const std::array<menuEntry, 6>& menuEntries() {
  static const std::array<menuEntry, 6> entries{{
      {"Admin: Sign in", "admin_login", interactiveAdminLogin},
      {"Admin: Create verification document", "admin_doc_create", interactiveAdminDocCreate},
      {"Partner: Register", "partner_register", interactivePartnerRegister},
      {"Partner: Verify email", "partner_verify", interactivePartnerVerify},
      {"Settings", "settings", interactiveSettings},
      {"Quit", "quit", nullptr},
  }};
  return entries;
}

// `s` followed by blanks up to `width` characters (code points); a longer text is kept whole.
std::string padChars(std::string_view s, std::size_t width) {
  std::string out(s);
  if (std::size_t n = util::RuneCount(s); n < width) out.append(width - n, ' ');
  return out;
}

// A style that drops its colours when NO_COLOR is set at the time it is built.
tui::Style colored(tui::Style s, tui::AdaptiveColor fg) {
  return tui::NoColorRequested() ? s : s.Foreground(std::move(fg));
}

std::string signInStatus(const rootContext& ctx, const std::string& user) {
  if (user.empty()) return "not signed in";
  auto store = openTokenStore();
  auto entry = cachedEntry(store.get(), ctx.resolved.Env, user);
  if (!entry) return "not signed in";
  return entry->IsExpired() ? user + " (token expired)" : user;
}

// Shows the menu with nothing chosen; the key of the chosen entry, or the form's error.
errs::Result<menuChoice> runMenu(Command& cmd) {
  std::vector<tui::Option> options;
  for (const auto& e : menuEntries()) options.push_back({std::string(e.label), std::string(e.key)});
  menuChoice choice;
  tui::Form menu{tui::Group{tui::Select("What would you like to do?").Options(std::move(options)).Value(&choice)}};
  TRY(menu.Run(cmd.Context().StopToken(), cmd.Context().Streams().in, cmd.ErrOrStderr()));
  return choice;
}

// The "error: " line and, for an Error record with a hint, the "hint:  " line.
void reportFailure(util::Writer& w, const errs::error& err) {
  std::string text = errorStyle().Render("error: " + util::EscapeControls(err.text())) + "\n";
  if (const errs::Error* rec = err.record(); rec && !rec->Hint.empty()) {
    text += dimStyle().Render("hint:  " + util::EscapeControls(rec->Hint)) + "\n";
  }
  (void)w.Write(text);
}

}  // namespace

tui::Style bannerStyle() {
  tui::Style s = tui::Style().RoundedBorder().Padding(0, 1, 0, 1).MarginBottom(1);
  if (tui::NoColorRequested()) return s;
  return s.Foreground({"#1E40AF", "#BFDBFE"}).BorderForeground({"#3B82F6", "#60A5FA"});
}

tui::Style successStyle() { return colored(tui::Style().Bold(), {"#047857", "#34D399"}); }

tui::Style errorStyle() { return colored(tui::Style().Bold(), {"#B91C1C", "#FCA5A5"}); }

tui::Style dimStyle() { return colored(tui::Style(), {"#6B7280", "#9CA3AF"}); }

bool isUserAborted(const errs::error& err) { return err && tui::IsUserAbort(err); }

std::string resolveActiveUsername(const rootContext& ctx) {
  if (!ctx.resolved.Username.empty()) return ctx.resolved.Username;
  auto store = openTokenStore();
  if (!store) return {};
  auto entries = store->FindByEnv(ctx.resolved.Env);
  if (!entries || entries->empty()) return {};
  return entries->front().Username;
}

std::string renderBanner(const rootContext& ctx) {
  const config::Resolved& r = ctx.resolved;
  std::string url = api::DisplayURL(r.BaseURL);
  if (r.BaseURLSource == config::kSourceOverride) url += "  [OVERRIDE]";
  const std::string status = signInStatus(ctx, resolveActiveUsername(ctx));
  const std::string text = "Tamrix Partner Onboarding\n" + ("env: " + padChars(r.Env, 4) + "  " + url) + "\n" +
                           ("user: " + padChars(status, 30) + "  version: " + version::Current().version);
  return bannerStyle().Render(text);
}

void printBanner(util::Writer& w, const rootContext& ctx) { (void)w.Write(renderBanner(ctx) + "\n"); }

errs::Result<void> runInteractive(Command& cmd) {
  TRY_ASSIGN(auto ctx, contextFrom(cmd));
  util::Writer& err = cmd.ErrOrStderr();
  for (;;) {
    printBanner(err, *ctx);
    auto choice = runMenu(cmd);
    if (!choice) {
      if (isUserAborted(choice.error())) return {};
      return errs::fail(choice.error());
    }
    const menuEntry* entry = nullptr;
    for (const auto& e : menuEntries()) {
      if (e.key == *choice) entry = &e;
    }
    if (entry == nullptr || !entry->run) return {};  // "quit"

    auto done = entry->run(cmd, *ctx);
    if (done || isUserAborted(done.error())) continue;
    // A stop request ends the whole mode, not just the operation.
    if (errs::IsCanceled(done.error())) return errs::fail(done.error());
    reportFailure(err, done.error());
  }
}

}  // namespace tamrix::cli
