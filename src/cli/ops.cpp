/*
 * Shared steps of the gateway commands. A client is built from the resolved settings, and the user
 * name comes from the flag or the configuration. Advice commands repeat the flags this invocation
 * needed, and the token store serves as the keeper of sign-in tokens. runOperation runs call, then
 * commit, then the audit line, then the rendered result, in that order, so every attempt is
 * audited whether it succeeds or fails. refuseProblems and renderDryRun end a command before
 * anything is sent.
 */
#include "cli/ops.hpp"

#include <algorithm>
#include <climits>

#include "api/url.hpp"
#include "cli/factory.hpp"
#include "config/loader.hpp"
#include "tui/spinner.hpp"
#include "util/shell.hpp"
#include "util/strings.hpp"

namespace tamrix::cli {

errs::Result<api::Client> newGatewayClient(const rootContext& ctx, bool withHeaders) {
  const config::Resolved& r = ctx.resolved;
  // Retries is a 64-bit setting, so it is clamped into int range first: a value of 5000000000
  // becomes INT_MAX instead of wrapping to some other number.
  const int retries = static_cast<int>(std::clamp<int64_t>(r.Retries, INT_MIN, INT_MAX));
  return api::NewClient(r.BaseURL, r.Timeout, retries, r.Insecure, nullptr,
                        withHeaders ? ctx.headers : nullptr);
}

errs::Result<std::string> resolveUsername(const rootContext& ctx, const std::string& flagValue,
                                          fmt::format_string<const std::string&> missingFormat) {
  // The flag wins over the configured name; only when both are empty is the usage error formatted
  // with the environment name.
  if (!flagValue.empty()) return flagValue;
  if (!ctx.resolved.Username.empty()) return ctx.resolved.Username;
  return errs::fail(errs::UsageErrorf(missingFormat, ctx.resolved.Env));
}

std::string tamrixCommand(const rootContext& ctx) {
  std::string out = "tamrix";
  // A file other than the default one was read: advice run without it would read another.
  if (ctx.loader) {
    auto used = ctx.loader->ResolvedPath();
    // The default loader's path is the reference; when it cannot be resolved, any path that was
    // read adds --config.
    auto standard = config::NewLoader("").ResolvedPath();
    if (used && (!standard || *used != *standard)) out += " --config " + util::ShellWord(*used);
  }
  // Advice that is copied and run must reach this environment, not the configured one.
  const std::string& env = ctx.resolved.Env;
  // The configured name is compared after trimming: with ActiveEnvironment " prod " and Env
  // "prod", no --env is added.
  if (env != util::TrimUnicodeSpace(ctx.schema.ActiveEnvironment)) out += " --env " + util::ShellWord(env);
  return out;
}

std::string signInCommand(const rootContext& ctx, const std::string& username) {
  return fmt::format("{} admin auth login --username {}", tamrixCommand(ctx), util::ShellWord(username));
}

// The environment and user name are not used: the store's checks do not depend on them.
errs::Result<void> StoreKeeper::CheckKeep(std::string_view /*env*/, std::string_view /*username*/) const {
  return store_.CheckPut();
}

errs::Result<void> StoreKeeper::Keep(std::string_view env, std::string_view username,
                                     const api::LoginResponse& tokens) const {
  return store_.Put(secret::Entry{std::string(env), std::string(username), tokens.AccessToken,
                                  tokens.RefreshToken, tokens.ExpiresAt});
}

errs::Result<secret::Entry> cachedSignIn(const Factory& f, const rootContext& ctx,
                                         const std::string& username) {
  const std::string& env = ctx.resolved.Env;
  TRY_ASSIGN(auto store, f.tokenStore());
  TRY_ASSIGN(auto cached, store->Get(env, username));
  // The sign-in advice is built once and used in both failure messages.
  const std::string login = signInCommand(ctx, username);
  if (!cached) {
    return errs::fail(errs::AuthErrorf("no cached token for {}@{}; run `{}` first", username, env, login));
  }
  // Expiry is judged against the factory's clock, not the system clock read here.
  if (cached->IsExpiredAt(f.now())) {
    return errs::fail(errs::AuthErrorf("cached token for {}@{} is expired (at {}); re-run `{}`", username,
                                       env, util::FormatRFC3339(cached->ExpiresAt), login));
  }
  return std::move(*cached);
}

errs::Result<SecretBuffer> commandPassword(const Factory& f, const PasswordFlags& flags,
                                           std::string_view prompt) {
  // A non-empty --password wins over every other source; a failure to write its warning does not
  // stop the command.
  if (!flags.value.empty()) {
    (void)f.io.Err().Write(kPasswordFlagWarning);
    return SecretBuffer(flags.value);
  }
  // Prompting is refused when the I/O does not allow prompts, which passes through as
  // readPassword's no-prompt argument.
  return readPassword(flags.fromStdin, "TAMRIX_PASSWORD", prompt, !f.io.PromptsAllowed(), f.io.Err(),
                      f.io.In(), f.stop);
}

errs::Result<void> runOperation(const Factory& f, const OperationInfo& info,
                                const std::function<errs::Result<void>(std::stop_token)>& call,
                                const std::function<errs::Result<void>()>& commit,
                                const std::function<output::Value()>& result) {
  auto called = tui::WithSpinner(f.stop, f.io, info.label, call);
  // commit runs only after call succeeded, and its failure becomes the operation's failure.
  if (called && commit) called = commit();
  const errs::error err = called ? errs::error{} : called.error();
  // Interrupted while waiting for the audit log's lock: the interrupt ends the command.
  TRY(auditEvent(f, {.Command = info.command,
                     .Username = info.username,
                     .Method = info.method,
                     .URL = std::string(info.path),
                     .Outcome = err ? "error" : "ok",
                     .ErrorCode = auditErrorCode(err, info.fallbackCode)}));
  if (err) return errs::fail(err);
  auto shown = renderResult(f, result());
  // A render failure is returned unchanged when nothing was done that must not be repeated.
  if (shown || !info.done) return shown;
  // The user must not take the failed write for a failed operation and run it again.
  std::string why = shown.error().text();
  if (const errs::error cause = shown.error().unwrap()) why += ": " + cause.text();
  // The render error's category and code are kept when it is an Error record; otherwise it becomes
  // internal with RenderFailed.
  const errs::Error* rec = errs::AsError(shown.error());
  return errs::fail(
      errs::WithHint(errs::New(rec ? rec->Cat : errs::CatInternal, rec ? rec->Code : errs::Code::RenderFailed,
                               fmt::format("{}, but its result could not be written: {}", info.done(), why)),
                     std::string(info.doneHint)));
}

errs::Result<void> refuseProblems(const Factory& f, const rootContext& ctx,
                                  const std::vector<ShownProblem>& problems) {
  if (problems.empty()) return {};
  auto hintFor = [&ctx](std::string hint) {
    // The search resumes after the inserted name, so a name that itself contains "<env>" is not
    // replaced again; "use --env <env>" with env "qa" becomes "use --env qa".
    for (auto at = hint.find("<env>"); at != std::string::npos;
         at = hint.find("<env>", at + ctx.resolved.Env.size())) {
      hint.replace(at, 5, ctx.resolved.Env);
    }
    return hint;
  };
  std::string earlier;
  // Every problem except the last is written here; problems is known to be non-empty, so i + 1
  // cannot wrap.
  for (std::size_t i = 0; i + 1 < problems.size(); ++i) {
    earlier += "error: " + util::EscapeControls(problems[i].text) + "\n";
    if (!problems[i].hint.empty())
      earlier += "hint:  " + util::EscapeControls(hintFor(problems[i].hint)) + "\n";
  }
  if (!earlier.empty()) (void)f.io.Err().Write(earlier);
  const ShownProblem& last = problems.back();
  auto err = errs::UsageErrorf("{}", last.text);
  // The last problem becomes the returned error, so it shows in the same error and hint format as
  // the lines above.
  return errs::fail(last.hint.empty() ? err : errs::WithHint(err, hintFor(last.hint)));
}

errs::Result<void> renderDryRun(const Factory& f, const rootContext& ctx, std::string_view method,
                                std::string_view path, std::string_view requestKey,
                                nlohmann::ordered_json request) {
  // The base URL is parsed again here, so a bad setting fails as a configuration error before
  // anything is shown.
  auto base = api::ParseURL(ctx.resolved.BaseURL);
  if (!base) {
    return errs::fail(errs::ConfigErrorf("invalid base URL {}: {}", util::Quote(ctx.resolved.BaseURL),
                                         base.error().text()));
  }
  nlohmann::ordered_json result{{"dryRun", true},
                                {"method", method},
                                {"url", api::JoinPath(std::move(*base), path).String()},
                                {std::string(requestKey), std::move(request)}};
  TRY(renderResult(f, output::Value::Of(std::move(result))));
  // The note is written after the result, and a failure to write it is returned.
  if (!f.io.Quiet()) TRY(f.io.Err().Write("Dry run: the checks passed; nothing was sent.\n"));
  return {};
}

}  // namespace tamrix::cli
