#include "cli/ops.hpp"

#include <algorithm>
#include <climits>

#include "cli/factory.hpp"
#include "tui/spinner.hpp"
#include "util/strings.hpp"

namespace tamrix::cli {

errs::Result<api::Client> newGatewayClient(const rootContext& ctx, bool withHeaders) {
  const config::Resolved& r = ctx.resolved;
  const int retries = static_cast<int>(std::clamp<int64_t>(r.Retries, INT_MIN, INT_MAX));
  return api::NewClient(r.BaseURL, r.Timeout, retries, r.Insecure, nullptr,
                        withHeaders ? ctx.headers : nullptr);
}

errs::Result<std::string> resolveUsername(const rootContext& ctx, const std::string& flagValue,
                                          fmt::format_string<const std::string&> missingFormat) {
  if (!flagValue.empty()) return flagValue;
  if (!ctx.resolved.Username.empty()) return ctx.resolved.Username;
  return errs::fail(errs::UsageErrorf(missingFormat, ctx.resolved.Env));
}

errs::Result<secret::Entry> cachedSignIn(const Factory& f, const rootContext& ctx,
                                         const std::string& username) {
  const std::string& env = ctx.resolved.Env;
  TRY_ASSIGN(auto store, f.tokenStore());
  TRY_ASSIGN(auto cached, store->Get(env, username));
  // Advice that is copied and run must sign into this environment, not the configured one.
  const std::string envFlag = env != util::TrimUnicodeSpace(ctx.schema.ActiveEnvironment)
                                  ? fmt::format(" --env {}", env)
                                  : std::string();
  if (!cached) {
    return errs::fail(
        errs::AuthErrorf("no cached token for {}@{}; run `tamrix{} admin auth login --username {}` first",
                         username, env, envFlag, username));
  }
  if (cached->IsExpiredAt(f.now())) {
    return errs::fail(
        errs::AuthErrorf("cached token for {}@{} is expired (at {}); re-run `tamrix{} admin auth login`",
                         username, env, util::FormatRFC3339(cached->ExpiresAt), envFlag));
  }
  return std::move(*cached);
}

errs::Result<SecretBuffer> commandPassword(const Factory& f, const PasswordFlags& flags,
                                           std::string_view prompt) {
  if (!flags.value.empty()) {
    (void)f.io.Err().Write(kPasswordFlagWarning);
    return SecretBuffer(flags.value);
  }
  return readPassword(flags.fromStdin, "TAMRIX_PASSWORD", prompt, !f.io.PromptsAllowed(), f.io.Err(),
                      f.io.In(), f.stop);
}

errs::Result<void> runOperation(const Factory& f, const OperationInfo& info,
                                const std::function<errs::Result<void>(std::stop_token)>& call,
                                const std::function<errs::Result<void>()>& commit,
                                const std::function<output::Value()>& result) {
  auto called = tui::WithSpinner(f.stop, f.io, info.label, call);
  if (called && commit) called = commit();
  const errs::error err = called ? errs::error{} : called.error();
  auditEvent(f, {.Command = info.command,
                 .Username = info.username,
                 .Method = info.method,
                 .URL = std::string(info.path),
                 .Outcome = err ? "error" : "ok",
                 .ErrorCode = auditErrorCode(err, info.fallbackCode)});
  if (err) return errs::fail(err);
  return renderResult(f, result());
}

}  // namespace tamrix::cli
