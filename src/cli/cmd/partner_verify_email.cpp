/*
 * Builds the verify-email command and runs it. The command binds its --token and --token-stdin
 * flags into a shared options object. The run resolves a single-use token from the flag, then from
 * one stdin line when asked, then from the TAMRIX_PARTNER_TOKEN variable. Each source is trimmed
 * of Unicode space, and the first non-empty one wins. The token is wiped when the run returns, and
 * the call goes through runOperation, which gets a description of the request, the call itself and
 * a renderer for the verified result.
 */
#include "cli/cmd/partner_verify_email.hpp"

#include "api/identity.hpp"
#include "api/operations.hpp"
#include "cli/context.hpp"
#include "cli/ops.hpp"
#include "util/fs.hpp"
#include "util/secret_buffer.hpp"
#include "util/strings.hpp"

namespace tamrix::cli {

std::unique_ptr<Command> newPartnerVerifyEmailCmd(Factory& f, RunFunc<PartnerVerifyEmailOptions> runF) {
  auto cmd = std::make_unique<Command>("verify-email", "Verify a partner's email (public; Postman #4)");
  cmd->Long =
      "PATCH /open/auth/partner/verify-email?token=<TOKEN>.\n\n"
      "Token sources, in priority order:\n"
      "  1. --token <value>\n"
      "  2. --token-stdin (one line on stdin)\n"
      "  3. TAMRIX_PARTNER_TOKEN env var\n\n"
      "Tokens are single-use; replaying a used token returns 400 with a clear\n"
      "\"already used or expired\" hint.";
  auto opts = NewOptions<PartnerVerifyEmailOptions>(f);
  cmd->Flags().String("token", "Activation token from the partner's email", "", 0, &opts->token);
  cmd->Flags().Bool("token-stdin", "Read token from stdin (one line)", 0, &opts->tokenStdin);
  // A runF passed in replaces the real handler; an empty one falls back to runPartnerVerifyEmail.
  BindRun(*cmd, opts, runF ? std::move(runF) : runPartnerVerifyEmail);
  return cmd;
}

errs::Result<void> runPartnerVerifyEmail(PartnerVerifyEmailOptions& opts) {
  Factory& f = *opts.f;
  TRY_ASSIGN(rootContext * ctx, f.Context());

  std::string token = util::TrimUnicodeSpace(opts.token);
  // A token given on the command line is still used, but a warning goes to stderr first, and a
  // failed write ends the run.
  if (!token.empty()) TRY(f.io.Err().Write(kTokenFlagWarning));
  // Stdin is read only when the flag gave nothing, so a non-empty --token wins over --token-stdin.
  const bool readStdin = token.empty() && opts.tokenStdin;
  if (readStdin) {
    auto line = readSecretLine(f.io.In(), f.stop);
    if (!line) {
      // Cancellation is passed through unchanged so it is not reported as a usage error; any other
      // read failure becomes a usage error carrying the reader's text.
      if (errs::IsCanceled(line.error())) return errs::fail(line.error());
      return errs::fail(errs::UsageErrorf("read token from stdin: {}", line.error().text()));
    }
    token = util::TrimUnicodeSpace(line->view());
  }
  // The environment variable is the last source, and it is also consulted after an empty or
  // all-space stdin line.
  if (token.empty()) token = util::TrimUnicodeSpace(f.getenv("TAMRIX_PARTNER_TOKEN"));
  // Placed after the last assignment so that, whichever source supplied the token, every return
  // below goes through the wipe.
  const util::ScopedWipe wipeToken(token);
  // Stdin was asked for but gave nothing, so this error is more specific and adds a hint showing
  // how to pipe the token in, using the invoking command's name.
  if (token.empty() && readStdin) {
    return errs::fail(errs::WithHint(
        errs::UsageErrorf(
            "token required: standard input was empty (--token-stdin) and TAMRIX_PARTNER_TOKEN is not set"),
        fmt::format(R"(pipe the token in: printf '%s\n' "$TOKEN" | {} partner verify-email --token-stdin)",
                    tamrixCommand(*ctx))));
  }
  if (token.empty()) {
    return errs::fail(
        errs::UsageErrorf("token required: pass --token, --token-stdin, or set TAMRIX_PARTNER_TOKEN"));
  }
  // The client is built only once a token is known, so a missing token fails before any gateway
  // setup.
  TRY_ASSIGN(const api::Client client, f.gatewayClient(*ctx, true));

  api::EmailVerified verified;
  return runOperation(
      f,
      {.command = "partner verify-email",
       .method = "PATCH",
       .path = api::kVerifyEmailPath,
       .label = "Verifying partner email...",
       .done = [] { return std::string("the partner's e-mail address was verified"); },
       .doneHint = "the token is used up now: do not run the command again"},
      [&](std::stop_token opStop) -> errs::Result<void> {
        // The call's result lands in verified, which the renderer lambda passed last reads by
        // reference after success.
        TRY_ASSIGN(verified, api::VerifyEmail(opStop, client, {token}));
        return {};
      },
      {}, [&] { return output::Value::Of(verified.ToJSON()); });
}

}  // namespace tamrix::cli
