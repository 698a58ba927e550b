#include "cli/cmd/admin_documents_create.hpp"

#include <optional>

#include "api/documents.hpp"
#include "api/identity.hpp"
#include "cli/complete_values.hpp"
#include "cli/context.hpp"
#include "cli/ops.hpp"
#include "util/strings.hpp"
#include "util/timeutil.hpp"

namespace tamrix::cli {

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
  for (const char* name : {"document-number", "tax-id", "document-type"}) fl.MarkRequired(name);
  // The environment's configured document type stands in for a missing --document-type.
  fl.Find("document-type")->givenElsewhere = [&f] {
    return f.context && !f.context->resolved.DefaultDocumentType.empty();
  };
  fl.SetValues("document-type", api::KnownDocumentTypes());
  fl.MarkFilename("file");
  completeUsernames(f, *cmd);
  BindRun(*cmd, opts, runF ? std::move(runF) : runAdminDocumentsCreate);
  return cmd;
}

errs::Result<void> runAdminDocumentsCreate(AdminDocumentsCreateOptions& opts) {
  Factory& f = *opts.f;
  TRY_ASSIGN(rootContext * ctx, f.Context());
  const std::string& env = ctx->resolved.Env;

  // The flag wins; without it (or with it empty) the environment's configured type applies.
  std::string documentType = opts.documentType;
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
  if (!api::IsValidDocumentType(documentType)) {
    return errs::fail(
        errs::UsageErrorf("--document-type must be one of: {}", util::ListV(api::KnownDocumentTypes())));
  }
  std::optional<util::Time> validUntil;
  if (!opts.validUntil.empty()) {
    auto parsed = util::ParseRFC3339(opts.validUntil);
    if (!parsed) {
      return errs::fail(errs::UsageErrorf(
          "--valid-until must be ISO-8601 UTC (e.g. 2027-12-31T23:59:59Z): {}", parsed.error().text()));
    }
    validUntil = parsed->UTC();
  }
  if (!opts.file.empty()) TRY(api::CheckAttachment(opts.file, ctx->resolved.MaxFileSize));
  TRY_ASSIGN(const std::string username,
             resolveUsername(*ctx, opts.username,
                             "--username is required to look up the cached token (or set "
                             "environments.{}.auth.username in config)"));
  TRY_ASSIGN(const secret::Entry signIn, cachedSignIn(f, *ctx, username));
  TRY_ASSIGN(const api::Client client, f.gatewayClient(*ctx, true));

  const api::CreateVerificationDocumentRequest req{
      opts.documentNumber, opts.taxID, documentType, validUntil, opts.file, ctx->resolved.MaxFileSize};
  api::VerificationDocumentDto doc;
  return runOperation(
      f,
      {.command = "admin documents create",
       .method = "POST",
       .path = api::kDocumentsPath,
       .username = username,
       .label = fmt::format("Creating verification document {}...", req.DocumentNumber)},
      [&](std::stop_token opStop) -> errs::Result<void> {
        TRY_ASSIGN(doc, client.CreateVerificationDocument(opStop, signIn.AccessToken, req));
        return {};
      },
      {}, [&] { return output::Value::Of(doc.ToJSON()); });
}

}  // namespace tamrix::cli
