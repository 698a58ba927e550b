#include "cli/man.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "errs/errs.hpp"
#include "util/fs.hpp"
#include "util/shell.hpp"
#include "util/strings.hpp"
#include "version/version.hpp"

namespace tamrix::cli {

namespace {

namespace man = util::man;
using man::Block;
using man::Entry;
using man::Section;

constexpr const char* kManual = "Tamrix Manual";
// The simulator installed beside tamrix documents itself; tamrix(1) points at its page.
constexpr const char* kSimulatorPage = "tamrix-gateway-sim";

const std::vector<Entry>& environmentEntries() {
  static const std::vector<Entry> entries{
      {"TAMRIX_ENV", "",
       "The environment (dev, test or prod) when --env is not given. Without either, the configuration "
       "file's activeEnvironment, then dev."},
      {"TAMRIX_<KEY>", "",
       "Overrides the configuration key KEY, written in upper case with dots as underscores: "
       "TAMRIX_DEFAULTS_OUTPUT=json sets defaults.output. Flags still win over these."},
      {"TAMRIX_PASSWORD", "",
       "The password of admin auth login and partner register when --password-stdin is not given. It is "
       "removed from the process environment when the command ends."},
      {"TAMRIX_PARTNER_TOKEN", "",
       "The activation token of partner verify-email when neither --token nor --token-stdin is given."},
      {"TAMRIX_BASE_URL", "",
       "Advanced: a gateway URL in place of the environment's built-in one, as --base-url. Every call "
       "warns about it."},
      {"NO_COLOR", "", "Any non-empty value turns colours off."},
      {"XDG_CONFIG_HOME, XDG_CACHE_HOME, XDG_STATE_HOME", "",
       "Where the configuration, the token cache and the audit log live (see FILES)."},
      {"SSL_CERT_FILE, SSL_CERT_DIR", "",
       "Certificate authorities to trust in place of the system's, for a gateway with a private CA."},
  };
  return entries;
}

const std::vector<Entry>& fileEntries() {
  static const std::vector<Entry> entries{
      {"~/.config/tamrix/config.yaml", "",
       "The configuration (0600, its directory 0700); $XDG_CONFIG_HOME/tamrix/config.yaml when that is "
       "set, or the file --config names. tamrix config init writes a commented starter."},
      {"~/.cache/tamrix/tokens-index.json", "",
       "Which users have a cached token in the OS secret store (Secret Service items service=tamrix, "
       "username=ENV/USER), per environment."},
      {"~/.cache/tamrix/tokens.json", "", "Cached tokens when no secret store works (0600)."},
      {"~/.local/state/tamrix/audit.log", "",
       "One JSON line per gateway operation run from the command line, when audit.enabled is true."},
  };
  return entries;
}

// An example as shell lines, broken with backslashes before they grow past 76 columns.
std::string exampleLines(const std::string& program, const ManExample& ex) {
  // A flag and the value after it stay on one line.
  std::vector<std::string> words;
  if (!ex.input.empty()) words.push_back(ex.input + " |");
  words.push_back(program);
  for (const auto& a : ex.args) {
    bool value = !a.starts_with("-") && !words.empty() && words.back().starts_with("--") &&
                 words.back().find(' ') == std::string::npos;
    if (value) {
      words.back() += " " + util::ShellWord(a);
    } else {
      words.push_back(util::ShellWord(a));
    }
  }
  std::string out, line;
  for (const auto& w : words) {
    if (!line.empty() && line.size() + 1 + w.size() > 74) {
      out += line + " \\\n";
      line = "  ";
    }
    line += (line.empty() || line == "  " ? "" : " ") + w;
  }
  return out + line + "\n";
}

Entry flagEntry(const Flag& f) {
  Entry e;
  e.term = f.shorthand ? fmt::format("-{}, --{}", f.shorthand, f.name) : "--" + f.name;
  e.arg = f.TypeWord();
  e.text = f.usage;
  if (!f.defaultText.empty()) {
    e.text += f.kind == FlagKind::Text ? " (default " + util::Quote(f.defaultText) + ")"
                                       : " (default " + f.defaultText + ")";
  }
  if (f.required) e.text += e.text.empty() ? "Required." : " Required.";
  return e;
}

Block entries(std::vector<Entry> list, Block::Kind kind = Block::Kind::Entries) {
  Block b;
  b.kind = kind;
  b.entries = std::move(list);
  return b;
}

Block text(std::string t) {
  Block b;
  b.text = std::move(t);
  return b;
}

std::vector<Command*> shownChildren(const Command& cmd) {
  std::vector<Command*> shown;
  for (const auto& c : cmd.Commands())
    if (c->IsAvailable()) shown.push_back(c.get());
  std::ranges::sort(shown, {}, [](const Command* c) { return c->Name(); });
  return shown;
}

std::vector<Section> rootSections(const Command& root) {
  std::vector<Section> out;
  out.push_back({"ENVIRONMENT", {entries(environmentEntries())}});
  out.push_back({"FILES", {entries(fileEntries())}});
  std::vector<Entry> codes;
  for (const auto& s : ExitStatuses()) codes.push_back({std::to_string(s.code), "", s.meaning});
  out.push_back({"EXIT STATUS", {entries(std::move(codes))}});
  Section examples{"EXAMPLES", {}};
  for (const auto& ex : ManExamples()) {
    examples.blocks.push_back(text(ex.what));
    Block b;
    b.kind = Block::Kind::Verbatim;
    b.text = exampleLines(root.Name(), ex);
    examples.blocks.push_back(std::move(b));
  }
  out.push_back(std::move(examples));
  return out;
}

man::Page pageFor(Command& cmd, const version::Values& v) {
  man::Page p;
  p.name = ManPageName(cmd);
  p.summary = cmd.Short.substr(0, cmd.Short.find('\n'));
  p.date = v.date.substr(0, 10);
  p.source = cmd.Root().Name() + " " + v.version;
  p.manual = kManual;
  const auto children = shownChildren(cmd);

  std::vector<Entry> usage;
  if (cmd.Runnable()) {
    std::string line = cmd.UseLine();
    std::string path = cmd.CommandPath();
    usage.push_back({path, std::string(util::TrimSpace(std::string_view(line).substr(path.size()))), ""});
  }
  if (!children.empty()) usage.push_back({cmd.CommandPath(), "[command]", ""});
  p.sections.push_back({"SYNOPSIS", {entries(std::move(usage), Block::Kind::Synopsis)}});

  Section desc{"DESCRIPTION", man::BlocksFromText(cmd.Long.empty() ? cmd.Short : cmd.Long)};
  if (!cmd.Aliases.empty()) {
    std::string also;
    std::string parent = cmd.Parent() ? cmd.Parent()->CommandPath() + " " : "";
    for (const auto& a : cmd.Aliases) {
      if (!also.empty()) also += ", ";
      also += parent;
      also += a;
    }
    desc.blocks.push_back(text("Also available as " + also + "."));
  }
  p.sections.push_back(std::move(desc));

  std::vector<Entry> commands;
  commands.reserve(children.size());
  for (const Command* c : children) commands.push_back({c->Name(), "", c->Short});
  if (!commands.empty()) p.sections.push_back({"COMMANDS", {entries(std::move(commands))}});

  std::vector<Entry> own, inherited;
  for (const Flag* f : cmd.LocalFlags()) own.push_back(flagEntry(*f));
  for (const Flag* f : cmd.InheritedFlags()) inherited.push_back(flagEntry(*f));
  if (!own.empty()) p.sections.push_back({"OPTIONS", {entries(std::move(own))}});
  if (!inherited.empty()) p.sections.push_back({"GLOBAL OPTIONS", {entries(std::move(inherited))}});

  if (!cmd.Parent()) {
    for (auto& s : rootSections(cmd)) p.sections.push_back(std::move(s));
  }

  std::vector<Entry> refs;
  if (const Command* parent = cmd.Parent()) {
    if (parent->Parent()) refs.push_back({ManPageName(cmd.Root()), "1", ""});
    refs.push_back({ManPageName(*parent), "1", ""});
  }
  for (const Command* c : children) refs.push_back({ManPageName(*c), "1", ""});
  if (!cmd.Parent()) refs.push_back({kSimulatorPage, "1", ""});
  if (!refs.empty()) p.sections.push_back({"SEE ALSO", {entries(std::move(refs), Block::Kind::References)}});
  return p;
}

void collect(Command& cmd, const version::Values& v, std::vector<man::Page>& out) {
  out.push_back(pageFor(cmd, v));
  for (Command* c : shownChildren(cmd)) collect(*c, v, out);
}

constexpr const char* kDirHint = "name a directory you can write to, e.g. tamrix __man ./man";

errs::Result<void> writePages(Command& self, const std::vector<std::string>& args) {
  if (args.size() != 1) {
    return errs::fail(errs::WithHint(
        errs::UsageErrorf("__man takes one directory, not {} arguments", args.size()), kDirHint));
  }
  const std::string& dir = args[0];
  if (auto made = util::MkdirAll(dir, 0755); !made) {
    return errs::fail(errs::WithHint(
        errs::UsageErrorf("cannot create the directory {}: {}", util::Quote(dir), made.error().text()),
        kDirHint));
  }
  auto pages = ManPages(self.Root());
  for (const auto& p : pages) {
    const std::string path = util::JoinPath(dir, p.name + "." + p.section);
    // A link planted in DIR is replaced by the page, never written through.
    if (auto w = util::WriteFileAtomic(path, man::Render(p), 0644, util::Links::Replace); !w) {
      return errs::fail(errs::WithHint(
          errs::UsageErrorf("cannot write {}: {}", util::Quote(path), w.error().text()), kDirHint));
    }
  }
  return self.OutOrStdout().Write(fmt::format("{} manual pages written to {}\n", pages.size(), dir));
}

}  // namespace

std::string ManPageName(const Command& cmd) {
  std::string path = cmd.CommandPath();
  std::ranges::replace(path, ' ', '-');
  return path;
}

std::vector<man::Page> ManPages(Command& root) {
  root.InitDefaults();
  std::vector<man::Page> out;
  collect(root, version::Current(), out);
  return out;
}

const std::vector<ManExample>& ManExamples() {
  static const std::vector<ManExample> examples{
      {"A CI job signs in to the test environment, the password coming from a secret variable:",
       R"(printf '%s\n' "$ADMIN_PASSWORD")",
       {"--env", "test", "admin", "auth", "login", "--username", "ci-admin", "--password-stdin"}},
      {"It then creates a verification document with a scan attached and reads the answer as JSON:",
       "",
       {"--env", "test", "--output", "json", "admin", "documents", "create", "--username", "ci-admin",
        "--document-number", "BR-2026-001", "--tax-id", "4400000000001", "--document-type",
        "BusinessRegistration", "--valid-until", "2027-12-31T23:59:59Z", "--file", "scan.pdf"}},
      {"The partner registers itself from a YAML file (a public call) with its admin's password:",
       R"(printf '%s\n' "$PARTNER_PASSWORD")",
       {"partner", "register", "--from-file", "partner.yaml", "--password-stdin"}},
      {"and confirms its e-mail address with the single-use token it received:",
       R"(printf '%s\n' "$ACTIVATION_TOKEN")",
       {"partner", "verify-email", "--token-stdin"}},
      {"Which identities are cached for the current environment (never the tokens):",
       "",
       {"admin", "auth", "whoami"}},
      {"A commented starter configuration file:", "", {"config", "init"}},
      {"JSON output wherever a command does not say otherwise:",
       "",
       {"config", "set", "defaults.output", "json"}},
  };
  return examples;
}

const std::vector<ExitStatus>& ExitStatuses() {
  static const std::vector<ExitStatus> statuses{
      {0, "success"},
      {errs::CatInternal, "internal failure (missing context, audit log set-up, rendering)"},
      {errs::CatUsage,
       "usage error: the command line (commands, arguments, flags and their values), input files, secrets, "
       "headers"},
      {errs::CatAuth, "authentication: no or expired cached token, HTTP 401/403"},
      {errs::CatNetwork, "network: the gateway was unreachable after all retries"},
      {errs::CatServer, "server: HTTP 5xx or an undecodable answer"},
      {errs::CatClient, "client: any other non-success HTTP status"},
      {errs::CatConfig,
       "configuration: the file, a setting's key or value that cannot be used, an environment name, a base "
       "URL"},
      {errs::CatSecret, "token store (secret store or fallback files)"},
      {errs::CatBusy, "busy: another run holds the batch's journal"},
      {130, "interrupted (SIGINT, SIGTERM or SIGHUP)"},
  };
  return statuses;
}

std::unique_ptr<Command> newManCmd() {
  auto cmd = std::make_unique<Command>("__man DIR", "Write the manual pages of every command into DIR");
  cmd->Hidden = true;
  // Pages come from the command tree alone: no configuration, token store or audit log.
  cmd->PersistentPreRun = [](Command&) -> errs::Result<void> { return {}; };
  cmd->Args = ArbitraryArgs();  // writePages wants exactly one directory and says so
  cmd->Run = writePages;
  return cmd;
}

}  // namespace tamrix::cli
