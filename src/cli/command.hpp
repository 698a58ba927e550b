// The command-line parser: a declarative tree of commands with local and inherited flags,
// argument rules, a hook that runs before the handler, help output and the execution context
// that every handler reaches through its command.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "errs/errs.hpp"
#include "util/io.hpp"

namespace tamrix::cli {

class Command;

// Completion candidates worked out when the shell asks: `words` are the words of the command line
// before the one being completed (flags, their values and arguments, without the program name).
using CompleteFunc = std::function<std::vector<std::string>(std::span<const std::string> words)>;

// What one invocation runs with: its cancellation token and its streams.
class ExecContext {
 public:
  ExecContext() = default;  // never cancelled; the process's standard streams
  ExecContext(std::stop_token stop, util::IoStreams io);

  const std::stop_token& StopToken() const { return stop_; }
  const util::IoStreams& Streams() const { return io_; }

 private:
  std::stop_token stop_;
  util::IoStreams io_;
};

enum class FlagKind {
  Text,      // --name value
  Switch,    // --name, --name=false
  Counter,   // -v, -vvv, --name (adds one), --name=3
  Integer,   // --name 5
  TextList,  // repeatable; each occurrence appends its value unchanged
};

// One flag and its value. Values live either in the flag itself or in a bound variable.
struct Flag {
  std::string name;
  char shorthand = 0;
  std::string usage;
  FlagKind kind = FlagKind::Text;
  bool hidden = false;
  bool required = false;
  // For a required flag: whether the value comes from elsewhere when the command line gives none
  // (a configuration setting), asked after the hook; then the flag is not missing.
  std::function<bool()> givenElsewhere;
  bool changed = false;     // set when the flag appeared on the command line
  std::string defaultText;  // the default as help shows it
  // Completion: fixed candidate values, or file paths.
  std::vector<std::string> values;
  CompleteFunc complete;  // candidates known only at run time (after `values`)
  bool completeFiles = false;

  // Pointers to the value; exactly one is set, matching `kind`.
  std::string* text = nullptr;
  bool* on = nullptr;
  int* num = nullptr;
  std::vector<std::string>* list = nullptr;
  // Storage used when no outside variable is bound.
  std::string ownText;
  bool ownOn = false;
  int ownNum = 0;
  std::vector<std::string> ownList;

  // Whether the flag is complete without a value (switches and counters).
  bool TakesValue() const { return kind != FlagKind::Switch && kind != FlagKind::Counter; }
  // Applies one value from the command line; fails with the parser's invalid-argument text.
  errs::Result<void> Set(std::string_view value);
  // Applies the flag given without a value (switch on, counter plus one).
  void SetBare();
  // The type word help shows after the flag name ("string", "int", "count"; empty for switches).
  std::string TypeWord() const;
};

// The flags a command defines, either local to it or inherited by its descendants (persistent).
// Getters look a name up along the command's chain: its own flags, then its ancestors'
// persistent ones; a name the command does not see is a programming error and aborts.
class FlagSet {
 public:
  FlagSet(Command* owner, bool persistent) : owner_(owner), persistent_(persistent) {}
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Definitions. `bind` (optional) receives the value; otherwise the flag keeps it.
  Flag& String(std::string name, std::string usage, std::string def = {}, char shorthand = 0,
               std::string* bind = nullptr);
  Flag& Bool(std::string name, std::string usage, char shorthand = 0, bool* bind = nullptr);
  Flag& Count(std::string name, std::string usage, char shorthand = 0, int* bind = nullptr);
  Flag& Int(std::string name, std::string usage, int def = 0, char shorthand = 0, int* bind = nullptr);
  Flag& StringList(std::string name, std::string usage, std::vector<std::string>* bind = nullptr);

  void MarkHidden(std::string_view name);
  void MarkRequired(std::string_view name);
  // Completion candidates for the flag's value.
  void SetValues(std::string_view name, std::vector<std::string> values);
  void SetCompleteFunc(std::string_view name, CompleteFunc fn);
  void MarkFilename(std::string_view name);

  std::string GetString(std::string_view name) const;
  bool GetBool(std::string_view name) const;
  int GetInt(std::string_view name) const;  // counters and integers
  std::vector<std::string> GetStringList(std::string_view name) const;
  // Whether the flag appeared on the command line.
  bool Changed(std::string_view name) const;

  // The flag defined in this set, or nullptr.
  Flag* Find(std::string_view name) const;
  Flag* FindShort(char c) const;
  const std::vector<std::unique_ptr<Flag>>& All() const { return flags_; }
  bool persistent() const { return persistent_; }

 private:
  Flag& add(std::unique_ptr<Flag> f);
  Flag& mustFind(std::string_view name) const;
  Flag* lookup(std::string_view name) const;  // along the command chain

  Command* owner_;
  bool persistent_;
  std::vector<std::unique_ptr<Flag>> flags_;
};

// How many positional arguments a command accepts. A command that declares no rule takes none, so
// a stray word after a leaf command is reported instead of ignored.
struct ArgRule {
  enum class Kind { Any, None, Exact };
  Kind kind = Kind::None;
  int count = 0;
  std::vector<std::string> oneOf;  // for Exact: each argument must be one of these (when non-empty)
};
// No positional arguments; one is the unknown-command usage error.
ArgRule NoArgs();
// Any number of positional arguments, all handed to the handler (which checks them itself).
ArgRule ArbitraryArgs();
ArgRule ExactArgs(int n);
// Exactly n arguments, each one of `valid` (also the completion candidates).
ArgRule ExactValidArgs(int n, std::vector<std::string> valid);

using Handler = std::function<errs::Result<void>(Command&, const std::vector<std::string>&)>;
using Hook = std::function<errs::Result<void>(Command&)>;

// One node of the command tree. Groups have children and no handler: run by themselves they
// print their help. Commands are built on the heap and never move (flags point back at them).
class Command {
 public:
  explicit Command(std::string use, std::string shortHelp = {});
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;
  ~Command();

  std::string Use;    // first word is the name; the rest describes the arguments
  std::string Short;  // one line for command lists
  std::string Long;   // help text; Short is shown when empty
  std::vector<std::string> Aliases;
  bool Hidden = false;
  bool DisableFlagsInUseLine = false;                // no " [flags]" in the usage line
  bool DisableFlagParsing = false;                   // every word after the command is a positional argument
  std::string Version;                               // root only: adds --version
  std::function<std::string(Command&)> VersionText;  // what --version prints
  ArgRule Args;
  // The positional arguments name files: completion leaves them to the shell's file names.
  bool ArgsAreFiles = false;
  // Facts about the command for the hooks to read (what it needs of the configuration, say).
  std::map<std::string, std::string, std::less<>> Annotations;
  // Completion candidates for the next positional argument, worked out when the shell asks;
  // `words` as for CompleteFunc, `args` the positional arguments before it.
  std::function<std::vector<std::string>(std::span<const std::string> words,
                                         std::span<const std::string> args)>
      CompleteArgs;
  Hook PersistentPreRun;  // runs before the handler of this command and its descendants
  Handler Run;

  Command& AddCommand(std::unique_ptr<Command> child);

  // Keeps `state` alive as long as the command: the storage its flags are bound to, which must
  // outlive any handler that is installed or replaced later.
  void KeepAlive(std::shared_ptr<void> state) { kept_.push_back(std::move(state)); }

  FlagSet& Flags() { return local_; }
  FlagSet& PersistentFlags() { return persistent_; }
  const FlagSet& Flags() const { return local_; }
  const FlagSet& PersistentFlags() const { return persistent_; }

  std::string Name() const;
  std::string CommandPath() const;
  std::string UseLine() const;
  Command* Parent() const { return parent_; }
  Command& Root();
  const std::vector<std::unique_ptr<Command>>& Commands() const { return children_; }
  // The child named `word` (by name or alias), or nullptr.
  Command* FindChild(std::string_view word) const;
  bool Runnable() const { return static_cast<bool>(Run); }
  bool HasSubCommands() const { return !children_.empty(); }
  // Shown in command lists: not hidden, and runnable or with shown subcommands.
  bool IsAvailable() const;

  // The flag named `name` as this command sees it: own flags, then inherited ones.
  Flag* LookupFlag(std::string_view name) const;
  Flag* LookupShort(char c) const;
  // Flags shown under "Flags:" (own) and "Global Flags:" (inherited, not shadowed), by name.
  std::vector<const Flag*> LocalFlags() const;
  std::vector<const Flag*> InheritedFlags() const;

  // The invocation's context (a default one when the tree is not executing).
  ExecContext& Context();
  util::Writer& OutOrStdout();
  util::Writer& ErrOrStderr();

  // The full help text and the usage part of it.
  std::string HelpText();
  std::string UsageText();
  // Writes the help text to the output stream.
  errs::Result<void> PrintHelp();

  // Adds the parser's own parts (--help everywhere, --version on the root, the help command).
  // Idempotent; Execute calls it.
  void InitDefaults();

  // Runs the command line `args` (without the program name) on this root command.
  errs::Result<void> Execute(ExecContext& ctx, std::span<const std::string> args);

 private:
  Command* parent_ = nullptr;
  std::vector<std::unique_ptr<Command>> children_;
  FlagSet local_;
  FlagSet persistent_;
  std::vector<std::shared_ptr<void>> kept_;
  ExecContext* ctx_ = nullptr;
  std::unique_ptr<ExecContext> ownCtx_;
  bool defaultsDone_ = false;
};

// The result of locating the command of a command line.
struct Located {
  Command* cmd = nullptr;
  std::vector<std::string> rest;  // the words that were not command names
};
// Walks the words from `root` to the command they name. Flags may stand before and after
// command words; the first word that names no child, or any word after a leaf, ends the walk.
Located Locate(Command& root, std::span<const std::string> args);

// Parses `args` against the flags `cmd` sees and returns the positional arguments.
errs::Result<std::vector<std::string>> ParseFlags(Command& cmd, std::span<const std::string> args);

// Help-layout helper: `s` left-justified in a field of `width` characters.
std::string PadRight(std::string_view s, std::size_t width);

}  // namespace tamrix::cli
