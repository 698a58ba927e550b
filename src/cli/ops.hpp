// What the operation commands share: the gateway client built from the invocation context, the
// user name and password rules, the API paths written to the audit log, and their result records.
#pragma once

#include <string>
#include <string_view>

#include "api/client.hpp"
#include "cli/context.hpp"
#include "cli/password.hpp"
#include "errs/errs.hpp"

namespace tamrix::cli {

class Command;

// API paths as the audit log records them (never host or query).
inline constexpr std::string_view kLoginPath = "/api/v1/identity/open/auth/token/login";
inline constexpr std::string_view kDocumentsPath = "/api/v1/identity/protected/verification-documents";
inline constexpr std::string_view kSignupPath = "/api/v1/identity/open/auth/signup/partner";
inline constexpr std::string_view kVerifyEmailPath = "/api/v1/identity/open/auth/partner/verify-email";

// A gateway client from the resolved settings; the validated --header values only when
// `withHeaders` (the interactive forms send none).
errs::Result<api::Client> newGatewayClient(const rootContext& ctx, bool withHeaders);

// `flagValue` when non-empty, else the user name configured for the environment; otherwise a
// USAGE_ERROR made from `missingFormat` with the environment name in place of "{}".
errs::Result<std::string> resolveUsername(const rootContext& ctx, const std::string& flagValue,
                                          fmt::format_string<const std::string&> missingFormat);

// The password of a command: a non-empty --password wins (with its warning on the error stream);
// otherwise readPassword with --password-stdin, TAMRIX_PASSWORD, the prompt and --no-prompt.
errs::Result<SecretBuffer> commandPassword(Command& cmd, std::string_view prompt);

// The audit outcome word of a result.
inline std::string_view auditOutcome(const errs::error& err) { return err ? "error" : "ok"; }

}  // namespace tamrix::cli
