/*
 * Builds the logout command and runs it. It resolves the environment and username, deletes every
 * cached token the store holds for that pair, and reports whether any was removed. An explicitly
 * requested structured format gets an object with username, environment and removed. Otherwise a
 * line on standard output says what happened, and after a removal a note on standard error,
 * skipped when quiet, says the server token may still be valid.
 */
#include "cli/cmd/admin_auth_logout.hpp"

#include "cli/complete_values.hpp"
#include "cli/context.hpp"
#include "cli/ops.hpp"

namespace tamrix::cli {

std::unique_ptr<Command> newAdminAuthLogoutCmd(Factory& f, RunFunc<AdminAuthLogoutOptions> runF) {
  auto cmd = std::make_unique<Command>("logout", "Clear cached token for the current env (LOCAL ONLY)");
  cmd->Long =
      "Removes the cached access token from the local secret store.\n\n"
      "NOTE: This does NOT revoke the token on the server. The token may remain\n"
      "valid server-side until its natural expiry: the gateway offers no way to\n"
      "revoke one.";
  auto opts = NewOptions<AdminAuthLogoutOptions>(f);
  cmd->Flags().String("username", "Username whose cached token to clear", "", 0, &opts->username);
  completeUsernames(f, *cmd);
  BindRun(*cmd, opts, runF ? std::move(runF) : runAdminAuthLogout);
  return cmd;
}

errs::Result<void> runAdminAuthLogout(AdminAuthLogoutOptions& opts) {
  Factory& f = *opts.f;
  TRY_ASSIGN(rootContext * ctx, f.Context());
  const std::string& env = ctx->resolved.Env;
  TRY_ASSIGN(const std::string username,
             resolveUsername(*ctx, opts.username,
                             "--username is required (or set environments.{}.auth.username in config)"));
  TRY_ASSIGN(auto store, f.tokenStore());
  // Finding nothing to delete is not an error: removed.any() is then false and the command still
  // succeeds.
  TRY_ASSIGN(const auto removed, store->DeleteEverywhere(env, username));
  if (const std::string format = explicitStructuredFormat(f); !format.empty()) {
    TRY(renderAs(
        f, format,
        output::Value::Of({{"username", username}, {"environment", env}, {"removed", removed.any()}})));
  } else if (!removed.any()) {
    // Returns the write's result directly; nothing was removed, so the server-side note below
    // would not apply anyway.
    return f.io.Out().Write(fmt::format("No cached token for {}@{}; nothing to clear.\n", username, env));
  } else {
    TRY(f.io.Out().Write(fmt::format("Logged out {}@{} (local cache cleared).\n", username, env)));
  }
  // The note follows both the structured and the plain result. It goes to the error stream so it
  // never mixes into structured output.
  if (removed.any() && !f.io.Quiet())
    TRY(f.io.Err().Write("Note: the server token may still be valid until its natural expiry.\n"));
  return {};
}

}  // namespace tamrix::cli
