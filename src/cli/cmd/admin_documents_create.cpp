/*
 * Builds the verification-document create command and runs it. Flags give the document number, tax
 * id, type, optional expiry and file, and a dry run prints the request instead of sending it. The
 * run resolves the document type, checks every field and refuses with all problems at once, then
 * parses the expiry and warns about it. It then either renders the dry run or looks up the
 * username and cached token and sends the request through runOperation. ParseValidUntil turns
 * --valid-until into a time or a usage error, with a hint when appending an end of day or a UTC
 * zone would make the text valid.
 */
#include "cli/cmd/admin_documents_create.hpp"

#include <optional>
#include <vector>

#include "api/checks.hpp"
#include "api/documents.hpp"
#include "api/identity.hpp"
#include "api/operations.hpp"
#include "cli/complete_values.hpp"
#include "cli/context.hpp"
#include "cli/ops.hpp"
#include "util/strings.hpp"
#include "util/timeutil.hpp"

namespace tamrix::cli {

namespace {

// The flag that sets a document field (its request key, as the checks name it).
std::string documentFlag(std::string_view field) {
  // Any other field, the file among them, is reported as --file.
  if (field == api::kDocumentNumberField) return "document-number";
  if (field == api::kDocumentTaxIdField) return "tax-id";
  if (field == api::kDocumentTypeField) return "document-type";
  return "file";
}

}  // namespace

std::unique_ptr<Command> newAdminDocumentsCreateCmd(Factory& f, RunFunc<AdminDocumentsCreateOptions> runF) {
  auto cmd = std::make_unique<Command>("create", "Create a verification document (Postman #2)");
  cmd->Long =
      "POST /protected/verification-documents.\n\n"
      "Requires a cached token (run \"tamrix admin auth login\" first) for the\n"
      "current environment. The caller's account must hold the\n"
      "ManageVerificationDocuments privilege (sys-admin role).";
  auto opts = NewOptions<AdminDocumentsCreateOptions>(f);
  FlagSet& fl = cmd->Flags();
  fl.String("document-number", "Unique handle the partner will reference at signup (e.g. BR-2026-001)", "", 0,
            &opts->documentNumber);
  fl.String("tax-id", "Partner tax id", "", 0, &opts->taxID);
  fl.String("document-type", "One of: " + util::ListV(api::KnownDocumentTypes()), "", 0, &opts->documentType);
  fl.String("valid-until", "Optional ISO-8601 UTC expiry (e.g. 2027-12-31T23:59:59Z)", "", 0,
            &opts->validUntil);
  fl.String("file", "Optional file attachment (PDF/PNG/JPG)", "", 0, &opts->file);
  fl.String("username", "Cached-token owner (overrides config)", "", 0, &opts->username);
  fl.Bool("dry-run", "Check the document and print the request that would be sent; send nothing", 0,
          &opts->dryRun);
  // document-type is required like the other two, but its givenElsewhere check below lets a
  // configured default satisfy that requirement.
  for (const char* name : {"document-number", "tax-id", "document-type"}) fl.MarkRequired(name);
  // The environment's configured document type stands in for a missing --document-type.
  fl.Find("document-type")->givenElsewhere = [&f] {
    // Reads f.context when the requirement is checked; with no context loaded the flag counts as
    // missing.
    return f.context && !f.context->resolved.DefaultDocumentType.empty();
  };
  fl.SetValues("document-type", api::KnownDocumentTypes());
  fl.MarkFilename("file");
  completeUsernames(f, *cmd);
  BindRun(*cmd, opts, runF ? std::move(runF) : runAdminDocumentsCreate);
  return cmd;
}

// A valid RFC 3339 time is returned as parsed. Otherwise the error names any out-of-range fields
// ("A is out of range", "A and B are out of range") and stops there. With none out of range, it
// tries the completions below and adds the first that parses as a hint.
errs::Result<util::Time> ParseValidUntil(std::string_view text) {
  auto parsed = util::ParseRFC3339(text);
  if (parsed) return *parsed;
  constexpr std::string_view kExpected = "expected an RFC 3339 time such as 2027-12-31T23:59:59Z";
  const std::vector<std::string> bad = util::OutOfRangeTimeFields(text);
  std::string why(kExpected);
  if (!bad.empty()) {
    why = fmt::format("{} {} out of range; {}", fmt::join(bad, " and "), bad.size() == 1 ? "is" : "are",
                      kExpected);
  }
  auto e = errs::UsageErrorf("invalid --valid-until {}: {}", util::Quote(text), why);
  // Out-of-range fields get no hint, since appending a suffix cannot fix them.
  if (!bad.empty()) return errs::fail(e);
  // What the value most likely meant, when completing it gives a time: a date alone (the end of
  // that day), a time without its zone (UTC).
  const struct {
    std::string_view suffix;
    std::string_view meaning;
  } completions[] = {{"T23:59:59Z", "for the end of that day"}, {"Z", "for that time in UTC"}};
  for (const auto& c : completions) {
    const std::string completed = std::string(text) + std::string(c.suffix);
    if (util::ParseRFC3339(completed)) {
      return errs::fail(errs::WithHint(e, fmt::format("{}: --valid-until {}", c.meaning, completed)));
    }
  }
  return errs::fail(e);
}

errs::Result<void> runAdminDocumentsCreate(AdminDocumentsCreateOptions& opts) {
  Factory& f = *opts.f;
  TRY_ASSIGN(rootContext * ctx, f.Context());
  const std::string& env = ctx->resolved.Env;

  // The flag wins; without it (or with it empty) the environment's configured type applies.
  std::string documentType = opts.documentType;
  // An invalid configured type is a configuration error, not a field problem, and its hint points
  // at both the flag and the setting. A type given by flag is left to CheckDocument below.
  if (documentType.empty() && !ctx->resolved.DefaultDocumentType.empty()) {
    documentType = ctx->resolved.DefaultDocumentType;
    if (!api::IsValidDocumentType(documentType)) {
      return errs::fail(errs::WithHint(
          errs::ConfigErrorf(
              "environments.{}.documents.defaultDocumentType: {} is not a document type; valid: {}", env,
              util::Quote(documentType), util::ListV(api::KnownDocumentTypes())),
          fmt::format("pass --document-type, or fix the setting: `tamrix config set "
                      "environments.{}.documents.defaultDocumentType IdCard`",
                      env)));
    }
  }
  // Every problem of the fields shows at once, each named by its flag.
  api::DocumentInput in{
      {opts.documentNumber, opts.taxID, documentType, std::nullopt, opts.file, ctx->resolved.MaxFileSize}};
  std::vector<ShownProblem> problems;
  for (const api::FieldProblem& p : api::CheckDocument(in)) {
    problems.push_back({"--" + documentFlag(p.field) + ": " + p.message, p.hint});
  }
  TRY(refuseProblems(f, *ctx, problems));
  // Fields are checked before --valid-until is parsed, so field problems are reported first.
  // ValidUntil starts empty in `in` and is set only after parsing.
  std::optional<util::Time> validUntil;
  if (!opts.validUntil.empty()) {
    TRY_ASSIGN(const util::Time parsed, ParseValidUntil(opts.validUntil));
    // The parsed time is kept in UTC, which is also the form the past-time warning prints.
    validUntil = parsed.UTC();
    // Sent as given: the gateway decides; the user learns before it is too late to stop.
    if (*validUntil < f.now()) {
      TRY(
          f.io.Err().Write(fmt::format("WARNING: --valid-until {} is in the past; the document is created "
                                       "already expired.\n",
                                       util::FormatRFC3339(*validUntil))));
    }
  }
  in.request.ValidUntil = validUntil;
  // The dry run returns before the username or cached token is looked up, so it works without
  // signing in.
  if (opts.dryRun) {
    return renderDryRun(f, *ctx, "POST", api::kDocumentsPath, "form",
                        api::DescribeDocumentRequest(in.request));
  }
  TRY_ASSIGN(const std::string username,
             resolveUsername(*ctx, opts.username,
                             "--username is required to look up the cached token (or set "
                             "environments.{}.auth.username in config)"));
  TRY_ASSIGN(const secret::Entry signIn, cachedSignIn(f, *ctx, username));
  // The token and the sign-in command to suggest travel in `in` to CreateDocument.
  in.accessToken = signIn.AccessToken;
  in.signInCommand = signInCommand(*ctx, username);
  TRY_ASSIGN(const api::Client client, f.gatewayClient(*ctx, true));
  // req refers into `in`, so it reflects ValidUntil and everything else set above.
  const api::CreateVerificationDocumentRequest& req = in.request;

  api::VerificationDocumentDto doc;
  return runOperation(
      f,
      {.command = "admin documents create",
       .method = "POST",
       .path = api::kDocumentsPath,
       .username = username,
       .label = fmt::format("Creating verification document {}...", req.DocumentNumber),
       .done =
           [&] {
             // Prefers the document number the gateway returned and falls back to the one sent
             // when the response leaves it empty.
             return fmt::format(
                 "the verification document {} was created (id {})",
                 util::Quote(doc.DocumentNumber.empty() ? req.DocumentNumber : doc.DocumentNumber),
                 util::Quote(doc.VerificationDocumentID));
           }},
      [&](std::stop_token opStop) -> errs::Result<void> {
        // doc is filled here and read both by the done message and by the output lambda.
        TRY_ASSIGN(doc, api::CreateDocument(opStop, client, in));
        return {};
      },
      {}, [&] { return output::Value::Of(doc.ToJSON()); });
}

}  // namespace tamrix::cli
