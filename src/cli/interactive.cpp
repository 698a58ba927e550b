#include "cli/interactive.hpp"

#include <array>
#include <functional>
#include <string_view>

#include "api/url.hpp"
#include "cli/command.hpp"
#include "cli/context.hpp"
#include "cli/factory.hpp"
#include "cli/interactive_forms.hpp"
#include "config/resolve.hpp"
#include "output/output.hpp"
#include "tui/forms.hpp"
#include "util/strings.hpp"
#include "version/version.hpp"

namespace tamrix::cli {

namespace {

// The key of a menu entry.
using menuChoice = std::string;

using Operation = std::function<errs::Result<void>(Factory&, rootContext&)>;

struct MenuEntry {
  std::string_view label;
  std::string_view key;
  Operation run;  // empty for "quit"
};

const std::array<MenuEntry, 6>& menuEntries() {
  static const std::array<MenuEntry, 6> entries{{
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

// A style with its colour, or without when colours are off.
tui::Style colored(bool color, const tui::Style& s, tui::AdaptiveColor fg) {
  return color ? s.Foreground(std::move(fg)) : s;
}

std::string signInStatus(const Factory& f, const rootContext& ctx, const std::string& user) {
  if (user.empty()) return "not signed in";
  auto store = openTokenStore(f);
  auto entry = cachedEntry(store.get(), ctx.resolved.Env, user);
  if (!entry) return "not signed in";
  return entry->IsExpiredAt(f.now()) ? user + " (token expired)" : user;
}

// Shows the menu with nothing chosen; the key of the chosen entry, or the form's error.
errs::Result<menuChoice> runMenu(const Factory& f) {
  std::vector<tui::Option> options;
  for (const auto& e : menuEntries()) options.push_back({std::string(e.label), std::string(e.key)});
  menuChoice choice;
  tui::Form menu{
      tui::Group{tui::Select("What would you like to do?").Options(std::move(options)).Value(&choice)}};
  TRY(menu.Run(f.stop, f.io));
  return choice;
}

// The "error: " line and, for an Error record with a hint, the "hint:  " line.
void reportFailure(const util::IoStreams& io, const errs::error& err) {
  // Line by line: a block would pad the shorter lines of a list to the width of the longest.
  std::string text;
  std::string_view lead = "error: ";
  for (const auto& line : util::Split(output::ErrorText(err), '\n')) {
    text += errorStyle(io.ColorEnabled()).Render(std::string(lead) + line) + "\n";
    lead = "";
  }
  if (const errs::Error* rec = err.record(); rec && !rec->Hint.empty()) {
    text += dimStyle(io.ColorEnabled()).Render("hint:  " + util::EscapeControls(rec->Hint)) + "\n";
  }
  (void)io.Err().Write(text);
}

}  // namespace

tui::Style bannerStyle(bool color) {
  tui::Style s = tui::Style().RoundedBorder().Padding(0, 1, 0, 1).MarginBottom(1);
  if (!color) return s;
  return s.Foreground({"#1E40AF", "#BFDBFE"}).BorderForeground({"#3B82F6", "#60A5FA"});
}

tui::Style successStyle(bool color) {
  return colored(color, tui::Style().Bold(), {"#047857", "#34D399"});
}

tui::Style errorStyle(bool color) {
  return colored(color, tui::Style().Bold(), {"#B91C1C", "#FCA5A5"});
}

tui::Style dimStyle(bool color) {
  return colored(color, tui::Style(), {"#6B7280", "#9CA3AF"});
}

bool isUserAborted(const errs::error& err) {
  return err && tui::IsUserAbort(err);
}

std::string resolveActiveUsername(const Factory& f, const rootContext& ctx) {
  if (!ctx.resolved.Username.empty()) return ctx.resolved.Username;
  auto store = openTokenStore(f);
  if (!store) return {};
  auto entries = store->FindByEnv(ctx.resolved.Env);
  if (!entries || entries->empty()) return {};
  return entries->front().Username;
}

std::string renderBanner(const Factory& f, const rootContext& ctx) {
  const config::Resolved& r = ctx.resolved;
  std::string url = api::DisplayURL(r.BaseURL);
  if (r.BaseURLSource == config::kSourceOverride) url += "  [OVERRIDE]";
  const std::string status = signInStatus(f, ctx, resolveActiveUsername(f, ctx));
  const std::string text = "Tamrix Partner Onboarding\n" + ("env: " + padChars(r.Env, 4) + "  " + url) +
                           "\n" +
                           ("user: " + padChars(status, 30) + "  version: " + version::Current().version);
  return bannerStyle(f.io.ColorEnabled()).Render(text);
}

void printBanner(const Factory& f, const rootContext& ctx) {
  (void)f.io.Err().Write(renderBanner(f, ctx) + "\n");
}

errs::Result<void> runInteractive(Factory& f) {
  TRY_ASSIGN(rootContext * ctx, f.Context());
  for (;;) {
    printBanner(f, *ctx);
    auto choice = runMenu(f);
    if (!choice) {
      if (isUserAborted(choice.error())) return {};
      return errs::fail(choice.error());
    }
    const MenuEntry* entry = nullptr;
    for (const auto& e : menuEntries()) {
      if (e.key == *choice) entry = &e;
    }
    if (entry == nullptr || !entry->run) return {};  // "quit"

    auto done = entry->run(f, *ctx);
    if (done || isUserAborted(done.error())) continue;
    // A stop request ends the whole mode, not just the operation.
    if (errs::IsCanceled(done.error())) return errs::fail(done.error());
    reportFailure(f.io, done.error());
  }
}

}  // namespace tamrix::cli
