#include "cli/interactive.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <string_view>

#include <fmt/format.h>
#include <fmt/ranges.h>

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

using Operation = std::function<errs::Result<void>(Factory&, rootContext&, MenuMemory&)>;

struct MenuEntry {
  std::string_view label;
  std::string_view key;
  Operation run;  // empty for "quit"
};

const std::array<MenuEntry, 9>& menuEntries() {
  static const std::array<MenuEntry, 9> entries{{
      {"Admin: Sign in", "admin_login", interactiveAdminLogin},
      {"Admin: Create verification document", "admin_doc_create", interactiveAdminDocCreate},
      {"Partner: Register", "partner_register", interactivePartnerRegister},
      {"Partner: Verify email", "partner_verify", interactivePartnerVerify},
      {"Admin: Onboard partners from a manifest", "admin_onboard", interactiveOnboard},
      {"Admin: Who is signed in", "admin_whoami", interactiveWhoIsSignedIn},
      {"Admin: Sign out", "admin_logout", interactiveSignOut},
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

// What the banner says, gathered once (the sign-in status reads the token store).
struct BannerFacts {
  std::string env;
  std::string url;
  bool override = false;
  std::string status;
};

BannerFacts bannerFacts(const Factory& f, const rootContext& ctx) {
  const config::Resolved& r = ctx.resolved;
  return {r.Env, api::DisplayURL(r.BaseURL), r.BaseURLSource == config::kSourceOverride,
          signInStatus(f, ctx, resolveActiveUsername(f, ctx))};
}

// Cells the border and padding of the banner take.
constexpr std::size_t kBannerFrame = 4;
// The fewest cells of the URL worth showing on the environment line; with less room it gets a
// line of its own.
constexpr std::size_t kMinURLCells = 12;

// The banner's text lines for `width` cells inside the frame (0: no limit). Wide enough, the
// lines are "env: %-4s  %s" and "user: %-30s  version: %s"; narrower, the filling goes, the URL
// and the user name are shortened in the middle, and the parts move onto lines of their own.
std::vector<std::string> bannerText(const BannerFacts& b, std::size_t width) {
  const std::string version = version::Current().version;
  const std::string suffix = b.override ? "  [OVERRIDE]" : "";
  auto fits = [&](std::string_view line) { return width == 0 || util::CellWidth(line) <= width; };

  std::vector<std::string> lines{"Tamrix Partner Onboarding"};
  if (std::string full = "env: " + padChars(b.env, 4) + "  " + b.url + suffix; fits(full)) {
    lines.push_back(std::move(full));
  } else {
    const std::string lead = "env: " + b.env + "  ";
    const std::size_t used = util::CellWidth(lead) + util::CellWidth(suffix);
    if (width >= used + kMinURLCells) {
      lines.push_back(lead + tui::ShortenMiddle(b.url, width - used) + suffix);
    } else {
      lines.push_back("env: " + b.env + (b.override ? "  [OVERRIDE]" : ""));
      lines.push_back(tui::ShortenMiddle(b.url, width));
    }
  }
  if (std::string full = "user: " + padChars(b.status, 30) + "  version: " + version; fits(full)) {
    lines.push_back(std::move(full));
  } else if (std::string compact = "user: " + b.status + "  version: " + version; fits(compact)) {
    lines.push_back(std::move(compact));
  } else {
    lines.push_back("user: " + tui::ShortenMiddle(b.status, width > 6 ? width - 6 : 1));
    lines.push_back("version: " + version);
  }
  if (width == 0) return lines;
  // On the narrowest terminals even the short forms may not fit.
  std::vector<std::string> out;
  for (const auto& l : lines) {
    for (auto& part : tui::WrapWords(l, width)) out.push_back(std::move(part));
  }
  return out;
}

std::string renderBannerFor(const BannerFacts& b, bool color, int cols) {
  const std::size_t width =
      cols <= 0 ? 0 : std::max<std::size_t>(static_cast<std::size_t>(cols), kBannerFrame + 1) - kBannerFrame;
  return bannerStyle(color).Render(fmt::format("{}", fmt::join(bannerText(b, width), "\n")));
}

// Shows the menu on the entry chosen last (nothing chosen the first time); the key of the chosen
// entry, or the form's error. The banner is drawn above it, fitted to the terminal's width again
// after a resize.
errs::Result<menuChoice> runMenu(const Factory& f, const rootContext& ctx, const MenuMemory& memory) {
  std::vector<tui::Option> options;
  for (const auto& e : menuEntries()) options.push_back({std::string(e.label), std::string(e.key)});
  menuChoice choice = memory.lastChoice;
  tui::Form menu{
      tui::Group{tui::Select("What would you like to do?").Options(std::move(options)).Value(&choice)}};
  menu.Header([facts = bannerFacts(f, ctx), color = f.io.ColorEnabled()](int cols) {
    return util::Split(renderBannerFor(facts, color, cols), '\n');
  });
  TRY(menu.Run(f.stop, f.io));
  return choice;
}

// The "error: " line and, for an Error record with a hint, the "hint:  " line.
// Both wrap at word boundaries on a terminal, line by line (a block would pad the shorter lines of a
// list to the width of the longest); a hint that names a command line names the menu entry instead.
void reportFailure(const Factory& f, const rootContext& ctx, const errs::error& err) {
  const util::IoStreams& io = f.io;
  std::string text;
  std::string_view lead = "error: ";
  for (const auto& line : util::Split(menuTerms(output::ErrorText(err), ctx.resolved.Env), '\n')) {
    text += errorStyle(io.ColorEnabled()).Render(wrapToTerminal(f, std::string(lead) + line)) + "\n";
    lead = "";
  }
  if (const errs::Error* rec = err.record(); rec && !rec->Hint.empty()) {
    text += dimStyle(io.ColorEnabled())
                .Render(wrapToTerminal(
                    f, "hint:  " + util::EscapeControls(menuTerms(rec->Hint, ctx.resolved.Env)))) +
            "\n";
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

std::string renderBanner(const Factory& f, const rootContext& ctx, int cols) {
  return renderBannerFor(bannerFacts(f, ctx), f.io.ColorEnabled(), cols);
}

void printBanner(const Factory& f, const rootContext& ctx) {
  (void)f.io.Err().Write(renderBanner(f, ctx, terminalColumns(f)) + "\n");
}

errs::Result<void> runInteractive(Factory& f) {
  TRY_ASSIGN(rootContext * ctx, f.Context());
  noticeKeyringOnce(f);
  MenuMemory memory;
  for (;;) {
    auto choice = runMenu(f, *ctx, memory);
    if (!choice) {
      if (isUserAborted(choice.error())) return {};
      return errs::fail(choice.error());
    }
    const MenuEntry* entry = nullptr;
    for (const auto& e : menuEntries()) {
      if (e.key == *choice) entry = &e;
    }
    if (entry == nullptr || !entry->run) return {};  // "quit"
    memory.lastChoice = *choice;

    auto done = entry->run(f, *ctx, memory);
    if (done || isUserAborted(done.error())) continue;
    // A stop request ends the whole mode, not just the operation.
    if (errs::IsCanceled(done.error())) return errs::fail(done.error());
    reportFailure(f, *ctx, done.error());
  }
}

}  // namespace tamrix::cli
