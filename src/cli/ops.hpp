// What the operation commands share: the gateway client built from the invocation context, the
// user name and password rules, and the run of one gateway call (spinner, audit line, result).
#pragma once

#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/client.hpp"
#include "api/operations.hpp"
#include "cli/context.hpp"
#include "cli/password.hpp"
#include "errs/errs.hpp"
#include "output/output.hpp"
#include "secret/entry.hpp"
#include "secret/store.hpp"

namespace tamrix::cli {

struct Factory;

// A gateway client from the resolved settings; the validated --header values only when
// `withHeaders` (the interactive forms send none).
errs::Result<api::Client> newGatewayClient(const rootContext& ctx, bool withHeaders);

// `flagValue` when non-empty, else the user name configured for the environment; otherwise a
// USAGE_ERROR made from `missingFormat` with the environment name in place of "{}".
errs::Result<std::string> resolveUsername(const rootContext& ctx, const std::string& flagValue,
                                          fmt::format_string<const std::string&> missingFormat);

// "tamrix" with the global flags that advice must repeat to reach what this invocation reached:
// --config PATH when the invocation read another file than the default one, --env E when its
// environment is not the configured one. Values that a shell would split are quoted.
std::string tamrixCommand(const rootContext& ctx);

// The command that signs `username` in to the invocation's environment ("tamrix [--config P]
// [--env E] admin auth login --username U"), for advice that works when copied.
std::string signInCommand(const rootContext& ctx, const std::string& username);

// The token store as the sign-in operation keeps its tokens: CheckKeep is what Put would refuse
// (directory, file, lock), Keep stores the entry.
class StoreKeeper final : public api::TokenKeeper {
 public:
  explicit StoreKeeper(secret::Store& store) : store_(store) {}
  errs::Result<void> CheckKeep(std::string_view env, std::string_view username) const override;
  errs::Result<void> Keep(std::string_view env, std::string_view username,
                          const api::LoginResponse& tokens) const override;

 private:
  secret::Store& store_;
};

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
  std::string_view fallbackCode = errs::kUnclassified;
  // What the call did that must not be done again ("the verification document D-1 was created
  // (id 42)"), said when its result cannot be shown; may be empty.
  std::function<std::string()> done{};
  // The advice that goes with `done`.
  std::string_view doneHint = "it exists now: do not run the command again to create it";
};

// Runs `call` under the spinner; once it succeeded, `commit` (may be empty) finishes the operation
// (its failure is the operation's). Then writes the audit line with the outcome and, on success,
// renders `result()`; when that fails, the error says what `info.done` says was done.
errs::Result<void> runOperation(const Factory& f, const OperationInfo& info,
                                const std::function<errs::Result<void>(std::stop_token)>& call,
                                const std::function<errs::Result<void>()>& commit,
                                const std::function<output::Value()>& result);

// A problem found in a request before it was sent, as a command shows it: the field named the way
// the user gave it (a flag) and what is wrong, and the advice (may be empty).
struct ShownProblem {
  std::string text;  // "--email: \"a@b\" is not an e-mail address: the domain needs a dot"
  std::string hint;
};

// Nothing when `problems` is empty. Otherwise every problem shows: each one but the last goes to
// the error stream as an "error: " line (and a "hint:  " line), and the last one is returned as the
// USAGE_ERROR the command ends with, so the lines look alike and the exit code is 2. Text from the
// user passes the same escaping as every error; "<env>" in a hint becomes the environment's name.
errs::Result<void> refuseProblems(const Factory& f, const rootContext& ctx,
                                  const std::vector<ShownProblem>& problems);

// The end of a --dry-run: renders {"dryRun": true, "method", "url", `requestKey`: `request`} as the
// command's result, with the URL the request would go to, and says on the error stream (unless
// --quiet) that nothing was sent.
errs::Result<void> renderDryRun(const Factory& f, const rootContext& ctx, std::string_view method,
                                std::string_view path, std::string_view requestKey,
                                nlohmann::ordered_json request);

}  // namespace tamrix::cli
