// The screens the interactive menu runs, and the field checks of their forms. Internal to the
// interactive mode.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "errs/errs.hpp"
#include "secret/store.hpp"
#include "tui/forms.hpp"

namespace tamrix::cli {

struct Factory;
struct rootContext;

// What the menu keeps between its operations in one run.
struct MenuMemory {
  // The user name of the last sign-in form that was sent, whatever the outcome (never the
  // password); the next sign-in form starts with it. A sign-in form abandoned forgets it.
  std::string typedUsername;
};

// Signs a sys-admin in, caches the token and makes the user the invocation's user.
errs::Result<void> interactiveAdminLogin(Factory& f, rootContext& ctx, MenuMemory& memory);
// Creates a verification document, signing in first when no valid token is cached.
errs::Result<void> interactiveAdminDocCreate(Factory& f, rootContext& ctx, MenuMemory& memory);
// Registers a partner company (four groups of fields).
errs::Result<void> interactivePartnerRegister(Factory& f, rootContext& ctx);
// Confirms a partner's e-mail with its single-use token.
errs::Result<void> interactivePartnerVerify(Factory& f, rootContext& ctx);
// Changes the active environment and the default output format, then re-resolves the settings.
errs::Result<void> interactiveSettings(Factory& f, rootContext& ctx);

// A check that refuses a value that is empty after trimming: "<name> is required".
tui::Validator requireNonEmpty(std::string name);
// Blank passes; otherwise an RFC 3339 date-time with a zone, or
// "must be ISO-8601 (e.g. 2027-12-31T23:59:59Z): <parser error>".
errs::Result<void> validateISO8601UTCOptional(std::string_view value);
// Blank passes; otherwise the path must exist and not be a directory:
// "cannot read file: <system error>" / "path is a directory, not a file".
errs::Result<void> validateFileExistsOptional(std::string_view value);

// Runs a form on the invocation's terminal, drawing on the error stream; a stop request ends it.
errs::Result<void> runForm(const Factory& f, tui::Form& form);
// Runs a gateway call under the progress spinner on the error stream.
errs::Result<void> runUnderSpinner(const Factory& f, std::string label,
                                   std::function<errs::Result<void>(std::stop_token)> op);
// Writes `text` rendered with `style` (with colours when the streams allow), then a line feed, to
// the error stream; on a terminal it wraps at word boundaries.
void writeStyled(const Factory& f, tui::Style (*style)(bool color), std::string_view text);
// The width of the terminal the error stream writes to; 0 when it is not a terminal.
int terminalColumns(const Factory& f);
// `text` broken into lines ("\n") at word boundaries to fit that terminal; whole without one.
std::string wrapToTerminal(const Factory& f, std::string_view text);

// Shared by the banner and the forms: a token store, or nullptr when it cannot be opened. Its
// keyring notice is shown at most once per process.
std::unique_ptr<secret::Store> openTokenStore(const Factory& f);
// The cached entry of (env, user); nothing when the store is missing, fails or has none.
std::optional<secret::Entry> cachedEntry(secret::Store* store, std::string_view env, std::string_view user);

}  // namespace tamrix::cli
