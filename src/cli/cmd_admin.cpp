/*
 * Builds the admin command tree (auth login, logout, whoami and documents create) and its
 * handlers. The handlers share the local secret store, whose entries are keyed by environment and
 * username. Login resolves a username and password, calls the gateway under a spinner and stores
 * the returned tokens. Documents create later reads that cached entry and refuses to contact the
 * server when it is missing or expired. Logout and whoami only touch the store. Login and
 * documents create both write an audit event on success and failure before returning, then render
 * a JSON summary.
 */
#include <vector>

#include "cli/commands.hpp"
#include "api/identity.hpp"
#include "cli/context.hpp"
#include "cli/ops.hpp"
#include "secret/store.hpp"
#include "tui/spinner.hpp"
#include "util/timeutil.hpp"
#include "util/strings.hpp"

namespace tamrix::cli {

std::unique_ptr<Command> newAdminCmd() {
  auto cmd = std::make_unique<Command>("admin", "Privileged operations (sys-admin role required)");
  // The help text lists each subcommand with its endpoint through overviewLine; it is plain text
  // and does not follow the AddCommand calls below by itself.
  cmd->Long = "admin groups commands that require sys-admin privileges:\n\n" +
              overviewLine("admin auth login", "POST /open/auth/token/login") + "\n" +
              overviewLine("admin auth logout", "Clear cached token (local only)") + "\n" +
              overviewLine("admin auth whoami", "Show the cached identity for the current env") + "\n" +
              overviewLine("admin documents create", "POST /protected/verification-documents");
  cmd->AddCommand(newAdminAuthCmd());
  cmd->AddCommand(newAdminDocumentsCmd());
  return cmd;
}

std::unique_ptr<Command> newAdminAuthCmd() {
  auto cmd = std::make_unique<Command>("auth", "Authentication operations");
  cmd->AddCommand(newAdminAuthLoginCmd());
  cmd->AddCommand(newAdminAuthLogoutCmd());
  cmd->AddCommand(newAdminAuthWhoamiCmd());
  return cmd;
}

std::unique_ptr<Command> newAdminAuthLoginCmd() {
  auto cmd = std::make_unique<Command>("login", "Sign in as a sys-admin (Postman #1)");
  cmd->Long =
      "Sign in as a sys-admin via POST /open/auth/token/login.\n\n"
      "Password source priority (highest first):\n"
      "  1. --password-stdin (pipe the password on stdin)\n"
      "  2. TAMRIX_PASSWORD env var\n"
      "  3. Interactive prompt (TTY only)\n\n"
      "The --password=<value> flag exists for local debugging only; using it will\n"
      "expose the password to the OS process list and shell history. Use one of the\n"
      "three sources above instead.";
  // These flags are only declared here; runAdminAuthLogin reads --username and hands the password
  // flags to commandPassword.
  cmd->Flags().String("username", "Admin username (overrides config)");
  cmd->Flags().Bool("password-stdin", "Read password from stdin (preferred for CI)");
  cmd->Flags().String("password", "DISCOURAGED: password as a flag value (leaks to ps/history)");
  cmd->Run = runAdminAuthLogin;
  return cmd;
}

std::unique_ptr<Command> newAdminAuthLogoutCmd() {
  auto cmd = std::make_unique<Command>("logout", "Clear cached token for the current env (LOCAL ONLY)");
  cmd->Long =
      "Removes the cached access token from the local secret store.\n\n"
      "NOTE: This does NOT revoke the token on the server. The token may remain\n"
      "valid server-side until its natural expiry. There is no documented revoke\n"
      "endpoint in the source API (see claudedocs/CLI_SPECIFICATION.md §11.3).";
  cmd->Flags().String("username", "Username whose cached token to clear");
  cmd->Run = runAdminAuthLogout;
  return cmd;
}

std::unique_ptr<Command> newAdminAuthWhoamiCmd() {
  auto cmd = std::make_unique<Command>("whoami", "Show the cached identity for the current env");
  cmd->Long = "Lists every cached entry for the active environment, with expiry status. Never prints tokens.";
  cmd->Run = runAdminAuthWhoami;
  return cmd;
}

std::unique_ptr<Command> newAdminDocumentsCmd() {
  auto cmd = std::make_unique<Command>("documents", "Verification document operations");
  // docs is accepted as a shorter name for this group.
  cmd->Aliases = {"docs"};
  cmd->AddCommand(newAdminDocumentsCreateCmd());
  return cmd;
}

std::unique_ptr<Command> newAdminDocumentsCreateCmd() {
  auto cmd = std::make_unique<Command>("create", "Create a verification document (Postman #2)");
  cmd->Long =
      "POST /protected/verification-documents.\n\n"
      "Requires a cached token (run \"tamrix admin auth login\" first) for the\n"
      "current environment. The caller's account must hold the\n"
      "ManageVerificationDocuments privilege (sys-admin role).";
  FlagSet& f = cmd->Flags();
  f.String("document-number", "Unique handle the partner will reference at signup (e.g. BR-2026-001)");
  f.String("tax-id", "Partner tax id");
  f.String("document-type", "One of: " + util::ListV(api::KnownDocumentTypes()));
  f.String("valid-until", "Optional ISO-8601 UTC expiry (e.g. 2027-12-31T23:59:59Z)");
  f.String("file", "Optional file attachment (PDF/PNG/JPG)");
  f.String("username", "Cached-token owner (overrides config)");
  // Only these three must be given; valid-until, file and username stay optional.
  for (const char* name : {"document-number", "tax-id", "document-type"}) f.MarkRequired(name);
  // The handler checks the type again with IsValidDocumentType, so it does not depend on this
  // value list alone.
  f.SetValues("document-type", api::KnownDocumentTypes());
  f.MarkFilename("file");
  cmd->Run = runAdminDocumentsCreate;
  return cmd;
}

namespace {

// Login success output: who signed in, for which environment, and when the stored token expires,
// never the token itself.
struct loginSummary {
  std::string Username;
  std::string Env;
  util::Time ExpiresAt;
  // Copied from the login response as is.
  bool EmailConfirmationSent = false;

  nlohmann::ordered_json ToJSON() const {
    return {{"username", Username},
            {"env", Env},
            {"expiresAt", util::FormatRFC3339Nano(ExpiresAt)},
            {"emailConfirmationSent", EmailConfirmationSent}};
  }
};

// One cached identity as whoami shows it; Expired is taken from the entry when the list is built.
struct row {
  std::string Username;
  std::string Env;
  util::Time ExpiresAt;
  bool Expired = false;

  nlohmann::ordered_json ToJSON() const {
    return {{"username", Username},
            {"env", Env},
            {"expiresAt", util::FormatRFC3339Nano(ExpiresAt)},
            {"expired", Expired}};
  }
};

// The whole whoami output; HasEntries reflects whether the store returned any entry for the
// environment.
struct whoamiResult {
  std::string Env;
  std::string CacheFile;
  bool HasEntries = false;
  // For example, an environment with no cached entries yields just env, cacheFile and hasEntries
  // false, with no identities key.
  std::vector<row> Identities;  // left out of JSON when empty

  nlohmann::ordered_json ToJSON() const {
    // ordered_json keeps insertion order, so the keys print as env, cacheFile, hasEntries and then
    // identities.
    nlohmann::ordered_json j = {{"env", Env}, {"cacheFile", CacheFile}, {"hasEntries", HasEntries}};
    if (!Identities.empty()) {
      auto list = nlohmann::ordered_json::array();
      for (const auto& r : Identities) list.push_back(r.ToJSON());
      j["identities"] = std::move(list);
    }
    return j;
  }
};

}  // namespace

// The steps run in order, username then password then client, so a missing username fails before
// any password prompt.
errs::Result<void> runAdminAuthLogin(Command& cmd, const Args&) {
  TRY_ASSIGN(auto ctx, contextFrom(cmd));
  const std::string& env = ctx->resolved.Env;
  TRY_ASSIGN(const std::string username,
             resolveUsername(*ctx, cmd.Flags().GetString("username"),
                             "--username is required (or set environments.{}.auth.username in config)"));
  // The buffer wipes itself on every way out of this function.
  TRY_ASSIGN(SecretBuffer password, commandPassword(cmd, fmt::format("Password for {}@{}: ", username, env)));
  // A bad gateway setup is reported only after the password has been obtained.
  TRY_ASSIGN(const api::Client client, newGatewayClient(*ctx, true));

  api::LoginResponse resp;
  // The spinner runs the login with a stop token from the command's context; the lambda writes
  // into resp, which is read after the spinner returns.
  auto called = tui::WithSpinner(cmd.Context().StopToken(), cmd.ErrOrStderr(), fmt::format("Signing in as {}@{}...", username, env),
                                 [&](std::stop_token opStop) -> errs::Result<void> {
                                   TRY_ASSIGN(resp, client.Login(opStop, username, password.view()));
                                   return {};
                                 });
  // The sign-in counts as done only once its token is stored: the audit line records that outcome.
  errs::error err = called ? errs::error{} : called.error();
  // The store is opened only after a successful call. If storing fails, a server-side success
  // becomes a failed login, and the audit event and the exit both report it.
  if (!err) {
    auto stored = [&]() -> errs::Result<void> {
      TRY_ASSIGN(auto store, secret::NewStore(cmd.Context().StopToken()));
      // The entry holds the environment, username, both tokens and the expiry that documents
      // create later checks.
      return store->Put(secret::Entry{env, username, resp.AccessToken, resp.RefreshToken, resp.ExpiresAt});
    }();
    if (!stored) err = stored.error();
  }
  // The audit event is written whether the call or the store failed or not, and before any error
  // is returned.
  auditEvent(cmd, {.Command = "admin auth login",
                   .Username = username,
                   .Method = "POST",
                   .URL = std::string(kLoginPath),
                   .Outcome = std::string(auditOutcome(err)),
                   .ErrorCode = auditErrorCode(err, "")});
  if (err) return errs::fail(err);

  // The summary is built only after the token is stored, from the response's expiry and
  // confirmation flag.
  const loginSummary summary{username, env, resp.ExpiresAt, resp.EmailConfirmationSent};
  return renderResultOrError(cmd, output::Value::Of(summary.ToJSON()));
}

// Only local entries are affected; DeleteEverywhere reports what it removed, and any() tells
// whether anything was.
errs::Result<void> runAdminAuthLogout(Command& cmd, const Args&) {
  TRY_ASSIGN(auto ctx, contextFrom(cmd));
  const std::string& env = ctx->resolved.Env;
  TRY_ASSIGN(const std::string username,
             resolveUsername(*ctx, cmd.Flags().GetString("username"),
                             "--username is required (or set environments.{}.auth.username in config)"));
  TRY_ASSIGN(auto store, secret::NewStore(cmd.Context().StopToken()));
  TRY_ASSIGN(const auto removed, store->DeleteEverywhere(env, username));
  // A missing entry is not an error: the command says so on stdout and exits successfully.
  if (!removed.any()) {
    TRY(cmd.OutOrStdout().Write(fmt::format("No cached token for {}@{}; nothing to clear.\n", username, env)));
    return {};
  }
  TRY(cmd.OutOrStdout().Write(fmt::format("Logged out {}@{} (local cache cleared).\n", username, env)));
  // The reminder goes to stderr so stdout keeps just the result line.
  TRY(cmd.ErrOrStderr().Write("Note: the server token may still be valid until its natural expiry.\n"));
  return {};
}

// Lists the active environment's entries and needs no username; tokens never reach the output
// because row copies only username, env, expiry and the expiry flag.
errs::Result<void> runAdminAuthWhoami(Command& cmd, const Args&) {
  TRY_ASSIGN(auto ctx, contextFrom(cmd));
  const std::string& env = ctx->resolved.Env;
  TRY_ASSIGN(auto store, secret::NewStore(cmd.Context().StopToken()));
  TRY_ASSIGN(const auto entries, store->FindByEnv(env));
  // The store path is reported even when nothing is cached; the identities are filled in from
  // entries on the next line.
  whoamiResult result{env, store->Path(), !entries.empty(), {}};
  // IsExpired is evaluated at listing time, so the same entry can read false now and true in a
  // later run.
  for (const auto& e : entries) result.Identities.push_back(row{e.Username, e.Env, e.ExpiresAt, e.IsExpired()});
  return renderResultOrError(cmd, output::Value::Of(result.ToJSON()));
}

// All checks are local and come before the gateway client is built: document type, expiry date,
// attachment, username, then the cached token.
errs::Result<void> runAdminDocumentsCreate(Command& cmd, const Args&) {
  TRY_ASSIGN(auto ctx, contextFrom(cmd));
  const std::string& env = ctx->resolved.Env;
  const FlagSet& f = cmd.Flags();

  const std::string docType = f.GetString("document-type");
  if (!api::IsValidDocumentType(docType)) {
    return errs::fail(errs::UsageErrorf("--document-type must be one of: {}", util::ListV(api::KnownDocumentTypes())));
  }
  std::optional<util::Time> validUntil;
  // An empty --valid-until means no expiry. A value is parsed as RFC 3339 and converted to UTC,
  // and a parse failure becomes a usage error that includes the parser's text.
  if (const std::string v = f.GetString("valid-until"); !v.empty()) {
    auto parsed = util::ParseRFC3339(v);
    if (!parsed) {
      return errs::fail(errs::UsageErrorf("--valid-until must be ISO-8601 UTC (e.g. 2027-12-31T23:59:59Z): {}",
                                          parsed.error().text()));
    }
    validUntil = parsed->UTC();
  }
  const std::string file = f.GetString("file");
  // The attachment is checked against the environment's MaxFileSize here, and the same limit
  // travels in the request.
  if (!file.empty()) TRY(api::CheckAttachment(file, ctx->resolved.MaxFileSize));
  TRY_ASSIGN(const std::string username,
             resolveUsername(*ctx, f.GetString("username"),
                             "--username is required to look up the cached token (or set "
                             "environments.{}.auth.username in config)"));
  TRY_ASSIGN(auto store, secret::NewStore(cmd.Context().StopToken()));
  // Get yields an optional. A missing entry and an expired entry are separate auth errors, and
  // each names the login command to run.
  TRY_ASSIGN(const auto cached, store->Get(env, username));
  if (!cached) {
    return errs::fail(errs::AuthErrorf("no cached token for {}@{}; run `tamrix admin auth login --username {}` first",
                                       username, env, username));
  }
  if (cached->IsExpired()) {
    return errs::fail(errs::AuthErrorf("cached token for {}@{} is expired (at {}); re-run `tamrix admin auth login`",
                                       username, env, util::FormatRFC3339(cached->ExpiresAt)));
  }
  TRY_ASSIGN(const api::Client client, newGatewayClient(*ctx, true));

  // Document number and tax id go in exactly as the flags gave them; the type, the optional UTC
  // expiry and the file path come from the checks above.
  const api::CreateVerificationDocumentRequest req{f.GetString("document-number"), f.GetString("tax-id"), docType,
                                                   validUntil, file, ctx->resolved.MaxFileSize};
  api::VerificationDocumentDto doc;
  auto called = tui::WithSpinner(cmd.Context().StopToken(), cmd.ErrOrStderr(),
                                 fmt::format("Creating verification document {}...", req.DocumentNumber),
                                 [&](std::stop_token opStop) -> errs::Result<void> {
                                   // The cached access token goes with the request; the lambda
                                   // fills doc, which is rendered on success.
                                   TRY_ASSIGN(doc, client.CreateVerificationDocument(opStop, cached->AccessToken, req));
                                   return {};
                                 });
  const errs::error err = called ? errs::error{} : called.error();
  // This event includes the username whose cached token was used.
  auditEvent(cmd, {.Command = "admin documents create",
                   .Username = username,
                   .Method = "POST",
                   .URL = std::string(kDocumentsPath),
                   .Outcome = std::string(auditOutcome(err)),
                   .ErrorCode = auditErrorCode(err)});
  if (err) return errs::fail(err);
  return renderResultOrError(cmd, output::Value::Of(doc.ToJSON()));
}


}  // namespace tamrix::cli
