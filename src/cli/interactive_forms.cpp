#include "cli/interactive_forms.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <mutex>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "api/documents.hpp"
#include "api/identity.hpp"
#include "cli/command.hpp"
#include "cli/context.hpp"
#include "cli/factory.hpp"
#include "cli/interactive.hpp"
#include "cli/ops.hpp"
#include "output/output.hpp"
#include "tui/spinner.hpp"
#include "tui/terminal.hpp"
#include "util/fs.hpp"
#include "util/secret_buffer.hpp"
#include "util/strings.hpp"
#include "util/timeutil.hpp"

namespace tamrix::cli {

namespace {

// Room reserved in secret strings before typing starts (see util::ScopedWipe).
constexpr std::size_t kSecretReserve = 256;

bool blank(std::string_view v) {
  return util::TrimUnicodeSpace(v).empty();
}

}  // namespace

errs::Result<void> runForm(const Factory& f, tui::Form& form) {
  return form.Run(f.stop, f.io);
}

errs::Result<void> runUnderSpinner(const Factory& f, std::string label,
                                   std::function<errs::Result<void>(std::stop_token)> op) {
  const std::stop_token& session = f.stop;
  auto r = tui::WithSpinner(session, f.io, std::move(label), std::move(op));
  // Ctrl+C under the spinner ended this operation only: back to the menu, as an abandoned form.
  if (!r && errs::IsCanceled(r.error()) && !session.stop_requested())
    return errs::fail(tui::ErrUserAborted());
  return r;
}

int terminalColumns(const Factory& f) {
  auto size = tui::TerminalSize(f.io.Err().Fd());
  return size ? size->cols : 0;
}

std::string wrapToTerminal(const Factory& f, std::string_view text) {
  const int cols = terminalColumns(f);
  if (cols <= 0) return std::string(text);
  return fmt::format("{}", fmt::join(tui::WrapWords(text, static_cast<std::size_t>(cols)), "\n"));
}

void writeStyled(const Factory& f, tui::Style (*style)(bool color), std::string_view text) {
  (void)f.io.Err().Write(style(f.io.ColorEnabled()).Render(wrapToTerminal(f, text)) + "\n");
}

std::unique_ptr<secret::Store> openTokenStore(const Factory& f) {
  auto store = f.tokenStore();
  if (!store) return nullptr;
  // The menu opens a store for every banner; the keyring notice is worth reading once per run.
  static std::once_flag noticeShown;
  (*store)->SetWarnFn([&f](std::string_view notice) {
    std::call_once(noticeShown,
                   [&] { (void)f.io.Err().Write(wrapToTerminal(f, util::EscapeControls(notice)) + "\n"); });
  });
  return std::move(*store);
}

std::optional<secret::Entry> cachedEntry(secret::Store* store, std::string_view env, std::string_view user) {
  if (store == nullptr) return std::nullopt;
  auto found = store->Get(env, user);
  if (!found) return std::nullopt;
  return *found;
}

tui::Validator requireNonEmpty(std::string name) {
  return [name = std::move(name)](std::string_view v) -> errs::Result<void> {
    if (blank(v)) return errs::fail(errs::Errorf("{} is required", name));
    return {};
  };
}

errs::Result<void> validateISO8601UTCOptional(std::string_view value) {
  if (blank(value)) return {};
  auto parsed = util::ParseRFC3339(value);
  if (!parsed) {
    return errs::fail(
        errs::Errorf("must be ISO-8601 (e.g. 2027-12-31T23:59:59Z): {}", parsed.error().text()));
  }
  return {};
}

errs::Result<void> validateFileExistsOptional(std::string_view value) {
  if (blank(value)) return {};
  const std::string path(value);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return errs::fail(errs::Errorf("cannot read file: {}", util::OsError("stat", path, errno).text()));
  }
  if (S_ISDIR(st.st_mode)) return errs::fail(errs::error::plain("path is a directory, not a file"));
  return {};
}

errs::Result<void> interactiveAdminLogin(Factory& f, rootContext& ctx, MenuMemory& memory) {
  const std::string env = ctx.resolved.Env;
  std::string user = memory.typedUsername.empty() ? ctx.resolved.Username : memory.typedUsername;
  std::string password;
  const util::ScopedWipe guard(password, kSecretReserve);
  tui::Form form{
      tui::Group{tui::Input("Username")
                     .Description(fmt::format("admin / sys-user for env={}", env))
                     .Value(&user)
                     .Validate(requireNonEmpty("username")),
                 tui::Input("Password").Password().Value(&password).Validate(requireNonEmpty("password"))}};
  if (auto ran = runForm(f, form); !ran) {
    if (isUserAborted(ran.error())) memory.typedUsername.clear();
    return ran;
  }
  memory.typedUsername = user;
  TRY_ASSIGN(const api::Client client, f.gatewayClient(ctx, false));

  api::LoginResponse resp;
  auto called = runUnderSpinner(f, fmt::format("Signing in as {}@{}...", user, env),
                                [&](std::stop_token opStop) -> errs::Result<void> {
                                  TRY_ASSIGN(resp, client.Login(opStop, user, password));
                                  return {};
                                });
  util::WipeString(password);
  TRY(called);

  // A token that cannot be cached is not reported here; the document screen notices it.
  if (auto store = openTokenStore(f)) {
    (void)store->Put(secret::Entry{env, user, resp.AccessToken, resp.RefreshToken, resp.ExpiresAt});
  }
  ctx.resolved.Username = user;
  writeStyled(
      f, successStyle,
      fmt::format("✓ Signed in as {}@{} (expires {})", user, env, util::FormatRFC3339(resp.ExpiresAt)));
  return {};
}

errs::Result<void> interactiveAdminDocCreate(Factory& f, rootContext& ctx, MenuMemory& memory) {
  const std::string user = resolveActiveUsername(f, ctx);
  auto store = openTokenStore(f);
  std::optional<secret::Entry> cached;
  if (!user.empty()) cached = cachedEntry(store.get(), ctx.resolved.Env, user);
  if (!cached || cached->IsExpiredAt(f.now())) {
    writeStyled(f, dimStyle, "(sign-in required first)");
    TRY(interactiveAdminLogin(f, ctx, memory));
    if (!store) store = openTokenStore(f);
    cached = cachedEntry(store.get(), ctx.resolved.Env, ctx.resolved.Username);
    if (!cached) {
      return errs::fail(
          errs::AuthErrorf("no token cached after login; aborting (this is a bug — please report)"));
    }
  }

  std::string number, taxID, validUntil, filePath;
  // Starts at the environment's configured type, as the command does.
  std::string docType = ctx.resolved.DefaultDocumentType;
  tui::Form form{tui::Group{
      tui::Input("Document number")
          .Description("Unique handle the partner will reference (e.g. BR-2026-001)")
          .Value(&number)
          .Validate(requireNonEmpty("document-number")),
      tui::Input("Tax ID")
          .Description("Must match the partner's TaxId at signup")
          .Value(&taxID)
          .Validate(requireNonEmpty("tax-id")),
      tui::Select("Document type").Options(tui::OptionsOf(api::KnownDocumentTypes())).Value(&docType),
      tui::Input("Valid until (optional)")
          .Description("ISO-8601 UTC, e.g. 2027-12-31T23:59:59Z; leave blank for no expiry")
          .Value(&validUntil)
          .Validate(validateISO8601UTCOptional),
      tui::Input("File path (optional)")
          .Description("Local PDF/PNG/JPG to attach; leave blank to skip")
          .Value(&filePath)
          .Validate(validateFileExistsOptional)}};
  TRY(runForm(f, form));

  api::CreateVerificationDocumentRequest req{number, taxID, docType, std::nullopt, {}};
  if (!blank(validUntil)) {
    TRY_ASSIGN(const util::Time t, util::ParseRFC3339(validUntil));
    req.ValidUntil = t.UTC();
  }
  if (!blank(filePath)) req.FilePath = filePath;
  req.MaxFileSize = ctx.resolved.MaxFileSize;
  TRY_ASSIGN(const api::Client client, f.gatewayClient(ctx, false));

  api::VerificationDocumentDto doc;
  TRY(runUnderSpinner(f, fmt::format("Creating verification document {}...", req.DocumentNumber),
                      [&](std::stop_token opStop) -> errs::Result<void> {
                        TRY_ASSIGN(doc, client.CreateVerificationDocument(opStop, cached->AccessToken, req));
                        return {};
                      }));
  // The document is shown as a table whatever output format the settings name.
  (void)output::NewTableRenderer(f.io.Out(), {.color = f.io.ColorEnabled()})
      ->Render(output::Value::Of(doc.ToJSON()));
  writeStyled(f, successStyle, "✓ Document created");
  return {};
}

errs::Result<void> interactivePartnerRegister(Factory& f, rootContext& ctx) {
  api::RegisterPartnerRequest req;
  const util::ScopedWipe guard(req.Password, kSecretReserve);
  tui::Form form{
      tui::Group{tui::Input("Company name").Value(&req.CompanyName).Validate(requireNonEmpty("company-name")),
                 tui::Input("Company email")
                     .Description("Receives the activation token")
                     .Value(&req.Email)
                     .Validate(requireNonEmpty("email")),
                 tui::Input("Tax ID").Value(&req.TaxID).Validate(requireNonEmpty("tax-id")),
                 tui::Input("Country code")
                     .Description("ISO-2 (e.g. BA)")
                     .Value(&req.CountryCode)
                     .Validate(requireNonEmpty("country-code")),
                 tui::Select("Jurisdiction")
                     .Options(tui::OptionsOf(api::KnownJurisdictions()))
                     .Value(&req.Jurisdiction)},
      tui::Group{tui::Input("Document number")
                     .Description("Must reference a verification document already issued")
                     .Value(&req.DocumentNumber)
                     .Validate(requireNonEmpty("document-number"))},
      tui::Group{
          tui::Input("Org admin: username").Value(&req.UserName).Validate(requireNonEmpty("user-name")),
          tui::Input("Org admin: email").Value(&req.UserEmail).Validate(requireNonEmpty("user-email")),
          tui::Input("Org admin: password")
              .Password()
              .Value(&req.Password)
              .Validate(requireNonEmpty("password")),
          tui::Input("Given name").Value(&req.Name).Validate(requireNonEmpty("name")),
          tui::Input("Surname").Value(&req.Surname).Validate(requireNonEmpty("surname"))},
      tui::Group{tui::Input("Phone number").Value(&req.PhoneNumber).Validate(requireNonEmpty("phone-number")),
                 tui::Input("Address").Value(&req.Address).Validate(requireNonEmpty("address")),
                 tui::Input("Website URL").Value(&req.WebsiteURL).Validate(requireNonEmpty("website-url"))}};
  TRY(runForm(f, form));
  TRY_ASSIGN(const api::Client client, f.gatewayClient(ctx, false));

  api::RegisterPartnerRequest sent = req;
  auto called = runUnderSpinner(f, fmt::format("Registering partner {}...", req.CompanyName),
                                [&](std::stop_token opStop) { return client.RegisterPartner(opStop, sent); });
  util::WipeString(sent.Password);
  util::WipeString(req.Password);
  TRY(called);

  writeStyled(f, successStyle,
              fmt::format("✓ Registered {} (taxId={}). Activation email sent to {}.", req.CompanyName,
                          req.TaxID, req.Email));
  writeStyled(f, dimStyle, "Server returned 204 (no partner id). Look up by taxId/email if needed.");
  return {};
}

errs::Result<void> interactivePartnerVerify(Factory& f, rootContext& ctx) {
  std::string token;
  const util::ScopedWipe guard(token, kSecretReserve);
  // A single-use credential: read like a password, never shown.
  tui::Form form{tui::Group{tui::Input("Verification token")
                                .Description("The single-use token from the partner's activation email")
                                .Password()
                                .Value(&token)
                                .Validate(requireNonEmpty("token"))}};
  TRY(runForm(f, form));
  TRY_ASSIGN(const api::Client client, f.gatewayClient(ctx, false));

  TRY(runUnderSpinner(f, "Verifying partner email...",
                      [&](std::stop_token opStop) { return client.VerifyPartnerEmail(opStop, token); }));
  writeStyled(f, successStyle, "✓ Verified. Partner status flipped to ACTIVE.");
  return {};
}

}  // namespace tamrix::cli
