/*
 * Builds a man page for every available command from the command tree and writes them all into a
 * directory for the hidden `__man` command. `pageFor` assembles a page's sections in a fixed
 * order: SYNOPSIS, DESCRIPTION, COMMANDS, OPTIONS, GLOBAL OPTIONS, then the FILES, EXIT STATUS and
 * EXAMPLES that `manualSections` derives, then SEE ALSO. `collect` walks the tree depth-first over
 * the shown children, and `ManPages` runs `InitDefaults` on the root before that walk. The static
 * tables are built once on first use and returned by reference: environment variables, files,
 * onboarding files, per-command manuals keyed by the words after the program name, the root's
 * examples and the exit statuses.
 */
#include "cli/man.hpp"

#include <algorithm>
#include <map>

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

// Goes into each page's `manual` field, so every page names the same manual.
constexpr const char* kManual = "Tamrix Manual";
// The simulator installed beside tamrix documents itself; tamrix(1) points at its page.
constexpr const char* kSimulatorPage = "tamrix-gateway-sim";

// Only the root's page shows this table, as its ENVIRONMENT section.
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

// The order is relied on: `manualSections` picks entries by position, with [0] the configuration,
// [1] and [2] the token cache files and [3] the audit log. Inserting or reordering entries changes
// which files a command's page lists.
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

// The files of admin onboard besides the ones every command uses.
const std::vector<Entry>& onboardFileEntries() {
  // Appended whole to a page whenever any manual at or below its command sets `onboard`.
  static const std::vector<Entry> entries{
      {"MANIFEST.journal", "",
       "The run's journal (or the file --journal names): a JSON line for each step before its request "
       "goes out and another for its answer, so that running the same command again continues where "
       "the last run stopped. It never holds a password."},
      {"MANIFEST.journal.lock", "",
       "The lock beside the journal, held while a run uses it: a second run on the same journal waits "
       "for it and then says which run holds it."},
      {"the --credentials-out file", "",
       "Generated passwords, one CSV line per partner (taxId, userName, email, companyName, password), "
       "mode 0600; only ever appended to, each line on disk before the request that sends it. Hand it "
       "over and then delete it."},
      {"the --failed-out file", "",
       "The rows that did not end registered, in the manifest's columns and delimiter with an outcome "
       "and a message column, mode 0600, never with a password: correct them and run it as a manifest. "
       "It is replaced whole, under a lock on the empty FILE.lock beside it."},
      {"~/.local/state/tamrix/", "",
       "The state directory ($XDG_STATE_HOME/tamrix when that is set): the audit log, and for each "
       "environment what earlier runs did to each tax id, so that --status answers and a renamed or "
       "re-exported manifest is recognised."},
      {"~/.local/state/tamrix/onboard-ENV.ledger", "",
       "The ledger of environment ENV: a JSON line for each step of every run on this machine (the tax id, "
       "the step and its outcome, the document number and id, the manifest, the date), mode 0600, only ever "
       "appended to under the lock FILE.lock beside it. A run claims a tax id there before its first "
       "request, "
       "so two runs at once never send one partner twice. It never holds a password. Deleting it makes runs "
       "forget what earlier runs of other manifests did."},
  };
  return entries;
}

// An example as shell lines, broken with backslashes before they grow past 76 columns.
std::string exampleLines(const std::string& program, const ManExample& ex) {
  // A flag and the value after it stay on one line.
  std::vector<std::string> words;
  // Standard input is shown as a pipe into the program, e.g. `printf '%s\n' "$ADMIN_PASSWORD" |`
  // followed by `tamrix ...`.
  if (!ex.input.empty()) words.push_back(ex.input + " |");
  words.push_back(program);
  for (const auto& a : ex.args) {
    // A word joins the one before it only when it does not start with "-" and the previous word is
    // a bare "--flag" that has not yet taken a value (it contains no space). So "--username",
    // "ci-admin" becomes "--username ci-admin", while "admin" after "--env test" stays a word of
    // its own.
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
    // A break happens when a space plus the next word would pass 74 columns; adding " \" brings
    // the broken line to at most 76. For example, a 70-column line and a 5-character word give
    // 70+1+5=76 > 74, so the line is broken there. A word longer than the limit is never split and
    // simply overruns its line.
    if (!line.empty() && line.size() + 1 + w.size() > 74) {
      out += line + " \\\n";
      // Continuation lines are indented by two spaces so that they read as one command.
      line = "  ";
    }
    // No separator goes at the start of a line or right after the two-space indent, so
    // continuation lines do not get three leading spaces.
    line += (line.empty() || line == "  " ? "" : " ") + w;
  }
  // The last line is never followed by a backslash; every example ends with a line feed.
  return out + line + "\n";
}

Entry flagEntry(const Flag& f) {
  Entry e;
  // The term is "-u, --name" when the flag has a shorthand, otherwise "--name".
  e.term = f.shorthand ? fmt::format("-{}, --{}", f.shorthand, f.name) : "--" + f.name;
  e.arg = f.TypeWord();
  e.text = f.usage;
  if (!f.defaultText.empty()) {
    // Only text flags get their default quoted, so an empty-looking or spaced string default stays
    // visible; other kinds show the default as is.
    e.text += f.kind == FlagKind::Text ? " (default " + util::Quote(f.defaultText) + ")"
                                       : " (default " + f.defaultText + ")";
  }
  // "Required." carries a leading space only when there is usage text before it.
  if (f.required) e.text += e.text.empty() ? "Required." : " Required.";
  return e;
}

// Wraps a list of entries into a block; the kind defaults to plain entries, while callers pass
// Synopsis or References for those sections.
Block entries(std::vector<Entry> list, Block::Kind kind = Block::Kind::Entries) {
  Block b;
  b.kind = kind;
  b.entries = std::move(list);
  return b;
}

// A paragraph block of the default kind.
Block text(std::string t) {
  Block b;
  b.text = std::move(t);
  return b;
}

// Unavailable children are left out, together with their whole subtree. Sorting by name keeps
// COMMANDS, SEE ALSO and the order of pages independent of the order the children were added in.
// The pointers do not own anything; they point into `cmd`'s children.
std::vector<Command*> shownChildren(const Command& cmd) {
  std::vector<Command*> shown;
  for (const auto& c : cmd.Commands())
    if (c->IsAvailable()) shown.push_back(c.get());
  std::ranges::sort(shown, {}, [](const Command* c) { return c->Name(); });
  return shown;
}

// What a command's page adds to what --help shows: examples, files and exit statuses.
struct CommandManual {
  // Shown in EXAMPLES; for a group, only the first one of each command below it.
  std::vector<ManExample> examples{};
  // Also makes the page list the token-store exit status.
  bool tokens = false;  // reads or writes the token cache
  // Also makes the page list the gateway exit statuses, those from CatAuth to CatClient.
  bool audit = false;   // calls the gateway (and writes the audit log)
  // Adds the onboarding files to FILES.
  bool onboard = false;
  // When set, replaces the filtered general list completely.
  std::vector<ExitStatus> statuses{};  // empty: the ones the kind of command can end with
};

// The manual of each runnable command, by the words after the program name.
const std::map<std::string, CommandManual, std::less<>>& manuals() {
  // Keys must equal what `pathWords` returns for the command, such as "admin onboard". A runnable
  // command with no entry here gets only the "--help" fallback example and the general exit
  // statuses. The transparent comparator allows lookups by string views as well as strings.
  static const std::map<std::string, CommandManual, std::less<>> m{
      {"admin auth login",
       {.examples = {{"A CI job signs in, the password coming from a secret variable:",
                      R"(printf '%s\n' "$ADMIN_PASSWORD")",
                      {"--env", "test", "admin", "auth", "login", "--username", "ci-admin",
                       "--password-stdin"}}},
        .tokens = true,
        .audit = true}},
      {"admin auth logout",
       {.examples = {{"Forget the cached token of one user of the test environment:",
                      "",
                      {"--env", "test", "admin", "auth", "logout", "--username", "ci-admin"}}},
        .tokens = true}},
      {"admin auth whoami",
       {.examples = {{"Which identities are cached for the current environment (never the tokens):",
                      "",
                      {"admin", "auth", "whoami"}}},
        .tokens = true}},
      {"admin documents create",
       {.examples = {{"Create a verification document with a scan attached and read the answer as JSON:",
                      "",
                      {"--env", "test", "--output", "json", "admin", "documents", "create", "--username",
                       "ci-admin", "--document-number", "BR-2026-001", "--tax-id", "4400000000001",
                       "--document-type", "BusinessRegistration", "--valid-until", "2027-12-31T23:59:59Z",
                       "--file", "scan.pdf"}},
                     {"Check the fields and show the request without sending it:",
                      "",
                      {"admin", "documents", "create", "--dry-run", "--document-number", "BR-2026-001",
                       "--tax-id", "4400000000001", "--document-type", "BusinessRegistration"}}},
        .tokens = true,
        .audit = true}},
      {"admin onboard",
       {.examples =
            {{"Check a spreadsheet's export and show what would be sent, sending nothing:",
              "",
              {"admin", "onboard", "partners.csv", "--username", "ops-admin", "--credentials-out",
               "credentials.csv", "--dry-run"}},
             {"Run it, generating each partner's password into credentials.csv; the report goes to a CSV "
              "file "
              "and the rows to correct to failed.csv:",
              "",
              {"--output", "csv", "admin", "onboard", "partners.csv", "--username", "ops-admin",
               "--credentials-out", "credentials.csv", "--failed-out", "failed.csv"}},
             {"After correcting failed.csv, run its rows again:",
              "",
              {"admin", "onboard", "failed.csv", "--username", "ops-admin", "--credentials-out",
               "credentials.csv"}},
             {"Running the first command again after an interruption continues where it stopped; steps whose "
              "answer never arrived are sent again only when asked:",
              "",
              {"admin", "onboard", "partners.csv", "--username", "ops-admin", "--credentials-out",
               "credentials.csv", "--resend-unknown"}},
             {"See where every row stands (this manifest's journal and every earlier run in the "
              "environment), "
              "sending nothing and signing nothing in:",
              "",
              {"--output", "csv", "admin", "onboard", "partners.csv", "--status"}},
             {"Take document numbers the gateway already holds (409) as the rows' documents:",
              "",
              {"admin", "onboard", "partners.csv", "--username", "ops-admin", "--credentials-out",
               "credentials.csv", "--adopt-existing-documents"}}},
        .tokens = true,
        .audit = true,
        .onboard = true,
        .statuses =
            {{0, "every row is registered, in this run or an earlier one"},
             {errs::CatInternal, "internal failure"},
             {errs::CatUsage,
              "the flags or the manifest: every problem is listed and nothing was sent (with --output json "
              "also as a JSON document on standard output)"},
             {errs::CatAuth, "no or expired cached token; sign in and run the same command again"},
             {errs::CatNetwork, "the first row that did not finish could not reach the gateway"},
             {errs::CatServer, "the first row that did not finish got a 5xx or an undecodable answer"},
             {errs::CatClient, "the first row that did not finish was refused by the gateway"},
             {errs::CatConfig, "configuration file, environment name, base URL"},
             {errs::CatSecret, "token store (secret store or fallback files)"},
             {130,
              "interrupted (SIGINT, SIGTERM or SIGHUP): the journal keeps what was done; run the same "
              "command again to continue"}}}},
      {"partner register",
       {.examples =
            {{"Register from a YAML file (a public call), the admin's password from a secret variable:",
              R"(printf '%s\n' "$PARTNER_PASSWORD")",
              {"partner", "register", "--from-file", "partner.yaml", "--password-stdin"}}},
        .audit = true}},
      {"partner verify-email",
       {.examples = {{"Confirm the partner's e-mail address with the single-use token it received:",
                      R"(printf '%s\n' "$ACTIVATION_TOKEN")",
                      {"partner", "verify-email", "--token-stdin"}}},
        .audit = true}},
      {"config init", {.examples = {{"A commented starter configuration file:", "", {"config", "init"}}}}},
      {"config path", {.examples = {{"Where the configuration file is:", "", {"config", "path"}}}}},
      {"config view",
       {.examples = {{"What a command of the prod environment uses, and where each value comes from:",
                      "",
                      {"--env", "prod", "config", "view", "--effective", "--origin"}}}}},
      {"config set",
       {.examples = {{"JSON output wherever a command does not say otherwise:",
                      "",
                      {"config", "set", "defaults.output", "json"}}}}},
      {"config get",
       {.examples = {{"The timeout of the test environment and where it comes from:",
                      "",
                      {"--env", "test", "config", "get", "defaults.timeout", "--origin"}}}}},
      {"config envs",
       {.examples = {{"The built-in environments and their gateway URLs, as CSV:",
                      "",
                      {"--output", "csv", "config", "envs"}}}}},
      {"completion",
       {.examples = {{"Load completion into the running bash (an installed tamrix needs nothing):",
                      "",
                      {"completion", "bash"}}}}},
      {"interactive",
       {.examples = {{"The menu, on a terminal:", "", {"interactive"}}}, .tokens = true, .audit = true}},
      {"version", {.examples = {{"The build's facts as JSON:", "", {"--output", "json", "version"}}}}},
  };
  return m;
}

// The words after the program name of `cmd` ("admin onboard"; empty for the root).
std::string pathWords(const Command& cmd) {
  // For "tamrix admin onboard", the text after the first blank is "admin onboard". The root's path
  // has no blank, so it yields an empty string, which no key matches.
  const std::string path = cmd.CommandPath();
  const std::size_t blank = path.find(' ');
  return blank == std::string::npos ? std::string() : path.substr(blank + 1);
}

// The manual of `cmd` itself, if it has one.
const CommandManual* manualOf(const Command& cmd) {
  const auto it = manuals().find(pathWords(cmd));
  // The pointer refers into the static map and stays valid for the whole process.
  return it == manuals().end() ? nullptr : &it->second;
}

// The manuals of `cmd` and of the commands below it.
void manualsUnder(const Command& cmd, std::vector<const CommandManual*>& out) {
  // Pre-order traversal that includes `cmd` itself, so a runnable command's own manual is among
  // the results.
  if (const CommandManual* m = manualOf(cmd)) out.push_back(m);
  for (const auto& c : cmd.Commands()) {
    // Unavailable commands are skipped along with everything below them, matching `shownChildren`.
    if (c->IsAvailable()) manualsUnder(*c, out);
  }
}

// Each example becomes a paragraph describing it, followed by a verbatim block holding its shell
// lines. `program` is the word put before the arguments.
Section examplesSection(const std::string& program, const std::vector<ManExample>& list) {
  Section examples{"EXAMPLES", {}};
  for (const auto& ex : list) {
    examples.blocks.push_back(text(ex.what));
    Block b;
    b.kind = Block::Kind::Verbatim;
    b.text = exampleLines(program, ex);
    examples.blocks.push_back(std::move(b));
  }
  return examples;
}

Section exitSection(const std::vector<ExitStatus>& statuses) {
  std::vector<Entry> codes;
  codes.reserve(statuses.size());
  // The numeric code is the entry's term and its meaning is the text; the argument column stays
  // empty.
  for (const auto& s : statuses) codes.push_back({std::to_string(s.code), "", s.meaning});
  return {"EXIT STATUS", {entries(std::move(codes))}};
}

// FILES, EXIT STATUS and EXAMPLES of a command's page: the root's cover every command; a group's
// are its commands' together; a command's are its own.
std::vector<Section> manualSections(const Command& cmd) {
  std::vector<Section> out;
  // The root's page is fixed rather than derived: every environment variable, all the general
  // files, every exit status and the curated `ManExamples` flow.
  if (!cmd.Parent()) {
    out.push_back({"ENVIRONMENT", {entries(environmentEntries())}});
    out.push_back({"FILES", {entries(fileEntries())}});
    out.push_back(exitSection(ExitStatuses()));
    out.push_back(examplesSection(cmd.Name(), ManExamples()));
    return out;
  }
  // `own` is null for groups and for commands missing from `manuals()`; in those cases examples
  // are gathered from the commands below instead.
  const CommandManual* own = manualOf(cmd);
  std::vector<const CommandManual*> under;
  manualsUnder(cmd, under);
  bool tokens = false, audit = false, onboard = false;
  std::vector<ManExample> examples{};
  for (const CommandManual* m : under) {
    tokens = tokens || m->tokens;
    audit = audit || m->audit;
    onboard = onboard || m->onboard;
    // A group shows the first example of each of its commands.
    if (own == nullptr && !m->examples.empty()) examples.push_back(m->examples.front());
  }
  // A command's own examples win, all of them.
  if (own != nullptr) examples = own->examples;
  // Fallback for a page with no examples at all: the path words plus "--help". For example,
  // "tamrix foo bar" shows `tamrix foo bar --help`.
  if (examples.empty()) {
    std::vector<std::string> words = util::Split(pathWords(cmd), ' ');
    words.emplace_back("--help");
    examples.push_back({"The command's options:", "", std::move(words)});
  }
  // The configuration file applies to every command. The token cache entries are the half-open
  // range [1, 3), so indexes 1 and 2.
  std::vector<Entry> files = {fileEntries()[0]};
  if (tokens) files.insert(files.end(), fileEntries().begin() + 1, fileEntries().begin() + 3);
  if (audit) files.push_back(fileEntries()[3]);
  if (onboard) files.insert(files.end(), onboardFileEntries().begin(), onboardFileEntries().end());
  out.push_back({"FILES", {entries(std::move(files))}});

  std::vector<ExitStatus> statuses;
  if (own != nullptr && !own->statuses.empty()) {
    statuses = own->statuses;
  } else {
    // Every command can meet a bad flag, a broken configuration or an interrupt; the token
    // store's and the gateway's codes only where they are used.
    for (const auto& s : ExitStatuses()) {
      // Every code numerically between CatAuth and CatClient counts as a gateway code and is
      // dropped when nothing below the command calls the gateway. The token-store code is dropped
      // when nothing below uses tokens; every other code is kept.
      const bool gateway = s.code >= errs::CatAuth && s.code <= errs::CatClient;
      if ((gateway && !audit) || (s.code == errs::CatSecret && !tokens)) continue;
      statuses.push_back(s);
    }
  }
  out.push_back(exitSection(statuses));
  const std::string path = cmd.CommandPath();
  // The program word is the command path up to its first blank, which is the root's name. A path
  // with no blank is used whole.
  out.push_back(examplesSection(path.substr(0, path.find(' ')), examples));
  return out;
}

man::Page pageFor(Command& cmd, const version::Values& v) {
  man::Page p;
  p.name = ManPageName(cmd);
  // Only the first line of Short becomes the one-line summary.
  p.summary = cmd.Short.substr(0, cmd.Short.find('\n'));
  // The first ten characters of the build date; a shorter date is used whole.
  p.date = v.date.substr(0, 10);
  p.source = cmd.Root().Name() + " " + v.version;
  p.manual = kManual;
  const auto children = shownChildren(cmd);

  std::vector<Entry> usage;
  if (cmd.Runnable()) {
    std::string line = cmd.UseLine();
    std::string path = cmd.CommandPath();
    // The synopsis argument is the use line with the command path cut from its front and then
    // trimmed. For example, a use line "tamrix __man DIR" with path "tamrix __man" leaves "DIR".
    usage.push_back({path, std::string(util::TrimSpace(std::string_view(line).substr(path.size()))), ""});
  }
  // A command with shown children also gets a "[command]" synopsis line, so a runnable group shows
  // two lines.
  if (!children.empty()) usage.push_back({cmd.CommandPath(), "[command]", ""});
  p.sections.push_back({"SYNOPSIS", {entries(std::move(usage), Block::Kind::Synopsis)}});

  Section desc{"DESCRIPTION", man::BlocksFromText(cmd.Long.empty() ? cmd.Short : cmd.Long)};
  if (!cmd.Aliases.empty()) {
    std::string also;
    // Aliases are written as full invocations under the parent's path. For example, alias "ls" of
    // a child of "tamrix config" reads "tamrix config ls".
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
  // Flags defined on the command go under OPTIONS; flags it inherits from its ancestors go under
  // GLOBAL OPTIONS. Either section is left out when it is empty.
  for (const Flag* f : cmd.LocalFlags()) own.push_back(flagEntry(*f));
  for (const Flag* f : cmd.InheritedFlags()) inherited.push_back(flagEntry(*f));
  if (!own.empty()) p.sections.push_back({"OPTIONS", {entries(std::move(own))}});
  if (!inherited.empty()) p.sections.push_back({"GLOBAL OPTIONS", {entries(std::move(inherited))}});

  for (auto& s : manualSections(cmd)) p.sections.push_back(std::move(s));

  std::vector<Entry> refs;
  // SEE ALSO links the root only from depth two and deeper, because a direct child's parent
  // already is the root. For example, "tamrix admin auth" links tamrix(1) and tamrix-admin(1),
  // while "tamrix admin" links tamrix(1) only once. The root alone links the simulator's page.
  if (const Command* parent = cmd.Parent()) {
    if (parent->Parent()) refs.push_back({ManPageName(cmd.Root()), "1", ""});
    refs.push_back({ManPageName(*parent), "1", ""});
  }
  for (const Command* c : children) refs.push_back({ManPageName(*c), "1", ""});
  if (!cmd.Parent()) refs.push_back({kSimulatorPage, "1", ""});
  if (!refs.empty()) p.sections.push_back({"SEE ALSO", {entries(std::move(refs), Block::Kind::References)}});
  return p;
}

// Pre-order: each page comes before the pages of its children, which follow in name order.
void collect(Command& cmd, const version::Values& v, std::vector<man::Page>& out) {
  out.push_back(pageFor(cmd, v));
  for (Command* c : shownChildren(cmd)) collect(*c, v, out);
}

constexpr const char* kDirHint = "name a directory you can write to, e.g. tamrix __man ./man";

errs::Result<void> writePages(Command& self, const std::vector<std::string>& args) {
  // The command accepts any number of arguments, so this check is where the count is enforced and
  // reported.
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
  // Pages are built from the root whatever command is running, so each run writes the whole tree.
  auto pages = ManPages(self.Root());
  for (const auto& p : pages) {
    // Each file is named "<name>.<section>" directly inside DIR.
    const std::string path = util::JoinPath(dir, p.name + "." + p.section);
    // A link planted in DIR is replaced by the page, never written through.
    if (auto w = util::WriteFileAtomic(path, man::Render(p), 0644, util::Links::Replace); !w) {
      return errs::fail(errs::WithHint(
          errs::UsageErrorf("cannot write {}: {}", util::Quote(path), w.error().text()), kDirHint));
    }
  }
  // Reports the number of pages written on standard output.
  return self.OutOrStdout().Write(fmt::format("{} manual pages written to {}\n", pages.size(), dir));
}

}  // namespace

std::string ManPageName(const Command& cmd) {
  std::string path = cmd.CommandPath();
  // Blanks become hyphens, e.g. "tamrix admin onboard" becomes "tamrix-admin-onboard". SEE ALSO
  // references and file names both rely on this name.
  std::ranges::replace(path, ' ', '-');
  return path;
}

std::vector<man::Page> ManPages(Command& root) {
  // Runs before the walk, so every page is built from the tree after its defaults are set up.
  root.InitDefaults();
  std::vector<man::Page> out;
  collect(root, version::Current(), out);
  return out;
}

// The root page's examples, kept apart from `manuals()` and ordered as one flow: signing in,
// creating a document, registering, verifying, and then inspecting and configuring.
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

std::vector<ManExample> AllManExamples() {
  // The root's examples come first, followed by each manual's examples in key order. Examples that
  // appear in both lists are kept twice.
  std::vector<ManExample> out = ManExamples();
  for (const auto& [path, m] : manuals()) out.insert(out.end(), m.examples.begin(), m.examples.end());
  return out;
}

const std::vector<ExitStatus>& ExitStatuses() {
  // The general list: the root shows all of it, and `manualSections` filters it for commands whose
  // manual has no statuses of its own.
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
  // Hidden, so it does not appear in help output. Its use line supplies the "DIR" shown in its own
  // synopsis.
  auto cmd = std::make_unique<Command>("__man DIR", "Write the manual pages of every command into DIR");
  cmd->Hidden = true;
  // Pages come from the command tree alone: no configuration, token store or audit log.
  cmd->PersistentPreRun = [](Command&) -> errs::Result<void> { return {}; };
  cmd->Args = ArbitraryArgs();  // writePages wants exactly one directory and says so
  cmd->Run = writePages;
  return cmd;
}

}  // namespace tamrix::cli
