// The screens the interactive menu runs, and the field checks of their forms. Internal to the
// interactive mode.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "api/checks.hpp"
#include "api/identity.hpp"
#include "errs/errs.hpp"
#include "secret/store.hpp"
#include "tui/forms.hpp"

namespace tamrix::cli {

struct Factory;
struct rootContext;

// The values of the document form.
struct DocumentValues {
  std::string number, taxID, type, validUntil, filePath;
};

// The values of the onboarding form.
struct OnboardValues {
  std::string manifest, credentials;
};

// What the menu keeps between its operations in one run. Never a password or a token.
struct MenuMemory {
  // Per environment, the user name of the last sign-in form that was sent, whatever the outcome;
  // the next sign-in form there starts with it. A sign-in form abandoned forgets it.
  std::map<std::string, std::string> typedUsername;
  // The values of a document or registration form that did not lead to a created document or a
  // registered partner (its call failed, or it was abandoned past its first page), for the next
  // open of that form. Abandoned on its first page, or done, the form starts afresh next time.
  std::optional<DocumentValues> document;
  std::optional<api::RegisterPartnerRequest> partner;  // its Password always empty
  // The files of the last onboarding form that did not end with every row registered.
  std::optional<OnboardValues> onboard;
  // The key of the menu entry chosen last; the menu opens on it.
  std::string lastChoice;
};

// Signs a sys-admin in, caches the token and makes the user the invocation's user.
errs::Result<void> interactiveAdminLogin(Factory& f, rootContext& ctx, MenuMemory& memory);
// Creates a verification document, signing in first when no valid token is cached.
errs::Result<void> interactiveAdminDocCreate(Factory& f, rootContext& ctx, MenuMemory& memory);
// Registers a partner company (four groups of fields), after a review of what will be sent.
errs::Result<void> interactivePartnerRegister(Factory& f, rootContext& ctx, MenuMemory& memory);
// Confirms a partner's e-mail with its single-use token.
errs::Result<void> interactivePartnerVerify(Factory& f, rootContext& ctx, MenuMemory& memory);
// Lists the cached sign-ins of every environment.
errs::Result<void> interactiveWhoIsSignedIn(Factory& f, rootContext& ctx, MenuMemory& memory);
// Removes a cached sign-in of the environment (the user chooses which).
errs::Result<void> interactiveSignOut(Factory& f, rootContext& ctx, MenuMemory& memory);
// Onboards the partners of a manifest as `admin onboard` does: the plan first, then the run on
// confirmation, with its progress line and report.
errs::Result<void> interactiveOnboard(Factory& f, rootContext& ctx, MenuMemory& memory);
// Changes the active environment and the default output format, then re-resolves the settings.
errs::Result<void> interactiveSettings(Factory& f, rootContext& ctx, MenuMemory& memory);

// The cached sign-in of the menu's user when it is still valid; otherwise runs the sign-in form
// first and returns the sign-in it cached.
errs::Result<secret::Entry> signedInOrSignIn(Factory& f, rootContext& ctx, MenuMemory& memory);

// A check that refuses a value that is empty after trimming: "<name> is required".
tui::Validator requireNonEmpty(std::string name);

// A problem the request checks found, as the form shows it under the field called `name`:
// "<name> is required" for a missing value, else "<name>: <problem>", and the advice (in menu
// terms, for environment `env`) on a line of its own.
std::string fieldProblemText(std::string_view name, const api::FieldProblem& p, std::string_view env);
// `text` (an error or advice) in the menu's words: advice to run the sign-in command names the
// menu entry, the attachment's flag names the form field, and a configuration key of
// "environments.<env>." names the key and the environment `env`.
std::string menuTerms(std::string text, std::string_view env);
// A flat record (a created document) for a terminal `cols` wide (0: any width): the boxed table
// when it fits, otherwise one "key: value" line per member, with a value that does not fit beside
// its key on a line of its own, never broken (a copied id must be whole).
std::string fitRecord(const nlohmann::ordered_json& record, int cols, bool color);
// Blank passes; otherwise an RFC 3339 date-time with a zone, or
// "must be ISO-8601 (e.g. 2027-12-31T23:59:59Z): <parser error>".
errs::Result<void> validateISO8601UTCOptional(std::string_view value);

// Runs a form on the invocation's terminal, drawing on the error stream; a stop request ends it.
errs::Result<void> runForm(const Factory& f, tui::Form& form);
// Asks `question` with the two answers `yes` and `no`; true for `yes`.
errs::Result<bool> confirm(const Factory& f, std::string question, std::string yes, std::string no);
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

// Shared by the banner and the forms: a token store, or nullptr when it cannot be opened.
std::unique_ptr<secret::Store> openTokenStore(const Factory& f);
// Makes every token store `f` opens from now on (the menu's own, and those of the operations it
// runs, such as the batch) show the keyring notice at most once per process, fitted to the terminal.
void noticeKeyringOnce(Factory& f);
// The cached entry of (env, user); nothing when the store is missing, fails or has none.
std::optional<secret::Entry> cachedEntry(secret::Store* store, std::string_view env, std::string_view user);

}  // namespace tamrix::cli
