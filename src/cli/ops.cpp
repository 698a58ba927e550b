#include "cli/ops.hpp"

#include <algorithm>
#include <climits>

#include "cli/command.hpp"
#include "cli/flags.hpp"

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

errs::Result<SecretBuffer> commandPassword(Command& cmd, std::string_view prompt) {
  const std::string flagValue = cmd.Flags().GetString("password");
  if (!flagValue.empty()) {
    (void)cmd.ErrOrStderr().Write(passwordFlagWarning);
    return SecretBuffer(flagValue);
  }
  return readPassword(cmd.Flags().GetBool("password-stdin"), "TAMRIX_PASSWORD", prompt, Globals().noPrompt,
                      cmd.ErrOrStderr(), cmd.Context().Streams().in, cmd.Context().StopToken());
}

}  // namespace tamrix::cli
