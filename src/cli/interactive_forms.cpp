/*
 * Holds the helpers the interactive menu's operations share, the forms they show and the
 * operations themselves: signing in, creating a verification document, registering a partner,
 * verifying a partner's email, listing cached sign-ins and signing out. Each operation builds a
 * tui::Form whose inputs write straight into local values or into the MenuMemory the menu keeps
 * between operations, and whose validators run the command line's own checks on those values.
 * After the form, the operation gets a gateway client from the Factory and runs the call under a
 * spinner, where Ctrl+C abandons only that operation. Document and registration values survive in
 * MenuMemory when the call fails, so the next open starts from them; passwords and tokens are
 * wiped when the operation returns.
 */
#include "cli/interactive_forms.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <mutex>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "api/documents.hpp"
#include "api/identity.hpp"
#include "api/operations.hpp"
#include "api/server_error.hpp"
#include "api/url.hpp"
#include "cli/command.hpp"
#include "cli/context.hpp"
#include "cli/factory.hpp"
#include "cli/interactive.hpp"
#include "cli/ops.hpp"
#include "config/environments.hpp"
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

// Empty or only Unicode whitespace; a field of blanks counts as not filled in.
bool blank(std::string_view v) {
  return util::TrimUnicodeSpace(v).empty();
}

// The name of a field in messages: its title without "(optional)".
std::string fieldName(std::string_view title) {
  // For example "File path (optional)" becomes "File path"; titles without the suffix pass through
  // unchanged.
  constexpr std::string_view kOptional = " (optional)";
  if (title.ends_with(kOptional)) title.remove_suffix(kOptional.size());
  return std::string(title);
}

// The first problem the checks found in the field `key`, as the form shows it under `title`.
errs::Result<void> problemOf(const std::vector<api::FieldProblem>& problems, std::string_view key,
                             std::string_view title, std::string_view env) {
  // Only the first problem whose field matches `key` is reported, and problems of other fields are
  // ignored, so each input shows its own complaint and no one else's.
  for (const api::FieldProblem& p : problems) {
    if (p.field == key) return errs::fail(errs::error::plain(fieldProblemText(fieldName(title), p, env)));
  }
  return {};
}

}  // namespace

// Runs with the run-wide stop token, so a SIGINT/SIGTERM stop request also ends any open form.
errs::Result<void> runForm(const Factory& f, tui::Form& form) {
  return form.Run(f.stop, f.io);
}

// The labels are free text, but the values are fixed to "yes" and "no", so the result does not
// depend on the wording; anything other than the "yes" value reads as false.
errs::Result<bool> confirm(const Factory& f, std::string question, std::string yes, std::string no) {
  std::string answer;
  tui::Form form{tui::Group{tui::Select(std::move(question))
                                .Options({{std::move(yes), "yes"}, {std::move(no), "no"}})
                                .Value(&answer)}};
  TRY(runForm(f, form));
  return answer == "yes";
}

errs::Result<void> runUnderSpinner(const Factory& f, std::string label,
                                   std::function<errs::Result<void>(std::stop_token)> op) {
  // The run-wide token; the check below tells a cancellation of this operation alone (token not
  // requested) from a stop of the whole run (token requested).
  const std::stop_token& session = f.stop;
  auto r = tui::WithSpinner(session, f.io, std::move(label), std::move(op));
  // Ctrl+C under the spinner ended this operation only: back to the menu, as an abandoned form.
  if (!r && errs::IsCanceled(r.error()) && !session.stop_requested())
    return errs::fail(tui::ErrUserAborted());
  return r;
}

// 0 when the error stream's size cannot be read, such as when it is not a terminal; callers read 0
// as "no width limit".
int terminalColumns(const Factory& f) {
  auto size = tui::TerminalSize(f.io.Err().Fd());
  return size ? size->cols : 0;
}

std::string wrapToTerminal(const Factory& f, std::string_view text) {
  const int cols = terminalColumns(f);
  // Without a known width the text is left as it is; with one, each word-wrapped line is joined
  // with line feeds.
  if (cols <= 0) return std::string(text);
  return fmt::format("{}", fmt::join(tui::WrapWords(text, static_cast<std::size_t>(cols)), "\n"));
}

// `style` is one of the style functions such as successStyle; the text is wrapped before styling,
// and everything goes to the error stream with a closing line feed.
void writeStyled(const Factory& f, tui::Style (*style)(bool color), std::string_view text) {
  (void)f.io.Err().Write(style(f.io.ColorEnabled()).Render(wrapToTerminal(f, text)) + "\n");
}

// Any failure to open becomes a null pointer and its error is dropped; callers that need the
// reason call f.tokenStore() again.
std::unique_ptr<secret::Store> openTokenStore(const Factory& f) {
  auto store = f.tokenStore();
  if (!store) return nullptr;
  return std::move(*store);
}

void noticeKeyringOnce(Factory& f) {
  // The menu opens a store for every banner and every operation; the keyring notice is worth
  // reading once per run.
  auto open = f.tokenStore;
  f.tokenStore = [&f, open = std::move(open)]() -> errs::Result<std::unique_ptr<secret::Store>> {
    auto store = open();
    if (!store) return store;
    // Function-local static inside the wrapper, so it is shared by every store the wrapper opens:
    // the notice is written at most once per process, however many stores warn.
    static std::once_flag noticeShown;
    (*store)->SetWarnFn([&f](std::string_view notice) {
      std::call_once(noticeShown,
                     [&] { (void)f.io.Err().Write(wrapToTerminal(f, util::EscapeControls(notice)) + "\n"); });
    });
    return store;
  };
}

// A null store and a failed lookup both give nullopt, so a token-store error reads the same as
// "not signed in".
std::optional<secret::Entry> cachedEntry(secret::Store* store, std::string_view env, std::string_view user) {
  if (store == nullptr) return std::nullopt;
  auto found = store->Get(env, user);
  if (!found) return std::nullopt;
  return *found;
}

tui::Validator requireNonEmpty(std::string name) {
  return [name = std::move(name)](std::string_view v) -> errs::Result<void> {
    // Whitespace-only input fails too; `name` is only used in the message.
    if (blank(v)) return errs::fail(errs::Errorf("{} is required", name));
    return {};
  };
}

std::string fieldProblemText(std::string_view name, const api::FieldProblem& p, std::string_view env) {
  // The kMissing marker becomes "<name> is required"; any other message is shown as "<name>:
  // <message>".
  std::string text = p.message == api::kMissing ? fmt::format("{} is required", name)
                                                : fmt::format("{}: {}", name, p.message);
  // A hint goes on its own line, rewritten into menu terms first.
  if (!p.hint.empty()) text += "\n" + menuTerms(p.hint, env);
  return text;
}

// Turns command-line wording into menu wording: the unauthorized hint (only on exact equality), a
// leading "--file: " prefix, and configuration keys under "environments.<env>.".
std::string menuTerms(std::string text, std::string_view env) {
  if (text == api::kUnauthorizedHint) return "choose Admin: Sign in";
  constexpr std::string_view kFileFlag = "--file: ";
  if (text.starts_with(kFileFlag)) text.replace(0, kFileFlag.size(), "File path: ");
  constexpr std::string_view kEnvKey = "environments.<env>.";
  // With env "dev", "set environments.<env>.documents.maxFileSize." becomes "set
  // documents.maxFileSize of environment dev.": a dot is taken into the key only when an
  // alphanumeric follows it, so a sentence's closing period stays outside.
  for (auto at = text.find(kEnvKey); at != std::string::npos; at = text.find(kEnvKey, at)) {
    auto end = at + kEnvKey.size();
    while (end < text.size() && (std::isalnum(static_cast<unsigned char>(text[end])) != 0 ||
                                 (text[end] == '.' && end + 1 < text.size() &&
                                  std::isalnum(static_cast<unsigned char>(text[end + 1])) != 0))) {
      ++end;
    }
    const std::string named =
        fmt::format("{} of environment {}", text.substr(at + kEnvKey.size(), end - at - kEnvKey.size()), env);
    text.replace(at, end - at, named);
    // The search resumes after the inserted text, so the replacement is not scanned again.
    at += named.size();
  }
  return text;
}

// Renders the record as a table and keeps it if every line fits `cols`; otherwise it falls back to
// one "key: value" line per field.
std::string fitRecord(const nlohmann::ordered_json& record, int cols, bool color) {
  util::StringWriter table;
  (void)output::NewTableRenderer(table, {.color = color})->Render(output::Value::Of(record));
  // A negative width is clamped to 0, and 0 means no limit, so the table is always kept.
  const auto width = static_cast<std::size_t>(std::max(cols, 0));
  bool fits = true;
  for (const std::string& line : util::Split(table.str(), '\n')) {
    std::string plain;
    for (std::size_t i = 0; i < line.size();) {
      // Escape sequences (colours) are skipped, so only visible characters count toward the width.
      if (const std::size_t csi = util::CsiLength(std::string_view(line).substr(i)); csi > 0) {
        i += csi;
      } else {
        plain += line[i++];
      }
    }
    if (width > 0 && util::CellWidth(plain) > width) fits = false;
  }
  if (fits) return table.str();
  std::string out;
  for (const auto& [key, value] : record.items()) {
    // Strings are shown as they are; other JSON values are dumped compactly with invalid UTF-8
    // replaced; control characters are escaped either way.
    const std::string text = util::EscapeControls(
        value.is_string() ? value.get<std::string>()
                          : value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
    // With cols 40, key "DocumentNumber" (14 cells) plus ": " plus a 30-cell value makes 46 > 40,
    // so the key goes on its own line and the value follows, indented because 30 + 2 ≤ 40.
    if (util::CellWidth(key) + 2 + util::CellWidth(text) <= width) {
      out += key;
      out += ": ";
      out += text;
      out += '\n';
    } else {
      // Indented when that still fits; a value wider than the terminal goes whole.
      out += key;
      out += ":\n";
      if (util::CellWidth(text) + 2 <= width) out += "  ";
      out += text;
      out += '\n';
    }
  }
  return out;
}

errs::Result<void> validateISO8601UTCOptional(std::string_view value) {
  // Blank means no expiry and is accepted; anything else must parse with util::ParseRFC3339, and
  // the parser's own text is added to the message.
  if (blank(value)) return {};
  auto parsed = util::ParseRFC3339(value);
  if (!parsed) {
    return errs::fail(
        errs::Errorf("must be ISO-8601 (e.g. 2027-12-31T23:59:59Z): {}", parsed.error().text()));
  }
  return {};
}

namespace {

// The sign-in form: a user name (starting with `user`) and the password.
tui::Form signInForm(const std::string& env, std::string& user, std::string& password) {
  // The inputs bind to the caller's strings by pointer, so `user` and `password` must outlive the
  // form.
  return tui::Form{
      tui::Group{tui::Input("Username")
                     .Description(fmt::format("admin / sys-user for env={}", env))
                     .Value(&user)
                     .Validate(requireNonEmpty("Username")),
                 tui::Input("Password").Password().Value(&password).Validate(requireNonEmpty("Password"))}};
}

// A document request from the form's values; the attachment only when `withFile` (the other
// fields' checks need not open it).
api::CreateVerificationDocumentRequest documentRequest(const DocumentValues& v, std::size_t maxFileSize,
                                                       bool withFile) {
  return {v.number,   v.taxID, v.type, std::nullopt, withFile && !blank(v.filePath) ? v.filePath : "",
          maxFileSize};
}

// A check of one document field: the checks the command line runs, on the form's current values.
tui::Validator documentCheck(const DocumentValues& values, const rootContext& ctx, std::string_view key,
                             std::string_view title) {
  // The validator ignores its argument and checks the whole bound DocumentValues, so `values` and
  // `ctx` are held by reference and must outlive the form.
  return [&values, &ctx, key, title](std::string_view) -> errs::Result<void> {
    // Only the file input's check gets the path; the other fields are checked with it empty.
    const bool file = key == api::kFileField;
    return problemOf(api::CheckDocument({.request = documentRequest(values, ctx.resolved.MaxFileSize, file)}),
                     key, title, ctx.resolved.Env);
  };
}

tui::Form documentForm(DocumentValues& v, const rootContext& ctx) {
  auto input = [&](std::string_view title, std::string_view key, std::string* value) {
    return tui::Input(std::string(title)).Value(value).Validate(documentCheck(v, ctx, key, title));
  };
  tui::Select type =
      tui::Select("Document type").Options(tui::OptionsOf(api::KnownDocumentTypes())).Value(&v.type);
  // A configured default that is not a type: said under the field, as the command line says it.
  if (const std::string& configured = ctx.resolved.DefaultDocumentType;
      !configured.empty() && v.type == configured && !api::IsValidDocumentType(configured)) {
    type.Preset(fmt::format(
        "the configured default document type {} (documents.defaultDocumentType of environment {}) is not "
        "a document type; valid: {}\nchoose one here; the configuration file keeps its value",
        util::Quote(configured), ctx.resolved.Env, util::ListV(api::KnownDocumentTypes())));
  }
  return tui::Form{
      tui::Group{input("Document number", api::kDocumentNumberField, &v.number)
                     .Description("Unique handle the partner will reference (e.g. BR-2026-001)"),
                 input("Tax ID", api::kDocumentTaxIdField, &v.taxID)
                     .Description("Must match the partner's TaxId at signup"),
                 std::move(type),
                 tui::Input("Valid until (optional)")
                     .Description("ISO-8601 UTC, e.g. 2027-12-31T23:59:59Z; leave blank for no expiry")
                     .Value(&v.validUntil)
                     .Validate(validateISO8601UTCOptional),
                 input("File path (optional)", api::kFileField, &v.filePath)
                     .Description("Local PDF/PNG/JPG to attach; leave blank to skip")}};
}

// The registration's fields without the password, and only whether one was given (blank or not).
api::RegisterPartnerRequest withoutPassword(const api::RegisterPartnerRequest& req) {
  // Copies every field listed in kPartnerFields except Password.
  api::RegisterPartnerRequest copy;
  for (const api::PartnerField& field : api::kPartnerFields) {
    if (field.member != &api::RegisterPartnerRequest::Password) copy.*(field.member) = req.*(field.member);
  }
  // The checks only need to know whether a password is present and blank: empty stays empty,
  // blanks become " ", anything else becomes "x".
  if (!req.Password.empty()) copy.Password = blank(req.Password) ? " " : "x";
  return copy;
}

// An input of the registration bound to the request field `key`, checked as the command line
// checks it.
tui::Input partnerInput(api::RegisterPartnerRequest& req, const rootContext& ctx, std::string_view key,
                        std::string_view title) {
  // `key` must match a jsonKey in kPartnerFields; the dereference below assumes a match was found.
  const auto* field = std::find_if(std::begin(api::kPartnerFields), std::end(api::kPartnerFields),
                                   [key](const api::PartnerField& pf) { return pf.jsonKey == key; });
  return tui::Input(std::string(title))
      .Value(&(req.*(field->member)))
      .Validate([&req, &ctx, key, title](std::string_view) -> errs::Result<void> {
        // The checks always see the copy without the password, so the typed password is not handed
        // to them; the password input's check sees only the placeholder.
        return problemOf(api::CheckPartner({.request = withoutPassword(req),
                                            .strictJurisdiction = ctx.resolved.StrictJurisdiction}),
                         key, title, ctx.resolved.Env);
      });
}

// Four groups; interactivePartnerRegister keeps the values after an abort only when it happens
// beyond the first group.
tui::Form registrationForm(api::RegisterPartnerRequest& req, const rootContext& ctx) {
  auto in = [&](std::string_view key, std::string_view title) { return partnerInput(req, ctx, key, title); };
  return tui::Form{
      tui::Group{in("CompanyName", "Company name"),
                 in("Email", "Company email").Description("Receives the activation token"),
                 in("TaxId", "Tax ID"), in("CountryCode", "Country code").Description("ISO-2 (e.g. BA)"),
                 tui::Select("Jurisdiction")
                     .Options(tui::OptionsOf(api::KnownJurisdictions()))
                     .Value(&req.Jurisdiction)},
      tui::Group{in("DocumentNumber", "Document number")
                     .Description("Must reference a verification document already issued")},
      tui::Group{in("UserName", "Org admin: username"), in("UserEmail", "Org admin: email"),
                 in("Password", "Org admin: password").Password(), in("Name", "Given name"),
                 in("Surname", "Surname")},
      tui::Group{in("PhoneNumber", "Phone number"), in("Address", "Address"),
                 in("WebsiteUrl", "Website URL")}};
}

// What will be sent, as a dry run shows it: the method and address, then the body with the
// password hidden.
void showReview(const Factory& f, const rootContext& ctx, const api::RegisterPartnerRequest& req) {
  // Falls back to the bare signup path when the base URL does not parse.
  std::string url(api::kSignupPath);
  if (auto base = api::ParseURL(ctx.resolved.BaseURL))
    url = api::JoinPath(std::move(*base), api::kSignupPath).String();
  const nlohmann::ordered_json body = api::DescribeRegisterPartner(req);
  nlohmann::ordered_json shown;
  for (const auto& [key, value] : body.items()) {
    shown[key] = value;
    // "(hidden)" is placed right after UserName, so no Password line appears when the body has no
    // UserName.
    if (key == "UserName") shown["Password"] = "(hidden)";
  }
  writeStyled(f, dimStyle, fmt::format("Nothing is sent yet. This is what POST {} will carry:", url));
  (void)f.io.Err().Write(fitRecord(shown, terminalColumns(f), f.io.ColorEnabled()));
}

}  // namespace

// The name is prefilled from what was typed earlier for this environment, else from the configured
// user name.
errs::Result<void> interactiveAdminLogin(Factory& f, rootContext& ctx, MenuMemory& memory) {
  const std::string env = ctx.resolved.Env;
  auto typed = memory.typedUsername.find(env);
  std::string user = typed == memory.typedUsername.end() ? ctx.resolved.Username : typed->second;
  std::string password;
  const util::ScopedWipe guard(password, kSecretReserve);
  tui::Form form = signInForm(env, user, password);
  if (auto ran = runForm(f, form); !ran) {
    // Abandoning the form forgets the typed name for this environment; other form failures leave
    // the memory as it was.
    if (isUserAborted(ran.error())) memory.typedUsername.erase(env);
    return ran;
  }
  // Remembered before any network call, so a failed sign-in reopens with the same name.
  memory.typedUsername[env] = user;
  TRY_ASSIGN(const api::Client client, f.gatewayClient(ctx, false));
  // The token store is checked before the password goes out: a sign-in whose token could not be
  // kept is never made.
  std::unique_ptr<secret::Store> store = openTokenStore(f);
  if (!store) {
    // Called only to return the error that openTokenStore dropped.
    TRY_ASSIGN(store, f.tokenStore());  // the reason it cannot be opened
  }
  const StoreKeeper keeper(*store);

  api::SignedIn signedIn;
  auto called = runUnderSpinner(
      f, fmt::format("Signing in as {}@{}...", user, env), [&](std::stop_token opStop) -> errs::Result<void> {
        TRY_ASSIGN(signedIn,
                   api::SignIn(opStop, client, keeper, {.env = env, .username = user, .password = password}));
        return {};
      });
  // Wiped right after the call and before TRY can return, so a failed sign-in clears it as well;
  // the guard wipes it again on exit.
  util::WipeString(password);
  TRY(called);

  // Later banners and resolveActiveUsername now name this user.
  ctx.resolved.Username = user;
  writeStyled(
      f, successStyle,
      fmt::format("✓ Signed in as {}@{} (expires {})", user, env, util::FormatRFC3339(signedIn.expiresAt)));
  return {};
}

// Returns the cached token of the active user while it has not expired; otherwise runs the sign-in
// and reads the cache again.
errs::Result<secret::Entry> signedInOrSignIn(Factory& f, rootContext& ctx, MenuMemory& memory) {
  const std::string user = resolveActiveUsername(f, ctx);
  auto store = openTokenStore(f);
  std::optional<secret::Entry> cached;
  if (!user.empty()) cached = cachedEntry(store.get(), ctx.resolved.Env, user);
  if (cached && !cached->IsExpiredAt(f.now())) return std::move(*cached);
  writeStyled(f, dimStyle, "(sign-in required first)");
  TRY(interactiveAdminLogin(f, ctx, memory));
  // Reopened only when the first open failed; a store that opened is reused for the re-read.
  if (!store) store = openTokenStore(f);
  // interactiveAdminLogin has set ctx.resolved.Username, so this reads the user who just signed
  // in.
  cached = cachedEntry(store.get(), ctx.resolved.Env, ctx.resolved.Username);
  if (!cached) {
    return errs::fail(
        errs::AuthErrorf("no token cached after login; aborting (this is a bug — please report)"));
  }
  return std::move(*cached);
}

errs::Result<void> interactiveAdminDocCreate(Factory& f, rootContext& ctx, MenuMemory& memory) {
  TRY_ASSIGN(const secret::Entry signIn, signedInOrSignIn(f, ctx, memory));

  // Starts from what an earlier try left, else at the environment's configured type.
  DocumentValues fresh;
  fresh.type = ctx.resolved.DefaultDocumentType;
  // The saved values are taken out of the memory; they go back only when the gateway call fails,
  // so abandoning the form drops them.
  DocumentValues v = memory.document.value_or(std::move(fresh));
  memory.document.reset();
  tui::Form form = documentForm(v, ctx);
  TRY(runForm(f, form));

  api::CreateVerificationDocumentRequest req = documentRequest(v, ctx.resolved.MaxFileSize, true);
  if (!blank(v.validUntil)) {
    // The form's validator already accepted this text, so the parse is expected to succeed here.
    TRY_ASSIGN(const util::Time t, util::ParseRFC3339(v.validUntil));
    req.ValidUntil = t.UTC();
  }
  TRY_ASSIGN(const api::Client client, f.gatewayClient(ctx, false));

  const api::DocumentInput input{.request = req,
                                 .accessToken = signIn.AccessToken,
                                 .signInCommand = signInCommand(ctx, signIn.Username)};
  api::VerificationDocumentDto doc;
  auto called = runUnderSpinner(f, fmt::format("Creating verification document {}...", req.DocumentNumber),
                                [&](std::stop_token opStop) -> errs::Result<void> {
                                  TRY_ASSIGN(doc, api::CreateDocument(opStop, client, input));
                                  return {};
                                });
  if (!called) {
    // Kept for the next open, so a failed create does not cost the typed values.
    memory.document = std::move(v);
    return called;
  }
  // The document is shown as a table whatever output format the settings name, fitted to the terminal.
  (void)f.io.Out().Write(fitRecord(doc.ToJSON(), terminalColumns(f), f.io.ColorEnabled()));
  writeStyled(f, successStyle, "✓ Document created");
  return {};
}

errs::Result<void> interactivePartnerRegister(Factory& f, rootContext& ctx, MenuMemory& memory) {
  // Taken out of the memory as in document creation; keep() puts it back, always without the
  // password.
  api::RegisterPartnerRequest req = memory.partner.value_or(api::RegisterPartnerRequest{});
  memory.partner.reset();
  const util::ScopedWipe guard(req.Password, kSecretReserve);
  // Kept for the next open, the password never.
  auto keep = [&] {
    memory.partner = withoutPassword(req);
    memory.partner->Password.clear();
  };
  for (bool send = false; !send;) {
    tui::Form form = registrationForm(req, ctx);
    if (auto ran = runForm(f, form); !ran) {
      // Values are kept on abandon only when the user got past the first group; abandoning at once
      // starts the next open empty.
      if (isUserAborted(ran.error()) && form.groupIndex() > 0) keep();
      return ran;
    }
    showReview(f, ctx, req);
    auto answer = confirm(f, "Register this partner?", "Yes, send it", "No, change the values");
    // A failed or abandoned confirmation also keeps the values.
    if (!answer) {
      keep();
      return errs::fail(answer.error());
    }
    // "No, change the values" reruns the form with the same bound values.
    send = *answer;
  }
  TRY_ASSIGN(const api::Client client, f.gatewayClient(ctx, false));

  // Holds its own copy of the password, wiped right after the call; the guard wipes req's copy.
  api::PartnerInput sent{.request = req, .strictJurisdiction = ctx.resolved.StrictJurisdiction};
  auto called = runUnderSpinner(f, fmt::format("Registering partner {}...", req.CompanyName),
                                [&](std::stop_token opStop) -> errs::Result<void> {
                                  TRY(api::RegisterPartner(opStop, client, sent));
                                  return {};
                                });
  util::WipeString(sent.request.Password);
  if (!called) {
    keep();
    return called;
  }

  writeStyled(f, successStyle,
              fmt::format("✓ Registered {} (taxId={}). Activation email sent to {}.", req.CompanyName,
                          req.TaxID, req.Email));
  // The registration call returns no body, so there is no partner id to show.
  writeStyled(f, dimStyle, "Server returned 204 (no partner id). Look up by taxId/email if needed.");
  return {};
}

errs::Result<void> interactivePartnerVerify(Factory& f, rootContext& ctx, MenuMemory&) {
  std::string token;
  const util::ScopedWipe guard(token, kSecretReserve);
  // A single-use credential: read like a password, never shown.
  tui::Form form{tui::Group{tui::Input("Verification token")
                                .Description("The single-use token from the partner's activation email")
                                .Password()
                                .Value(&token)
                                .Validate(requireNonEmpty("Verification token"))}};
  TRY(runForm(f, form));
  // Blanks around a pasted token are not part of it, as with --token-stdin.
  std::string trimmed = util::TrimUnicodeSpace(token);
  const util::ScopedWipe trimmedGuard(trimmed);
  TRY_ASSIGN(const api::Client client, f.gatewayClient(ctx, false));

  auto verify = [&](std::stop_token opStop) -> errs::Result<void> {
    TRY(api::VerifyEmail(opStop, client, {.token = trimmed}));
    return {};
  };
  TRY(runUnderSpinner(f, "Verifying partner email...", verify));
  writeStyled(f, successStyle, "✓ Verified. Partner status flipped to ACTIVE.");
  return {};
}

errs::Result<void> interactiveWhoIsSignedIn(Factory& f, rootContext& ctx, MenuMemory&) {
  // A failure to open the store, or any environment's lookup, ends the listing there with that
  // error.
  TRY_ASSIGN(auto store, f.tokenStore());
  const util::Time now = f.now();
  for (const std::string& env : config::KnownEnvironmentNames()) {
    TRY_ASSIGN(const auto entries, store->FindByEnv(env));
    // Every known environment is listed; the one the menu works in is marked.
    const std::string mark = env == ctx.resolved.Env ? " (the menu's environment)" : "";
    if (entries.empty()) {
      writeStyled(f, dimStyle, fmt::format("{}{}: nobody is signed in", env, mark));
      continue;
    }
    writeStyled(f, successStyle, fmt::format("{}{}:", env, mark));
    for (const secret::Entry& e : entries) {
      writeStyled(f, dimStyle,
                  fmt::format("  {} ({} {})", e.Username, e.IsExpiredAt(now) ? "expired at" : "expires",
                              util::FormatRFC3339(e.ExpiresAt)));
    }
  }
  return {};
}

errs::Result<void> interactiveSignOut(Factory& f, rootContext& ctx, MenuMemory&) {
  const std::string& env = ctx.resolved.Env;
  TRY_ASSIGN(auto store, f.tokenStore());
  TRY_ASSIGN(const auto entries, store->FindByEnv(env));
  // Nothing to choose from, so no form is shown and the operation counts as done.
  if (entries.empty()) {
    writeStyled(f, dimStyle, fmt::format("Nobody is signed in to {}; there is nothing to sign out.", env));
    return {};
  }
  std::vector<std::string> users;
  for (const secret::Entry& e : entries) users.push_back(e.Username);
  std::string user;
  tui::Form form{tui::Group{
      tui::Select(fmt::format("Sign out of {}", env)).Options(tui::OptionsOf(users)).Value(&user)}};
  TRY(runForm(f, form));
  // Removes the chosen user's token for this environment from every place the store keeps it; on
  // failure nothing below is printed.
  TRY(store->DeleteEverywhere(env, user));
  writeStyled(f, successStyle,
              fmt::format("✓ Signed out {}@{} (the token is no longer kept here)", user, env));
  writeStyled(f, dimStyle, "The gateway may accept that token until it expires.");
  return {};
}

}  // namespace tamrix::cli
