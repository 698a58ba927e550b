// The interactive mode: a framed banner naming the environment, gateway and user, a menu of the
// operations, and the styles every interactive screen reports with.
#pragma once

#include <string>

#include "errs/errs.hpp"
#include "tui/style.hpp"
#include "util/io.hpp"

namespace tamrix::cli {

class Command;
struct rootContext;

// Runs the banner-and-menu loop on the terminal until the user quits or aborts the menu (both
// end with success). A failed operation is reported and the menu comes back; a stop request
// (SIGINT/SIGTERM) ends the loop with the cancellation error.
errs::Result<void> runInteractive(Command& cmd);

// Writes the rendered banner and a line feed to `w`.
void printBanner(util::Writer& w, const rootContext& ctx);

// The banner: title, "env: %-4s  %s" and "user: %-30s  version: %s" (widths in characters),
// framed with bannerStyle. Never fails: token-store problems read as "not signed in".
std::string renderBanner(const rootContext& ctx);

// The four styles of the interactive mode. Each reads NO_COLOR when it is built: a non-empty
// value drops the colours and keeps bold, border, padding and margin.
tui::Style bannerStyle();   // rounded border, padding 0/1, one blank line below
tui::Style successStyle();  // bold green
tui::Style errorStyle();    // bold red
tui::Style dimStyle();      // grey

// True when `err` is, or wraps, the forms' user-abort error, or its text contains "user aborted".
bool isUserAborted(const errs::error& err);

// The user to work with: the configured (or just signed-in) user name, else the first cached
// entry of the environment; empty when there is neither.
std::string resolveActiveUsername(const rootContext& ctx);

}  // namespace tamrix::cli
