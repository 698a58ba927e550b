// What the operation commands share: the gateway client built from the invocation context, the
// user name and password rules, and the run of one gateway call (spinner, audit line, result).
#pragma once

#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "api/client.hpp"
#include "cli/context.hpp"
#include "cli/password.hpp"
#include "errs/errs.hpp"
#include "output/output.hpp"
#include "secret/entry.hpp"

namespace tamrix::cli {

struct Factory;

// A gateway client from the resolved settings; the validated --header values only when
// `withHeaders` (the interactive forms send none).
errs::Result<api::Client> newGatewayClient(const rootContext& ctx, bool withHeaders);

// `flagValue` when non-empty, else the user name configured for the environment; otherwise a
// USAGE_ERROR made from `missingFormat` with the environment name in place of "{}".
errs::Result<std::string> resolveUsername(const rootContext& ctx, const std::string& flagValue,
                                          fmt::format_string<const std::string&> missingFormat);

// The cached sign-in of `username` in the invocation's environment, for a protected call;
// AUTH_ERROR with the sign-in advice (for this environment) when there is none or it has expired.
errs::Result<secret::Entry> cachedSignIn(const Factory& f, const rootContext& ctx,
                                         const std::string& username);

// Where a command's password comes from: a non-empty --password wins (with its warning on the
// error stream); otherwise readPassword with --password-stdin, TAMRIX_PASSWORD, the prompt and
// --no-prompt.
struct PasswordFlags {
  std::string value;       // --password
  bool fromStdin = false;  // --password-stdin
};
errs::Result<SecretBuffer> commandPassword(const Factory& f, const PasswordFlags& flags,
                                           std::string_view prompt);

// One gateway call as the audit log records it.
struct OperationInfo {
  std::string command{};    // "admin auth login"
  std::string method{};     // "POST"
  std::string_view path{};  // the API path
  std::string username{};   // empty for the public calls
  std::string label{};      // what the spinner shows
  // The audit error code of a failure that is not an Error record.
  std::string_view fallbackCode = "UNCLASSIFIED";
};

// Runs `call` under the spinner; once it succeeded, `commit` (may be empty) finishes the operation
// (its failure is the operation's). Then writes the audit line with the outcome and, on success,
// renders `result()`.
errs::Result<void> runOperation(const Factory& f, const OperationInfo& info,
                                const std::function<errs::Result<void>(std::stop_token)>& call,
                                const std::function<errs::Result<void>()>& commit,
                                const std::function<output::Value()>& result);

}  // namespace tamrix::cli
