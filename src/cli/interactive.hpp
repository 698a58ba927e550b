// The interactive mode: a framed banner naming the environment, gateway and user, a menu of the
// operations, and the styles every interactive screen reports with.
#pragma once

#include <string>

#include "errs/errs.hpp"
#include "tui/style.hpp"
#include "util/io.hpp"

namespace tamrix::cli {

struct Factory;
struct rootContext;

// Runs the banner-and-menu loop on the terminal until the user quits or aborts the menu (both
// end with success). A failed operation is reported and the menu comes back; a stop request
// (SIGINT/SIGTERM) ends the loop with the cancellation error.
errs::Result<void> runInteractive(Factory& f);

// Writes the rendered banner, fitted to the terminal of the error stream, and a line feed there.
void printBanner(const Factory& f, const rootContext& ctx);

// The banner: title, "env: %-4s  %s" and "user: %-30s  version: %s" (widths in characters),
// framed with bannerStyle. Never fails: token-store problems read as "not signed in". With `cols`
// (a terminal's width) the box is never wider: the filling goes first, then the URL and user name
// are shortened in the middle with "…" and parts move onto lines of their own.
std::string renderBanner(const Factory& f, const rootContext& ctx, int cols = 0);

// The four styles of the interactive mode. Without `color` they keep bold, border, padding and
// margin and drop the colours.
tui::Style bannerStyle(bool color);   // rounded border, padding 0/1, one blank line below
tui::Style successStyle(bool color);  // bold green
tui::Style errorStyle(bool color);    // bold red
tui::Style dimStyle(bool color);      // grey

// True when `err` is, or wraps, the forms' user-abort error.
bool isUserAborted(const errs::error& err);

// The user to work with: the configured (or just signed-in) user name, else the first cached
// entry of the environment; empty when there is neither.
std::string resolveActiveUsername(const Factory& f, const rootContext& ctx);

}  // namespace tamrix::cli
