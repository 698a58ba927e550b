/*
 * Builds the login command and runs it. The username comes from the flag or the environment's
 * configuration, and the password from the sources commandPassword weighs, with a prompt naming
 * user and environment. The run resolves context, username, password, gateway client and token
 * store in that order. It refuses an identity the store keeper would not keep before anything is
 * sent, then signs in inside runOperation under the label and audit fields given. The operation's
 * closure fills signedIn, which the output lambda turns into JSON.
 */
#include "cli/cmd/admin_auth_login.hpp"

#include "api/identity.hpp"
#include "api/operations.hpp"
#include "cli/complete_values.hpp"
#include "cli/context.hpp"
#include "util/timeutil.hpp"

namespace tamrix::cli {

// A supplied runF replaces runAdminAuthLogin, so the same flag wiring can drive other run code.
// Each flag writes straight into the shared options object.
std::unique_ptr<Command> newAdminAuthLoginCmd(Factory& f, RunFunc<AdminAuthLoginOptions> runF) {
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
  auto opts = NewOptions<AdminAuthLoginOptions>(f);
  FlagSet& fl = cmd->Flags();
  fl.String("username", "Admin username (overrides config)", "", 0, &opts->username);
  fl.Bool("password-stdin", "Read password from stdin (preferred for CI)", 0, &opts->password.fromStdin);
  fl.String("password", "DISCOURAGED: password as a flag value (leaks to ps/history)", "", 0,
            &opts->password.value);
  completeUsernames(f, *cmd);
  BindRun(*cmd, opts, runF ? std::move(runF) : runAdminAuthLogin);
  return cmd;
}

errs::Result<void> runAdminAuthLogin(AdminAuthLoginOptions& opts) {
  Factory& f = *opts.f;
  TRY_ASSIGN(rootContext * ctx, f.Context());
  const std::string& env = ctx->resolved.Env;
  TRY_ASSIGN(const std::string username,
             resolveUsername(*ctx, opts.username,
                             "--username is required (or set environments.{}.auth.username in config)"));
  // The buffer wipes itself on every way out of this function.
  TRY_ASSIGN(SecretBuffer password,
             commandPassword(f, opts.password, fmt::format("Password for {}@{}: ", username, env)));
  TRY_ASSIGN(const api::Client client, f.gatewayClient(*ctx, true));
  TRY_ASSIGN(auto store, f.tokenStore());
  const StoreKeeper keeper(*store);
  const api::SignInInput in{env, username, password.view()};
  // Refused here, before the spinner and the audit line, as the operation would refuse it.
  TRY(keeper.CheckKeep(env, username));

  api::SignedIn signedIn;
  // The sign-in counts as done only once its token is stored: the audit line records that outcome.
  return runOperation(
      f,
      {.command = "admin auth login",
       .method = "POST",
       .path = api::kLoginPath,
       .username = username,
       .label = fmt::format("Signing in as {}@{}...", username, env),
       .fallbackCode = ""},
      [&](std::stop_token opStop) -> errs::Result<void> {
        // The result is assigned to signedIn, which is captured by reference and read afterwards
        // by the output lambda.
        TRY_ASSIGN(signedIn, api::SignIn(opStop, client, keeper, in));
        return {};
      },
      {}, [&] { return output::Value::Of(signedIn.ToJSON()); });
}

}  // namespace tamrix::cli
