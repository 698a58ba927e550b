/*
 * Shell completion served by the program itself: Complete finds the command the words reach, scans
 * the words left over for flags and positionals, and then offers flag values, flag names, a help
 * path, subcommands or argument values. FormatCompletions turns the result into the protocol text.
 * The hidden __complete command joins the two, taking its last word as the one being completed.
 * CompletionScript fills an embedded script template with the program's name.
 */
#include "cli/completion.hpp"

#include <algorithm>
#include <cctype>
#include <iterator>

#include "util/strings.hpp"

namespace tamrix::cli {

namespace {

// A lone "-" is not a flag word, so it counts as a positional; "--" is handled by the caller
// before this test.
bool isFlagWord(std::string_view a) {
  return a.size() > 1 && a[0] == '-';
}

// The flag that the word `a` names when it waits for the next word as its value.
const Flag* flagAwaitingValue(const Command& cmd, std::string_view a) {
  // "--name" awaits a value only without an inline "=value" and only when its flag takes one.
  if (a.starts_with("--")) {
    std::string_view name = a.substr(2);
    if (name.find('=') != std::string_view::npos) return nullptr;
    const Flag* f = cmd.LookupFlag(name);
    return f && f->TakesValue() ? f : nullptr;
  }
  std::string_view shorts = a.substr(1);
  // In a short cluster every letter must be a known flag, and a value-taking flag awaits the next
  // word only as the last letter. With o taking a value, "-vo" returns o, while "-ov" returns
  // nothing because "v" is o's inline value.
  for (std::size_t j = 0; j < shorts.size(); ++j) {
    const Flag* f = cmd.LookupShort(shorts[j]);
    if (!f) return nullptr;
    if (f->TakesValue()) return j + 1 == shorts.size() ? f : nullptr;
  }
  return nullptr;
}

std::string firstLine(std::string_view s) {
  std::string line(s.substr(0, s.find('\n')));
  // A tab separates value from description in the protocol, so a tab inside the description would
  // split it wrongly.
  std::ranges::replace(line, '\t', ' ');
  return line;
}

Completions flagValues(const Flag& f, std::span<const std::string> words, std::string_view prefix,
                       std::string_view partial) {
  Completions out;
  // A file flag lists no values; the default directive lets the shell complete file names.
  if (f.completeFiles) {
    out.directive = DirectiveDefault;
    return out;
  }
  std::vector<std::string> values = f.values;
  // The fixed values come first, then those the flag's function computes from all the words.
  if (f.complete) std::ranges::move(f.complete(words), std::back_inserter(values));
  for (const auto& v : values)
    if (v.starts_with(partial)) out.items.push_back({std::string(prefix) + v, ""});
  return out;
}

Completions flagNames(const Command& cmd, std::string_view partial) {
  std::vector<const Flag*> flags = cmd.LocalFlags();
  auto inherited = cmd.InheritedFlags();
  flags.insert(flags.end(), inherited.begin(), inherited.end());
  // Local and inherited flags are merged and sorted by name. Long and short forms each match the
  // partial word on their own, and both share the description.
  std::ranges::sort(flags, {}, &Flag::name);
  Completions out;
  for (const Flag* f : flags) {
    std::string desc = firstLine(f->usage);
    if (std::string l = "--" + f->name; l.starts_with(partial)) out.items.push_back({l, desc});
    if (f->shorthand) {
      if (std::string s = std::string("-") + f->shorthand; s.starts_with(partial))
        out.items.push_back({s, desc});
    }
  }
  return out;
}

void addChildren(const Command& cmd, std::string_view partial, Completions& out) {
  std::vector<const Command*> shown;
  for (const auto& c : cmd.Commands())
    if (c->IsAvailable() && c->Name().starts_with(partial)) shown.push_back(c.get());
  std::ranges::sort(shown, {}, [](const Command* c) { return c->Name(); });
  for (const Command* c : shown) out.items.push_back({c->Name(), firstLine(c->Short)});
}

std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement that contains `from` is not
  // replaced again.
  for (std::size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
    s.replace(pos, from.size(), to);
  return s;
}

// The scripts, one file each under src/cli/completion/ (embedded at build time, see
// cmake/EmbedText.cmake). They use NAME for the program name and FUNC for a name usable in
// identifiers.
constexpr char kBashText[] = {
#include "cli/completion/tamrix.bash.inc"
};
constexpr char kZshText[] = {
#include "cli/completion/tamrix.zsh.inc"
};
constexpr char kFishText[] = {
#include "cli/completion/tamrix.fish.inc"
};
constexpr char kPowerShellText[] = {
#include "cli/completion/tamrix.ps1.inc"
};
constexpr std::string_view kBash(kBashText, sizeof kBashText - 1);
constexpr std::string_view kZsh(kZshText, sizeof kZshText - 1);
constexpr std::string_view kFish(kFishText, sizeof kFishText - 1);
constexpr std::string_view kPowerShell(kPowerShellText, sizeof kPowerShellText - 1);

}  // namespace

Completions Complete(Command& root, std::span<const std::string> words, std::string_view toComplete) {
  root.InitDefaults();
  Located loc = Locate(root, words);
  const Command& cmd = *loc.cmd;

  const Flag* pending = nullptr;
  bool afterDashes = false;
  std::vector<std::string> positional;
  // A value-taking flag swallows the next word. When it is the last word, the word being completed
  // is its value. For "user get --env" the flag env is pending.
  for (std::size_t i = 0; i < loc.rest.size(); ++i) {
    const std::string& a = loc.rest[i];
    if (!afterDashes && a == "--") {
      afterDashes = true;
    } else if (afterDashes || !isFlagWord(a)) {
      positional.push_back(a);
    } else if (const Flag* f = flagAwaitingValue(cmd, a)) {
      if (i + 1 < loc.rest.size()) {
        ++i;
      } else {
        pending = f;
      }
    }
  }

  if (pending) return flagValues(*pending, words, "", toComplete);
  // After "--" a word starting with "-" is completed as a positional.
  if (!afterDashes && toComplete.starts_with("-")) {
    auto eq = toComplete.find('=');
    if (eq == std::string_view::npos) return flagNames(cmd, toComplete);
    // For "--env=d", eq is 5, the name is "env", the prefix is "--env=" and the partial is "d". A
    // short flag with "=" gets nothing.
    const Flag* f = toComplete.starts_with("--") ? cmd.LookupFlag(toComplete.substr(2, eq - 2)) : nullptr;
    if (!f || !f->TakesValue()) return {};
    return flagValues(*f, words, toComplete.substr(0, eq + 1), toComplete.substr(eq + 1));
  }

  Completions out;
  if (cmd.Name() == "help" && cmd.Parent() == &root) {
    // "help" takes a command path: complete the next word of it.
    const Command* target = &root;
    // Each positional must name a child of the previous command; an unknown word ends with no
    // candidates.
    for (const auto& w : positional) {
      target = target->FindChild(w);
      if (!target) return out;
    }
    addChildren(*target, toComplete, out);
    return out;
  }
  // Subcommands are offered only before the first positional.
  if (positional.empty()) addChildren(cmd, toComplete, out);
  const ArgRule& rule = cmd.Args;
  // Argument values are offered only for an exact count that is not yet reached. For a count of 1
  // with one positional already given, nothing is offered.
  if (rule.kind == ArgRule::Kind::Exact && static_cast<int>(positional.size()) < rule.count) {
    if (cmd.ArgsAreFiles) out.directive = DirectiveDefault;
    for (const auto& v : rule.oneOf)
      if (v.starts_with(toComplete)) out.items.push_back({v, ""});
    if (cmd.CompleteArgs) {
      for (const auto& v : cmd.CompleteArgs(words, positional))
        if (v.starts_with(toComplete)) out.items.push_back({v, ""});
    }
  }
  return out;
}

std::string FormatCompletions(const Completions& c) {
  std::string out;
  for (const auto& item : c.items) {
    // One candidate per line, its description after a tab: a value from the user's files that
    // holds a line break or a tab would offer something else, and a control character (C0, DEL,
    // C1) or invalid UTF-8 would reach the terminal in the list. Such a value is left out; no one
    // types it at a prompt anyway.
    if (util::EscapeControls(item.value) != item.value) continue;
    out += item.value;
    if (!item.description.empty()) out += "\t" + item.description;
    out += "\n";
  }
  // The directive line is written even when there are no candidates.
  return out + ":" + std::to_string(c.directive) + "\n";
}

std::unique_ptr<Command> newCompleteCmd() {
  auto cmd = std::make_unique<Command>("__complete",
                                       "Request completion candidates (used by the completion scripts)");
  cmd->Hidden = true;
  cmd->DisableFlagParsing = true;
  cmd->Args = ArbitraryArgs();  // the words of the command line being completed
  cmd->Run = [](Command& self, const std::vector<std::string>& args) -> errs::Result<void> {
    std::span<const std::string> words(args);
    std::string_view toComplete;
    // With no words the word being completed is empty, which matches every candidate.
    if (!words.empty()) {
      toComplete = words.back();
      words = words.first(words.size() - 1);
    }
    return self.OutOrStdout().Write(FormatCompletions(Complete(self.Root(), words, toComplete)));
  };
  return cmd;
}

const std::vector<std::string>& CompletionShells() {
  static const std::vector<std::string> shells{"bash", "zsh", "fish", "powershell"};
  return shells;
}

std::optional<std::string> CompletionScript(const Command& root, std::string_view shell) {
  std::string_view tmpl;
  if (shell == "bash")
    tmpl = kBash;
  else if (shell == "zsh")
    tmpl = kZsh;
  else if (shell == "fish")
    tmpl = kFish;
  else if (shell == "powershell")
    tmpl = kPowerShell;
  else
    return std::nullopt;

  std::string name = root.Name();
  std::string func = name;
  // Any non-alphanumeric byte becomes "_", so "tamrix-dev" gives "tamrix_dev".
  std::ranges::replace_if(
      func, [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
  // FUNC first: the function names contain NAME's letters but never the word FUNC.
  return replaceAll(replaceAll(std::string(tmpl), "FUNC", func), "NAME", name);
}

}  // namespace tamrix::cli
