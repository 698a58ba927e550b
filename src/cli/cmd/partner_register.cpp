#include "cli/cmd/partner_register.hpp"

#include <algorithm>

#include <fmt/ranges.h>

#include "api/checks.hpp"
#include "api/identity.hpp"
#include "api/operations.hpp"
#include "cli/context.hpp"
#include "cli/partner_file.hpp"
#include "util/fs.hpp"
#include "util/secret_buffer.hpp"
#include "util/strings.hpp"

namespace tamrix::cli {

namespace {

// Help texts of the field flags that have one.
std::string fieldUsage(std::string_view flag) {
  if (flag == "email") return "Partner company email (receives activation token)";
  if (flag == "country-code") return "ISO-2 country code (e.g. BA)";
  if (flag == "jurisdiction") return "One of: " + util::ListV(api::KnownJurisdictions());
  if (flag == "user-name") return "Login username for the new org admin user";
  if (flag == "user-email") return "Email of the new org admin user";
  if (flag == "name") return "Given name";
  if (flag == "surname") return "Family name";
  if (flag == "document-number") return "References the verification-document number from step 2";
  return "";
}

// The problems of a registration as the command shows them. The fields left empty come first, as
// one problem naming each the way a user gives it (as a flag and as a key of the partner file);
// then each other problem, naming the field by its flag.
std::vector<ShownProblem> shownProblems(const std::vector<api::FieldProblem>& problems) {
  std::vector<std::string> missing;
  std::vector<std::string> jsonKeys;
  std::vector<ShownProblem> others;
  for (const api::FieldProblem& p : problems) {
    const auto field = std::find_if(std::begin(api::kPartnerFields), std::end(api::kPartnerFields),
                                    [&p](const api::PartnerField& f) { return f.jsonKey == p.field; });
    const std::string_view flag = field == std::end(api::kPartnerFields) || field->flag.empty()
                                      ? std::string_view("password")
                                      : field->flag;
    if (p.message == api::kMissing) {
      missing.push_back(fmt::format("--{} / {}", flag, util::ToLower(p.field)));
      jsonKeys.push_back(p.field);
    } else {
      others.push_back({fmt::format("--{}: {}", flag, p.message), p.hint});
    }
  }
  if (missing.empty()) return others;
  others.insert(
      others.begin(),
      {fmt::format("required partner fields missing: {}", fmt::join(missing, ", ")),
       fmt::format("give each one as the flag, or as the key in the --from-file file (YAML keys as shown; in "
                   "a JSON file: {})",
                   fmt::join(jsonKeys, ", "))});
  return others;
}

// The warning for a jurisdiction the gateway does not know (sent anyway unless the environment
// is strict about it).
std::string jurisdictionWarning(std::string_view jurisdiction) {
  return fmt::format(
      "WARNING: Jurisdiction {} is not in {{BA,HR,RS,EU}}; the server will silently fall back to BA defaults "
      "(UBL_2_1, 17%, BAM).\n",
      util::Quote(jurisdiction));
}

}  // namespace

std::unique_ptr<Command> newPartnerRegisterCmd(Factory& f, RunFunc<PartnerRegisterOptions> runF) {
  auto cmd = std::make_unique<Command>("register", "Register a partner (public; Postman #3)");
  cmd->Long =
      "POST /open/auth/signup/partner.\n\n"
      "This endpoint is PUBLIC \u2014 no token is attached. The DocumentNumber must\n"
      "reference a verification document already issued by an admin (Postman #2).\n\n"
      "Use --from-file to point at a YAML or JSON file containing all of the\n"
      "partner fields; CLI flags override file values where both are given.\n\n"
      "Server returns 204 No Content. On success the partner receives an\n"
      "activation email; complete the lifecycle with `tamrix partner verify-email`.";
  auto opts = NewOptions<PartnerRegisterOptions>(f);
  FlagSet& fl = cmd->Flags();
  fl.String("from-file", "Read partner fields from a YAML or JSON file", "", 0, &opts->fromFile);
  for (const api::PartnerField& field : api::kPartnerFields) {
    if (field.flag.empty()) continue;
    const std::string name(field.flag);
    fl.String(name, fieldUsage(name), "", 0, &opts->fields[name]);
  }
  fl.Bool("password-stdin", "Read partner admin password from stdin", 0, &opts->password.fromStdin);
  fl.String("password", "DISCOURAGED: password as a flag value", "", 0, &opts->password.value);
  fl.Bool("dry-run",
          "Check the fields and print the request that would be sent (never the password); send nothing", 0,
          &opts->dryRun);
  fl.MarkFilename("from-file");
  fl.SetValues("jurisdiction", api::KnownJurisdictions());
  BindRun(*cmd, opts, runF ? std::move(runF) : runPartnerRegister);
  return cmd;
}

errs::Result<void> runPartnerRegister(PartnerRegisterOptions& opts) {
  Factory& f = *opts.f;
  TRY_ASSIGN(rootContext * ctx, f.Context());

  api::PartnerInput in{{}, ctx->resolved.StrictJurisdiction};
  api::RegisterPartnerRequest& req = in.request;
  // A password from the file, the flag or a prompt is wiped on every way out, a dry run's too.
  const util::ScopedWipe wipeRequestPassword(req.Password);
  if (!opts.fromFile.empty()) TRY(readPartnerFile(opts.fromFile, req, f.stop));
  for (const api::PartnerField& field : api::kPartnerFields) {
    auto given = opts.fields.find(field.flag);
    if (given != opts.fields.end() && !given->second.empty()) req.*(field.member) = given->second;
  }

  // Everything but the password is known now: what is wrong is said before any prompt. A password
  // not in the file, or replaced by --password, is read below (a dry run never reads one).
  std::vector<api::FieldProblem> problems = api::CheckPartner(in);
  if (req.Password.empty() || !opts.password.value.empty()) {
    std::erase_if(problems, [](const api::FieldProblem& p) { return p.field == "Password"; });
  }
  TRY(refuseProblems(f, *ctx, shownProblems(problems)));
  const bool knownJurisdiction = api::IsKnownJurisdiction(req.Jurisdiction);
  if (opts.dryRun) {
    if (!knownJurisdiction) TRY(f.io.Err().Write(jurisdictionWarning(req.Jurisdiction)));
    return renderDryRun(f, *ctx, "POST", api::kSignupPath, "body", api::DescribeRegisterPartner(req));
  }

  // Read passwords wipe themselves when the handler returns; so does the request's copy.
  SecretBuffer readBuf;
  if (!opts.password.value.empty() || req.Password.empty()) {
    TRY_ASSIGN(readBuf, commandPassword(f, opts.password, "Password for new partner admin user: "));
    req.Password.assign(readBuf.view());
  }

  if (!knownJurisdiction) TRY(f.io.Err().Write(jurisdictionWarning(req.Jurisdiction)));
  TRY_ASSIGN(const api::Client client, f.gatewayClient(*ctx, true));

  api::RegisteredPartner registered;
  return runOperation(
      f,
      {.command = "partner register",
       .method = "POST",
       .path = api::kSignupPath,
       .label = fmt::format("Registering partner {}...", req.CompanyName),
       .done =
           [&] {
             return fmt::format("the partner {} (tax id {}) was registered", util::Quote(req.CompanyName),
                                util::Quote(req.TaxID));
           },
       .doneHint = "it exists now: do not run the command again to register it (its tax id is taken)"},
      [&](std::stop_token opStop) -> errs::Result<void> {
        TRY_ASSIGN(registered, api::RegisterPartner(opStop, client, in));
        return {};
      },
      {}, [&] { return output::Value::Of(registered.ToJSON()); });
}

}  // namespace tamrix::cli
