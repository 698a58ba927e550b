/*
 * Implements the command tree: flag definition and parsing, argument rules, help and usage text,
 * and the run of one command line. Execute drives a run: InitDefaults adds --help, --version and
 * the help command; Locate walks the words to the target command; ParseFlags applies the flags
 * that command sees and returns its positional words; then help or version may short-circuit, the
 * argument rule is checked, the nearest PersistentPreRun hook runs, required flags are checked and
 * the handler is called. Each flag writes its value through a pointer, either to a bound outside
 * variable or to its own storage. Flag lookups try the command's local flags, then the persistent
 * flags of the command and each ancestor, so the nearest definition wins. The root holds the
 * execution context while Execute runs; otherwise every command reaches a default one the root
 * creates lazily.
 */
#include "cli/command.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <optional>
#include <set>
#include <vector>

#include "util/strings.hpp"

namespace tamrix::cli {

namespace {

// Minimum width of the name column under "Available Commands"; a longer name widens it, e.g. names
// "get" and "config-profiles" give a width of 15.
constexpr std::size_t kMinNamePadding = 11;

// A lone "-" counts as a positional word. "--" also passes this test, which is why Locate and
// ParseFlags check for "--" before calling it.
bool isFlagWord(std::string_view a) {
  return a.size() > 1 && a[0] == '-';
}

// Only these six spellings are accepted on each side; "yes" or "on" gives nullopt, which Flag::Set
// reports as not a boolean.
std::optional<bool> parseBool(std::string_view v) {
  static const std::set<std::string_view> yes{"1", "t", "T", "true", "TRUE", "True"};
  static const std::set<std::string_view> no{"0", "f", "F", "false", "FALSE", "False"};
  if (yes.contains(v)) return true;
  if (no.contains(v)) return false;
  return std::nullopt;
}

// A leading '+' is stripped because from_chars rejects it. Out of range is tested first, so
// "99999999999" reports "value out of range" rather than "not an integer"; "12a" fails because end
// stops short of the end, and "" or a lone "+" fails on the empty check.
errs::Result<int> parseInt(std::string_view v) {
  int n = 0;
  std::string_view digits = v;
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec == std::errc::result_out_of_range) return errs::fail(errs::error::plain("value out of range"));
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size())
    return errs::fail(errs::error::plain("not an integer"));
  return n;
}

std::string flagDisplayName(const Flag& f) {
  if (f.shorthand) return fmt::format("-{}, --{}", f.shorthand, f.name);
  return "--" + f.name;
}

// The first flag with this long name (or shorthand, when `c` is set) anywhere below `cmd`.
const Flag* findInSubtree(const Command& cmd, std::string_view name, char c) {
  // Depth first in insertion order, each child's own and persistent sets before its descendants,
  // so the earliest-added subcommand defining the name wins. A zero `c` means search by long name.
  for (const auto& child : cmd.Commands()) {
    for (const FlagSet* set : {&child->Flags(), &child->PersistentFlags()}) {
      if (const Flag* f = c ? set->FindShort(c) : set->Find(name)) return f;
    }
    if (const Flag* f = findInSubtree(*child, name, c)) return f;
  }
  return nullptr;
}

// Whether the flag word `a`, seen while `cur` is the deepest command found so far, takes the
// following word as its value. Flags of commands further down count too, so that a subcommand's
// flag may stand before the subcommand's name.
bool consumesNextWord(const Command& cur, std::string_view a) {
  if (a.starts_with("--")) {
    std::string_view name = a.substr(2);
    // "--name=value" carries its own value, so the next word is left alone.
    if (name.find('=') != std::string_view::npos) return false;
    const Flag* f = cur.LookupFlag(name);
    if (!f) f = findInSubtree(cur, name, 0);
    // An unknown flag takes no value, so the word after it is still tried as a command name.
    return f && f->TakesValue();
  }
  // In a cluster, every letter before the value-taking one must be a known no-value flag, and the
  // next word is consumed only when that letter is last: "-vo out" (v a counter, o a string)
  // consumes "out", while "-ofile" has its value attached and consumes nothing.
  std::string_view shorts = a.substr(1);
  for (std::size_t j = 0; j < shorts.size(); ++j) {
    const Flag* f = cur.LookupShort(shorts[j]);
    if (!f) f = findInSubtree(cur, {}, shorts[j]);
    if (!f) return false;
    if (f->TakesValue()) return j + 1 == shorts.size();
  }
  return false;
}

// Heads are built so that long names line up: "  -x, --" and "      --" are both eight characters.
// maxlen is the longest head plus one, and every tail starts two columns past it; e.g. a longest
// head "  -o, --output string" (21 characters) gives maxlen 22 and tails at column 24.
std::string flagUsages(const std::vector<const Flag*>& flags) {
  struct Line {
    std::string head, tail;
  };
  std::vector<Line> lines;
  std::size_t maxlen = 0;
  for (const Flag* f : flags) {
    Line l;
    l.head = f->shorthand ? fmt::format("  -{}, --{}", f->shorthand, f->name) : "      --" + f->name;
    if (std::string t = f->TypeWord(); !t.empty()) l.head += " " + t;
    maxlen = std::max(maxlen, l.head.size() + 1);
    l.tail = f->usage;
    if (!f->defaultText.empty()) {
      // Text defaults are quoted so that spaces or empty-looking values stay visible; others are
      // printed as they are.
      l.tail += f->kind == FlagKind::Text ? " (default " + util::Quote(f->defaultText) + ")"
                                          : " (default " + f->defaultText + ")";
    }
    lines.push_back(std::move(l));
  }
  std::string out;
  for (const Line& l : lines) {
    std::string line = l.head + std::string(maxlen - l.head.size() + 2, ' ') + l.tail;
    // Trimming removes the padding left when a flag has no usage text.
    out += std::string(util::TrimRight(line, " ")) + "\n";
  }
  return out;
}

// The shown subcommands of `cmd` whose name is within two edits of `word` or starts with it.
std::vector<std::string> suggestionsFor(const Command& cmd, std::string_view word) {
  std::vector<std::string> names;
  for (const auto& child : cmd.Commands()) {
    // Only available children are candidates, so hidden commands are never suggested.
    if (child->IsAvailable()) names.push_back(child->Name());
  }
  return util::CloseMatches(word, names);
}

// A word that names no subcommand of `group`, reported for `cmd`: a usage error with the close
// names, if any, in its hint.
errs::error unknownCommand(const Command& cmd, std::string_view word, const Command& group) {
  auto e =
      errs::New(errs::CatUsage, errs::Code::UsageError,
                fmt::format("unknown command {} for {}", util::Quote(word), util::Quote(cmd.CommandPath())));
  // A command without subcommands takes no words at all: nothing to suggest.
  if (!group.HasSubCommands()) return e;
  // The suggestions come from `group` while the message names `cmd`; the help command passes
  // itself as `cmd` and the root as `group`.
  std::string hint = util::DidYouMean(suggestionsFor(group, word));
  hint += fmt::format("Run '{} --help' for the list of commands.", group.CommandPath());
  return errs::WithHint(e, std::move(hint));
}
errs::error unknownCommand(const Command& cmd, std::string_view word) {
  // The usual case: the word was given directly after `cmd`, so `cmd` is also the group searched.
  return unknownCommand(cmd, word, cmd);
}

// A word given to a command that takes none.
errs::error unexpectedArgument(const Command& cmd, std::string_view word) {
  return errs::WithHint(
      errs::UsageErrorf("unexpected argument {}", util::Quote(word)),
      fmt::format("{} takes no arguments; see '{} --help'", cmd.CommandPath(), cmd.CommandPath()));
}

errs::Result<void> validateArgs(const Command& cmd, const std::vector<std::string>& args) {
  const ArgRule& r = cmd.Args;
  switch (r.kind) {
    case ArgRule::Kind::Any:
      return {};
    case ArgRule::Kind::None:
      if (args.empty()) return {};
      // Under a group the word is most likely a mistyped command; a leaf takes no words at all.
      if (cmd.HasSubCommands()) return errs::fail(unknownCommand(cmd, args[0]));
      return errs::fail(unexpectedArgument(cmd, args[0]));
    case ArgRule::Kind::Exact: {
      // A command that takes one of a few words names them.
      auto withChoices = [&](std::string text) -> errs::error {
        if (r.oneOf.empty()) return errs::error::usage(std::move(text));
        return errs::WithHint(errs::New(errs::CatUsage, errs::Code::UsageError, std::move(text)),
                              fmt::format("{} takes one of: {} (e.g. `{} {}`)", cmd.CommandPath(),
                                          fmt::join(r.oneOf, ", "), cmd.CommandPath(), r.oneOf.front()));
      };
      // The count is checked before membership, so a wrong count is reported even when the words
      // would be valid. With ExactValidArgs(1, {"bash", "zsh"}) and the word "fish", the error is
      // the invalid-argument text, with a hint listing "bash, zsh" and using "bash" as the
      // example.
      if (static_cast<int>(args.size()) != r.count)
        return errs::fail(withChoices(fmt::format("accepts {} arg(s), received {}", r.count, args.size())));
      for (const auto& a : args) {
        if (!r.oneOf.empty() && std::ranges::find(r.oneOf, a) == r.oneOf.end())
          return errs::fail(withChoices(
              fmt::format("invalid argument {} for {}", util::Quote(a), util::Quote(cmd.CommandPath()))));
      }
      return {};
    }
  }
  return {};
}

// Local flags are scanned first, then the persistent flags of the command and each ancestor.
// `seen` keeps only the nearest definition of each name, so a shadowed flag is neither checked nor
// reported twice. givenElsewhere is consulted only for a required flag that was not given; Execute
// calls this after the hook, so the hook can prepare what that check reads.
errs::Result<void> checkRequired(const Command& cmd) {
  std::vector<std::string> missing;
  std::set<std::string_view> seen;
  auto scan = [&](const FlagSet& set) {
    for (const auto& f : set.All()) {
      if (seen.insert(f->name).second && f->required && !f->changed &&
          !(f->givenElsewhere && f->givenElsewhere()))
        missing.push_back(util::Quote(f->name));
    }
  };
  scan(cmd.Flags());
  for (const Command* c = &cmd; c; c = c->Parent()) scan(c->PersistentFlags());
  if (missing.empty()) return {};
  // Sorting fixes the order of the names in the message, whatever the scan order.
  std::ranges::sort(missing);
  std::string joined;
  for (std::size_t i = 0; i < missing.size(); ++i) joined += (i ? ", " : "") + missing[i];
  return errs::fail(errs::ParserErrorf("required flag(s) {} not set", joined));
}

std::unique_ptr<Command> newHelpCmd(const std::string& rootName) {
  auto cmd = std::make_unique<Command>("help [command]", "Help about any command");
  cmd->Args = ArbitraryArgs();  // a command path, checked by the handler
  cmd->Long = "Help provides help for any command in the application.\nSimply type " + rootName +
              " help [path to command] for full details.";
  // Walks the words from the root. An unknown first word is an error; an unknown deeper word stops
  // the walk, so "help config bogus" prints the help for config. With no words the root's help is
  // printed.
  cmd->Run = [](Command& self, const std::vector<std::string>& args) -> errs::Result<void> {
    Command* target = &self.Root();
    for (const auto& word : args) {
      Command* next = target->FindChild(word);
      if (!next) {
        if (target == &self.Root()) return errs::fail(unknownCommand(self, word, self.Root()));
        break;
      }
      target = next;
    }
    return target->PrintHelp();
  };
  return cmd;
}

}  // namespace

// ---- ExecContext ----

ExecContext::ExecContext(std::stop_token stop, util::IoStreams io) : stop_(std::move(stop)), io_(io) {}

// ---- Flag ----

errs::Result<void> Flag::Set(std::string_view value) {
  // Wraps any parse failure in the parser's invalid-argument message naming the flag as "-x,
  // --name" or "--name".
  auto invalid = [&](const errs::error& why) {
    return errs::fail(errs::ParserErrorf("invalid argument {} for {} flag: {}", util::Quote(value),
                                         util::Quote(flagDisplayName(*this)), why.text()));
  };
  switch (kind) {
    case FlagKind::Text:
      *text = std::string(value);
      break;
    case FlagKind::Switch: {
      auto b = parseBool(value);
      if (!b) return invalid(errs::error::plain("not a boolean (use true or false)"));
      *on = *b;
      break;
    }
    case FlagKind::Counter:
    // A counter given a value takes it outright: "--verbose=3" sets 3 instead of adding to the
    // count.
    case FlagKind::Integer: {
      auto n = parseInt(value);
      if (!n) return invalid(n.error());
      *num = *n;
      break;
    }
    case FlagKind::TextList:
      // Each occurrence appends one element; the value is not split on commas.
      list->emplace_back(value);
      break;
  }
  // Reached only after a successful parse, so a rejected value leaves both the stored value and
  // `changed` untouched.
  changed = true;
  return {};
}

// Parsers call this only for switches and counters; for other kinds it merely marks the flag as
// changed.
void Flag::SetBare() {
  if (kind == FlagKind::Switch) *on = true;
  if (kind == FlagKind::Counter) ++*num;
  changed = true;
}

std::string Flag::TypeWord() const {
  switch (kind) {
    case FlagKind::Text:
      return "string";
    case FlagKind::Switch:
      return "";
    case FlagKind::Counter:
      return "count";
    case FlagKind::Integer:
      return "int";
    case FlagKind::TextList:
      return "stringArray";
  }
  return "";
}

// ---- FlagSet ----

Flag& FlagSet::add(std::unique_ptr<Flag> f) {
  // Flags are held through unique_ptr so that references handed out, and the value pointers into a
  // flag's own storage, stay valid as the vector grows.
  flags_.push_back(std::move(f));
  return *flags_.back();
}

Flag& FlagSet::String(std::string name, std::string usage, std::string def, char shorthand,
                      std::string* bind) {
  auto f = std::make_unique<Flag>();
  f->name = std::move(name);
  f->usage = std::move(usage);
  f->shorthand = shorthand;
  f->kind = FlagKind::Text;
  // The default is written through the pointer, so a bound variable is overwritten with `def` when
  // the flag is defined.
  f->text = bind ? bind : &f->ownText;
  *f->text = def;
  f->defaultText = std::move(def);
  return add(std::move(f));
}

Flag& FlagSet::Bool(std::string name, std::string usage, char shorthand, bool* bind) {
  auto f = std::make_unique<Flag>();
  f->name = std::move(name);
  f->usage = std::move(usage);
  f->shorthand = shorthand;
  f->kind = FlagKind::Switch;
  // A switch always starts false and has no default text, so help never shows a default for it.
  f->on = bind ? bind : &f->ownOn;
  *f->on = false;
  return add(std::move(f));
}

Flag& FlagSet::Count(std::string name, std::string usage, char shorthand, int* bind) {
  auto f = std::make_unique<Flag>();
  f->name = std::move(name);
  f->usage = std::move(usage);
  f->shorthand = shorthand;
  f->kind = FlagKind::Counter;
  f->num = bind ? bind : &f->ownNum;
  *f->num = 0;
  return add(std::move(f));
}

Flag& FlagSet::Int(std::string name, std::string usage, int def, char shorthand, int* bind) {
  auto f = std::make_unique<Flag>();
  f->name = std::move(name);
  f->usage = std::move(usage);
  f->shorthand = shorthand;
  f->kind = FlagKind::Integer;
  f->num = bind ? bind : &f->ownNum;
  *f->num = def;
  // A zero default shows no "(default ...)" in help.
  if (def != 0) f->defaultText = std::to_string(def);
  return add(std::move(f));
}

Flag& FlagSet::StringList(std::string name, std::string usage, std::vector<std::string>* bind) {
  auto f = std::make_unique<Flag>();
  f->name = std::move(name);
  f->usage = std::move(usage);
  f->kind = FlagKind::TextList;
  f->list = bind ? bind : &f->ownList;
  // A bound list is emptied at definition time.
  f->list->clear();
  return add(std::move(f));
}

Flag* FlagSet::Find(std::string_view name) const {
  // Linear scan; if a name is defined twice in one set, the first definition is found.
  for (const auto& f : flags_)
    if (f->name == name) return f.get();
  return nullptr;
}

Flag* FlagSet::FindShort(char c) const {
  for (const auto& f : flags_)
    if (f->shorthand == c) return f.get();
  return nullptr;
}

namespace {
// Naming a flag that was never defined is a programming error in the tree itself: it fails
// loudly instead of reading as an empty value.
[[noreturn]] void undefinedFlag(std::string_view name) {
  // Printed directly to stderr because the process aborts next; this goes around the invocation's
  // streams.
  std::fprintf(stderr, "internal error: flag --%.*s is not defined\n", static_cast<int>(name.size()),
               name.data());
  std::abort();
}
}  // namespace

// Searches only this set, unlike the getters, which look along the command chain.
Flag& FlagSet::mustFind(std::string_view name) const {
  Flag* f = Find(name);
  if (!f) undefinedFlag(name);
  return *f;
}

void FlagSet::MarkHidden(std::string_view name) {
  mustFind(name).hidden = true;
}
void FlagSet::MarkRequired(std::string_view name) {
  mustFind(name).required = true;
}
void FlagSet::SetValues(std::string_view name, std::vector<std::string> values) {
  mustFind(name).values = std::move(values);
}
void FlagSet::SetCompleteFunc(std::string_view name, CompleteFunc fn) {
  mustFind(name).complete = std::move(fn);
}
void FlagSet::MarkFilename(std::string_view name) {
  mustFind(name).completeFiles = true;
}

Flag* FlagSet::lookup(std::string_view name) const {
  if (Flag* f = Find(name)) return f;
  // Falls back to everything the owning command sees: its local flags, then the persistent flags
  // of itself and its ancestors.
  if (Flag* f = owner_->LookupFlag(name)) return f;
  undefinedFlag(name);
}

std::string FlagSet::GetString(std::string_view name) const {
  const Flag* f = lookup(name);
  // A kind mismatch yields an empty string instead of aborting; only an unknown name aborts.
  return f->kind == FlagKind::Text ? *f->text : std::string();
}

bool FlagSet::GetBool(std::string_view name) const {
  const Flag* f = lookup(name);
  return f->kind == FlagKind::Switch && *f->on;
}

int FlagSet::GetInt(std::string_view name) const {
  const Flag* f = lookup(name);
  // Counters and integers both store through `num`; other kinds leave it null and read as 0.
  return f->num ? *f->num : 0;
}

std::vector<std::string> FlagSet::GetStringList(std::string_view name) const {
  const Flag* f = lookup(name);
  return f->kind == FlagKind::TextList ? *f->list : std::vector<std::string>{};
}

bool FlagSet::Changed(std::string_view name) const {
  return lookup(name)->changed;
}

// ---- argument rules ----

ArgRule NoArgs() {
  return {ArgRule::Kind::None, 0, {}};
}
ArgRule ArbitraryArgs() {
  return {ArgRule::Kind::Any, 0, {}};
}
ArgRule ExactArgs(int n) {
  return {ArgRule::Kind::Exact, n, {}};
}
ArgRule ExactValidArgs(int n, std::vector<std::string> valid) {
  return {ArgRule::Kind::Exact, n, std::move(valid)};
}

// ---- Command ----

Command::Command(std::string use, std::string shortHelp)
    : Use(std::move(use)), Short(std::move(shortHelp)), local_(this, false), persistent_(this, true) {}

Command::~Command() = default;

Command& Command::AddCommand(std::unique_ptr<Command> child) {
  // The parent link is what CommandPath, inherited flags and Context follow upwards.
  child->parent_ = this;
  children_.push_back(std::move(child));
  return *children_.back();
}

std::string Command::Name() const {
  // The first word of Use, or all of it when it has no space: "help [command]" gives "help".
  auto sp = Use.find(' ');
  return Use.substr(0, sp);
}

std::string Command::CommandPath() const {
  // Recurses to the root, e.g. "tamrix config set".
  return parent_ ? parent_->CommandPath() + " " + Name() : Name();
}

std::string Command::UseLine() const {
  // The parent's path plus the full Use, argument description included.
  std::string line = parent_ ? parent_->CommandPath() + " " + Use : Use;
  if (DisableFlagsInUseLine) return line;
  bool anyFlag = !LocalFlags().empty() || !InheritedFlags().empty();
  // Hidden flags are excluded from both lists, so a command whose flags are all hidden gets no "
  // [flags]".
  if (anyFlag && line.find("[flags]") == std::string::npos) line += " [flags]";
  return line;
}

Command& Command::Root() {
  // Recursive; a command never added to a parent is its own root.
  return parent_ ? parent_->Root() : *this;
}

Command* Command::FindChild(std::string_view word) const {
  for (const auto& c : children_) {
    // Aliases match like names; the first child in insertion order wins.
    if (c->Name() == word || std::ranges::find(c->Aliases, word) != c->Aliases.end()) return c.get();
  }
  return nullptr;
}

bool Command::IsAvailable() const {
  if (Hidden) return false;
  if (Runnable()) return true;
  // Recursive, so a group whose children are all hidden or empty is itself left out of lists.
  return std::ranges::any_of(children_, [](const auto& c) { return c->IsAvailable(); });
}

Flag* Command::LookupFlag(std::string_view name) const {
  if (Flag* f = local_.Find(name)) return f;
  // The command's own persistent flags are checked after its local ones, then each ancestor's from
  // nearest to farthest.
  for (const Command* c = this; c; c = c->parent_) {
    if (Flag* f = c->persistent_.Find(name)) return f;
  }
  return nullptr;
}

Flag* Command::LookupShort(char c) const {
  if (Flag* f = local_.FindShort(c)) return f;
  for (const Command* cmd = this; cmd; cmd = cmd->parent_) {
    if (Flag* f = cmd->persistent_.FindShort(c)) return f;
  }
  return nullptr;
}

namespace {
void sortByName(std::vector<const Flag*>& v) {
  std::ranges::sort(v, {}, &Flag::name);
}
}  // namespace

// The command's persistent flags count as its own here; they show under "Flags:" and not under
// "Global Flags:".
std::vector<const Flag*> Command::LocalFlags() const {
  std::vector<const Flag*> out;
  for (const FlagSet* set : {&local_, &persistent_})
    for (const auto& f : set->All())
      if (!f->hidden) out.push_back(f.get());
  sortByName(out);
  return out;
}

std::vector<const Flag*> Command::InheritedFlags() const {
  std::vector<const Flag*> out;
  std::set<std::string> seen;
  for (const FlagSet* set : {&local_, &persistent_})
    for (const auto& f : set->All()) seen.insert(f->name);
  for (const Command* c = parent_; c; c = c->parent_) {
    for (const auto& f : c->persistent_.All()) {
      // The name is recorded before the hidden test, so a hidden flag of a nearer ancestor still
      // hides a visible one farther up.
      if (seen.insert(f->name).second && !f->hidden) out.push_back(f.get());
    }
  }
  sortByName(out);
  return out;
}

ExecContext& Command::Context() {
  Command& r = Root();
  // Always the root's context: the one Execute installed, or else a default created once and
  // reused.
  if (r.ctx_) return *r.ctx_;
  if (!r.ownCtx_) r.ownCtx_ = std::make_unique<ExecContext>();
  return *r.ownCtx_;
}

util::Writer& Command::OutOrStdout() {
  return Context().Streams().Out();
}

util::Writer& Command::ErrOrStderr() {
  return Context().Streams().Err();
}

std::string PadRight(std::string_view s, std::size_t width) {
  std::string out(s);
  // Longer strings are returned whole, never truncated.
  if (out.size() < width) out.append(width - out.size(), ' ');
  return out;
}

std::string Command::UsageText() {
  std::vector<const Command*> shown;
  for (const auto& c : children_)
    if (c->IsAvailable()) shown.push_back(c.get());
  // Sorted by name regardless of the order the subcommands were added.
  std::ranges::sort(shown, {}, [](const Command* c) { return c->Name(); });

  std::string out = "Usage:";
  // Only a runnable command shows its own usage line; a pure group shows just the "[command]"
  // form.
  if (Runnable()) out += "\n  " + UseLine();
  if (!shown.empty()) out += "\n  " + CommandPath() + " [command]";
  if (!Aliases.empty()) {
    out += "\n\nAliases:\n  " + Name();
    for (const auto& a : Aliases) out += ", " + a;
  }
  if (!shown.empty()) {
    std::size_t pad = kMinNamePadding;
    for (const Command* c : shown) pad = std::max(pad, c->Name().size());
    out += "\n\nAvailable Commands:";
    for (const Command* c : shown) out += "\n  " + PadRight(c->Name(), pad) + " " + c->Short;
  }
  if (auto local = LocalFlags(); !local.empty())
    out += "\n\nFlags:\n" + std::string(util::TrimRight(flagUsages(local), "\n"));
  if (auto inherited = InheritedFlags(); !inherited.empty())
    out += "\n\nGlobal Flags:\n" + std::string(util::TrimRight(flagUsages(inherited), "\n"));
  if (!shown.empty())
    out += "\n\nUse \"" + CommandPath() + " [command] --help\" for more information about a command.";
  return out + "\n";
}

std::string Command::HelpText() {
  // Long is preferred over Short; when both are blank after trimming, the help is the usage text
  // alone.
  std::string head(util::TrimRight(Long.empty() ? Short : Long, " \t\r\n"));
  return head.empty() ? UsageText() : head + "\n\n" + UsageText();
}

errs::Result<void> Command::PrintHelp() {
  return OutOrStdout().Write(HelpText());
}

void Command::InitDefaults() {
  // The guard covers only this command's own additions; the loop below still recurses on every
  // call, so children added later get their defaults on the next Execute.
  if (!defaultsDone_) {
    defaultsDone_ = true;
    // --help is added only when no flag named "help" is visible already, and takes -h only when no
    // visible flag uses that letter.
    if (!LookupFlag("help")) local_.Bool("help", "help for " + Name(), LookupShort('h') ? 0 : 'h');
    if (!parent_ && !Version.empty() && !LookupFlag("version"))
      local_.Bool("version", "version for " + Name());
    // The help command is added after the root's flags and before the loop, so the loop gives it
    // --help too.
    if (!parent_ && HasSubCommands() && !FindChild("help")) AddCommand(newHelpCmd(Name()));
  }
  for (auto& c : children_) c->InitDefaults();
}

Located Locate(Command& root, std::span<const std::string> args) {
  Located loc{&root, {}};
  bool descending = true;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // From here on the words are kept verbatim, "--" included, because ParseFlags needs the "--"
    // to know where flags end. The test uses the command reached so far, so words before that
    // command are still walked.
    if (loc.cmd->DisableFlagParsing || a == "--") {
      loc.rest.insert(loc.rest.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
      break;
    }
    if (isFlagWord(a)) {
      loc.rest.push_back(a);
      // A flag's value moves with it so that it is not taken for a command name: in "--profile
      // config get" with a string flag --profile, "config" stays its value.
      if (consumesNextWord(*loc.cmd, a) && i + 1 < args.size()) loc.rest.push_back(args[++i]);
      continue;
    }
    // Descent stops at the first positional word, so in "config foo get" the word "get" is
    // positional even if config has a child named get.
    if (descending) {
      if (Command* child = loc.cmd->FindChild(a)) {
        loc.cmd = child;
        continue;
      }
    }
    descending = false;
    loc.rest.push_back(a);
  }
  return loc;
}

errs::Result<std::vector<std::string>> ParseFlags(Command& cmd, std::span<const std::string> args) {
  std::vector<std::string> positional;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // The words after "--" are positional; the "--" itself is dropped.
    if (a == "--") {
      positional.insert(positional.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    }
    if (!isFlagWord(a)) {
      positional.push_back(a);
      continue;
    }
    bool hasNext = i + 1 < args.size();
    if (a.starts_with("--")) {
      std::string_view body = std::string_view(a).substr(2);
      auto eq = body.find('=');
      std::string_view name = body.substr(0, eq);
      // An empty name ("--=x") or one starting with '-' ("---x") is reported as unknown.
      Flag* f = name.empty() || name[0] == '-' ? nullptr : cmd.LookupFlag(name);
      if (!f) return errs::fail(errs::ParserErrorf("unknown flag: --{}", name));
      // The "=" form works for every kind, e.g. "--debug=false" or "--verbose=3".
      if (eq != std::string_view::npos) {
        TRY(f->Set(body.substr(eq + 1)));
      } else if (!f->TakesValue()) {
        f->SetBare();
      } else if (hasNext) {
        // The next word is taken even if it starts with '-', so "--output -x" sets output to "-x".
        TRY(f->Set(args[++i]));
      } else {
        return errs::fail(errs::ParserErrorf("flag needs an argument: --{}", name));
      }
      continue;
    }
    // A cluster: "-vvv" bumps a counter three times, while "-ofile", "-o=file" and "-o file" all
    // give o the value "file".
    std::string_view shorts = std::string_view(a).substr(1);
    for (std::size_t j = 0; j < shorts.size(); ++j) {
      Flag* f = cmd.LookupShort(shorts[j]);
      if (!f) return errs::fail(errs::ParserErrorf("unknown shorthand flag: '{}' in -{}", shorts[j], shorts));
      bool more = j + 1 < shorts.size();
      if (more && shorts[j + 1] == '=') {
        TRY(f->Set(shorts.substr(j + 2)));
        break;
      }
      if (!f->TakesValue()) {
        f->SetBare();
        continue;
      }
      if (more) {
        TRY(f->Set(shorts.substr(j + 1)));
      } else if (hasNext) {
        TRY(f->Set(args[++i]));
      } else {
        return errs::fail(errs::ParserErrorf("flag needs an argument: '{}' in -{}", shorts[j], shorts));
      }
      // A value-taking letter uses up the rest of the cluster, or the next word, so the cluster
      // ends here.
      break;
    }
  }
  return positional;
}

errs::Result<void> Command::Execute(ExecContext& ctx, std::span<const std::string> args) {
  InitDefaults();
  // Installed on the root for the length of the run; Reset clears it on every return path, after
  // which Context falls back to the default one.
  ctx_ = &ctx;
  struct Reset {
    Command* c;
    ~Reset() { c->ctx_ = nullptr; }
  } reset{this};

  Located loc = Locate(*this, args);
  Command& cmd = *loc.cmd;
  // Kept as is when the command disables flag parsing: every word goes to the handler.
  std::vector<std::string> positional = loc.rest;
  if (!cmd.DisableFlagParsing) {
    TRY_ASSIGN(positional, ParseFlags(cmd, loc.rest));
    // Help takes precedence over argument rules, the hook and required flags. InitDefaults
    // guarantees a visible "help" flag, so the lookup cannot abort.
    if (cmd.Flags().GetBool("help")) return cmd.PrintHelp();
    // Only the root itself answers --version; the flag is local to the root, so after a subcommand
    // ParseFlags reports it as an unknown flag.
    if (&cmd == this && !Version.empty() && local_.GetBool("version")) {
      return OutOrStdout().Write(VersionText ? VersionText(*this) : Name() + " version " + Version + "\n");
    }
  }
  if (!cmd.Runnable()) {
    // A group by itself shows its help; a group followed by a word that names none of its
    // subcommands is a mistyped command, not a request for help.
    if (!positional.empty()) return errs::fail(unknownCommand(cmd, positional[0]));
    return cmd.PrintHelp();
  }
  TRY(validateArgs(cmd, positional));
  // Only the nearest hook runs; hooks of farther ancestors are skipped.
  for (Command* c = &cmd; c; c = c->parent_) {
    if (c->PersistentPreRun) {
      TRY(c->PersistentPreRun(cmd));
      break;
    }
  }
  // After the hook, so that a hook may supply what givenElsewhere consults.
  TRY(checkRequired(cmd));
  return cmd.Run(cmd, positional);
}

}  // namespace tamrix::cli
