// The command-line parser on a small tree of its own: flag kinds and inheritance, argument
// rules, the order of hook, required flags and handler, errors, and the help layout.
#include "cli/command.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tamrix::cli {
namespace {

using Words = std::vector<std::string>;

// A small command tree with its own root named "app". Every handler and the root's pre-run hook
// append to events, so tests can check what ran and in which order. Setting hookFails turns the
// hook into a configuration error.
struct Fixture {
  std::vector<std::string> events;  // "hook:<cmd>", "run:<cmd> <args...>"
  std::unique_ptr<Command> root;
  util::StringWriter out, err;
  // Input is descriptor 0 and both output streams are the fixture's writers. The stop token is
  // never signaled.
  ExecContext ctx{std::stop_token{}, util::IoStreams(0, out, err)};
  bool hookFails = false;

  Fixture() {
    // Shared by every leaf. It records the command's name followed by the positional words it
    // received, space-separated.
    auto record = [this](Command& c, const std::vector<std::string>& args) -> errs::Result<void> {
      std::string e = "run:" + c.Name();
      for (const auto& a : args) e += " " + a;
      events.push_back(e);
      return {};
    };
    root = std::make_unique<Command>("app", "A test program");
    root->Version = "v1.2.3";
    root->Args = NoArgs();
    root->Run = record;
    // A persistent pre-run set on the root runs for whichever command is finally chosen, so its
    // event names the leaf, e.g. "hook:leaf".
    root->PersistentPreRun = [this](Command& c) -> errs::Result<void> {
      events.push_back("hook:" + c.Name());
      if (hookFails) return errs::fail(errs::ConfigErrorf("broken config"));
      return {};
    };
    FlagSet& p = root->PersistentFlags();
    p.String("name", "Your name");
    p.Bool("yes", "Assume yes", 'y');
    p.Count("verbose", "More output", 'v');
    // The default of -1 shows up in help as "(default -1)" and is what cases without --retries
    // expect to read back.
    p.Int("retries", "Retry count", -1);
    p.StringList("tag", "A tag (repeatable)");
    p.String("secret", "Not shown");
    // Still parsed, but left out of every help listing.
    p.MarkHidden("secret");

    auto& grp = root->AddCommand(std::make_unique<Command>("grp", "A group"));
    grp.Long = "Group of things.\n";
    grp.Aliases = {"g"};
    auto& leaf = grp.AddCommand(std::make_unique<Command>("leaf <a> <b>", "Takes two"));
    leaf.Args = ExactArgs(2);
    leaf.Run = record;
    leaf.Flags().String("need-b", "Needed too");
    // Declared and marked required in the order need-b, then need-a. The error text and help both
    // list them sorted: "need-a", "need-b".
    leaf.Flags().String("need-a", "Needed");
    leaf.Flags().String("opt", "Optional", "", 'o');
    leaf.Flags().MarkRequired("need-b");
    leaf.Flags().MarkRequired("need-a");
    auto& any = grp.AddCommand(std::make_unique<Command>("any", "Takes anything"));
    any.Args = ArbitraryArgs();
    any.Run = record;
    auto& hidden = grp.AddCommand(std::make_unique<Command>("secret-cmd", "Not listed"));
    hidden.Hidden = true;
    hidden.Run = record;
    auto& pick = root->AddCommand(std::make_unique<Command>("pick [x|y]", "Pick one"));
    pick.Args = ExactValidArgs(1, {"x", "y"});
    pick.Run = record;
    auto& raw = root->AddCommand(std::make_unique<Command>("raw", "Everything verbatim"));
    // With flag parsing off, every word after "raw" reaches the handler unchanged.
    raw.DisableFlagParsing = true;
    raw.Args = ArbitraryArgs();
    raw.Run = record;
  }

  errs::Result<void> run(const Words& args) { return root->Execute(ctx, args); }
  // Follows FindChild word by word with no null check, so the path must exist.
  Command& find(const Words& path) {
    Command* c = root.get();
    for (const auto& w : path) c = c->FindChild(w);
    return *c;
  }
};

// Persistent flags are shared, so every case reads them through any's FlagSet, even the leaf cases
// where they stay at their defaults. The cases show that a value may name a command or start with
// '-'. Counts add across levels, and --verbose=5 sets the count outright. A list flag does not
// split on commas. After "--", or once a leaf is reached, words are positional. A leaf's own flags
// are accepted before its name.
TEST(CommandParse, FlagKindsPositionsAndInheritance) {
  struct Case {
    Words args;
    std::string run;  // expected handler event
    std::string name;
    bool yes;
    int verbose;
    int retries;
    Words tags;
  };
  const std::vector<Case> cases = {
      {{"grp", "any"}, "run:any", "", false, 0, -1, {}},
      {{"--name", "ann", "grp", "any"}, "run:any", "ann", false, 0, -1, {}},
      {{"--name", "grp", "grp", "any"}, "run:any", "grp", false, 0, -1, {}},  // a value naming a command
      {{"grp", "--name=bob", "any"}, "run:any", "bob", false, 0, -1, {}},
      {{"grp", "any", "--name", "-x"}, "run:any", "-x", false, 0, -1, {}},  // a value may start with '-'
      {{"grp", "any", "--name="}, "run:any", "", false, 0, -1, {}},
      {{"-y", "grp", "any"}, "run:any", "", true, 0, -1, {}},
      {{"grp", "any", "--yes=false"}, "run:any", "", false, 0, -1, {}},
      {{"grp", "any", "-vvv"}, "run:any", "", false, 3, -1, {}},
      {{"-v", "grp", "-v", "any", "-v"}, "run:any", "", false, 3, -1, {}},
      {{"grp", "any", "-yv"}, "run:any", "", true, 1, -1, {}},
      {{"grp", "any", "--verbose", "--verbose=5"}, "run:any", "", false, 5, -1, {}},
      {{"grp", "any", "--retries", "0"}, "run:any", "", false, 0, 0, {}},
      {{"grp", "any", "--retries=-7"}, "run:any", "", false, 0, -7, {}},
      {{"grp", "any", "--tag", "a,b", "--tag=c"}, "run:any", "", false, 0, -1, {"a,b", "c"}},
      {{"grp", "any", "one", "--", "--name", "x"}, "run:any one --name x", "", false, 0, -1, {}},
      {{"grp", "any", "-", "grp"}, "run:any - grp", "", false, 0, -1, {}},  // after a leaf: positional
      {{"g", "leaf", "p", "q", "--need-a", "1", "--need-b="}, "run:leaf p q", "", false, 0, -1, {}},
      {{"grp", "leaf", "-o", "v", "leaf", "grp", "--need-a=", "--need-b", "x"},
       "run:leaf leaf grp",
       "",
       false,
       0,
       -1,
       {}},
      {{"--need-a", "1", "grp", "--need-b", "2", "leaf", "a", "b"}, "run:leaf a b", "", false, 0, -1, {}},
  };
  for (const auto& c : cases) {
    Fixture f;
    auto r = f.run(c.args);
    std::string label = ::testing::PrintToString(c.args);
    ASSERT_TRUE(r) << label << ": " << r.error().text();
    ASSERT_FALSE(f.events.empty()) << label;
    EXPECT_EQ(f.events.back(), c.run) << label;
    Command& leaf = f.find({"grp", "any"});
    EXPECT_EQ(leaf.Flags().GetString("name"), c.name) << label;
    EXPECT_EQ(leaf.Flags().GetBool("yes"), c.yes) << label;
    EXPECT_EQ(leaf.Flags().GetInt("verbose"), c.verbose) << label;
    EXPECT_EQ(leaf.Flags().GetInt("retries"), c.retries) << label;
    EXPECT_EQ(leaf.Flags().GetStringList("tag"), c.tags) << label;
  }
}

// Changed reports whether a flag was given, even when its value equals the default (-1) or is
// empty.
TEST(CommandParse, ChangedTellsGivenFromDefault) {
  Fixture f;
  ASSERT_TRUE(f.run({"grp", "any", "--name=", "--retries", "-1"}));
  Command& any = f.find({"grp", "any"});
  EXPECT_TRUE(any.Flags().Changed("name"));
  EXPECT_TRUE(any.Flags().Changed("retries"));
  EXPECT_FALSE(any.Flags().Changed("yes"));
  // A name the command does not define is a bug in the tree, not an empty value.
  EXPECT_DEATH((void)any.Flags().Changed("no-such-flag"), "flag --no-such-flag is not defined");
  EXPECT_DEATH((void)any.Flags().GetString("no-such-flag"), "flag --no-such-flag is not defined");
}

// Each case expects exact error text and exit 2, and nothing on standard output. Flags are parsed
// even ahead of an unknown command. A leaf's flag is unknown on its sibling. 99999999999 overflows
// int. secret-cmd has no argument rule, so it accepts no words.
TEST(CommandParse, UsageErrorsHaveExactTextsAndExitTwo) {
  const std::vector<std::pair<Words, std::string>> cases = {
      {{"foo"}, R"(unknown command "foo" for "app")"},
      {{"--name", "x", "foo", "bar"}, R"(unknown command "foo" for "app")"},
      {{"leaf"}, R"(unknown command "leaf" for "app")"},  // only under grp
      {{"--bogus"}, "unknown flag: --bogus"},
      {{"grp", "any", "--bogus=1"}, "unknown flag: --bogus"},
      {{"grp", "any", "--need-a", "1"}, "unknown flag: --need-a"},  // leaf's flag, not any's
      {{"-H", "x"}, "unknown shorthand flag: 'H' in -H"},
      {{"grp", "any", "-vH"}, "unknown shorthand flag: 'H' in -vH"},
      {{"--name"}, "flag needs an argument: --name"},
      {{"grp", "leaf", "a", "b", "-o"}, "flag needs an argument: 'o' in -o"},
      {{"--retries", "x"}, R"(invalid argument "x" for "--retries" flag: not an integer)"},
      {{"--retries=1.5"}, R"(invalid argument "1.5" for "--retries" flag: not an integer)"},
      {{"--retries=99999999999"},
       R"(invalid argument "99999999999" for "--retries" flag: value out of range)"},
      {{"--yes=maybe"},
       R"(invalid argument "maybe" for "-y, --yes" flag: not a boolean (use true or false))"},
      {{"grp", "leaf", "a"}, "accepts 2 arg(s), received 1"},
      {{"grp", "leaf", "a", "b", "c"}, "accepts 2 arg(s), received 3"},
      {{"grp", "secret-cmd", "extra"}, R"(unexpected argument "extra")"},  // no rule: no words
      {{"pick"}, "accepts 1 arg(s), received 0"},
      {{"pick", "z"}, R"(invalid argument "z" for "app pick")"},
      {{"grp", "leaf", "a", "b"}, R"(required flag(s) "need-a", "need-b" not set)"},
      {{"grp", "leaf", "a", "b", "--need-b", "x"}, R"(required flag(s) "need-a" not set)"},
  };
  for (const auto& [args, text] : cases) {
    Fixture f;
    auto r = f.run(args);
    std::string label = ::testing::PrintToString(args);
    ASSERT_FALSE(r) << label;
    EXPECT_EQ(r.error().text(), text) << label;
    EXPECT_EQ(errs::ExitCodeFor(r.error()), 2) << label;
    EXPECT_EQ(f.out.str(), "") << label << ": the parser prints nothing itself";
  }
}

// The order is argument check, then hook, then required flags, then handler. The broken-hook case
// shows a configuration error (exit 7) wins over missing flags, because the hook runs first.
TEST(CommandRun, HookRunsAfterArgumentsAndBeforeRequiredFlags) {
  // Bad arguments stop before the hook.
  Fixture bad;
  ASSERT_FALSE(bad.run({"grp", "leaf", "only-one"}));
  EXPECT_TRUE(bad.events.empty());

  // Missing required flags are reported after the hook ran ...
  Fixture missing;
  ASSERT_FALSE(missing.run({"grp", "leaf", "a", "b"}));
  EXPECT_EQ(missing.events, Words{"hook:leaf"});

  // ... so a failing hook wins over them.
  Fixture broken;
  broken.hookFails = true;
  auto r = broken.run({"grp", "leaf", "a", "b"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "broken config");
  EXPECT_EQ(errs::ExitCodeFor(r.error()), 7);

  Fixture ok;
  ASSERT_TRUE(ok.run({"grp", "leaf", "a", "b", "--need-a=1", "--need-b=2"}));
  EXPECT_EQ(ok.events, (Words{"hook:leaf", "run:leaf a b"}));
}

// Help, a bare group and --version finish without the hook even when it would fail, and even when
// too many arguments are given. --version exists only on the root.
TEST(CommandRun, HelpGroupsAndVersionSkipTheHook) {
  const std::vector<Words> cases = {
      {"--help"},
      {"grp"},
      {"g", "-h"},
      {"grp", "leaf", "--help"},
      {"grp", "leaf", "-h", "too", "many", "args"},
      {"--version"},
  };
  for (const auto& args : cases) {
    Fixture f;
    f.hookFails = true;
    auto r = f.run(args);
    ASSERT_TRUE(r) << ::testing::PrintToString(args) << ": " << r.error().text();
    EXPECT_TRUE(f.events.empty()) << ::testing::PrintToString(args);
    EXPECT_FALSE(f.out.str().empty());
  }
  Fixture v;
  ASSERT_TRUE(v.run({"--version"}));
  EXPECT_EQ(v.out.str(), "app version v1.2.3\n");
  Fixture sub;
  auto r = sub.run({"grp", "any", "--version"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "unknown flag: --version");
}

// A mistyped subcommand of a group gets a hint. A transposition ("laef") or a prefix ("le")
// suggests leaf; otherwise the hint only points to help.
TEST(CommandRun, UnknownSubcommandOfAGroupIsAUsageErrorWithSuggestions) {
  struct Case {
    Words args;
    std::string message;
    std::string hint;
  };
  const Case cases[] = {
      {{"grp", "bogus", "words"},
       "unknown command \"bogus\" for \"app grp\"",
       "Run 'app grp --help' for the list of commands."},
      {{"grp", "laef"},
       "unknown command \"laef\" for \"app grp\"",
       "Did you mean this? leaf. Run 'app grp --help' for the list of commands."},
      {{"grp", "le"},
       "unknown command \"le\" for \"app grp\"",
       "Did you mean this? leaf. Run 'app grp --help' for the list of commands."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Fixture f;
    auto r = f.run(c.args);
    ASSERT_FALSE(r);
    EXPECT_EQ(errs::ExitCodeFor(r.error()), 2);
    EXPECT_EQ(r.error().text(), c.message);
    ASSERT_NE(r.error().record(), nullptr);
    EXPECT_EQ(r.error().record()->Hint, c.hint);
    EXPECT_TRUE(f.events.empty()) << "the hook and handlers never run";
    EXPECT_TRUE(f.out.str().empty()) << "no help on standard output";
  }
}

// The hook still runs. An empty word survives, which is why the event ends in a space.
TEST(CommandRun, DisabledFlagParsingPassesWordsVerbatim) {
  Fixture f;
  ASSERT_TRUE(f.run({"raw", "--bogus", "grp", "-H", ""}));
  EXPECT_EQ(f.events, (Words{"hook:raw", "run:raw --bogus grp -H "}));
}

TEST(CommandRun, HelpCommandShowsTheNamedCommand) {
  Fixture f;
  ASSERT_TRUE(f.run({"help", "grp", "leaf"}));
  EXPECT_EQ(f.out.str(), f.find({"grp", "leaf"}).HelpText());
  // help walks the words as far as they name commands and shows the last one found. An unknown
  // first word is a usage error reported against "app help".
  Fixture deeper;  // a word that names nothing below an existing command stops there
  ASSERT_TRUE(deeper.run({"help", "grp", "nothing"}));
  EXPECT_EQ(deeper.out.str(), deeper.find({"grp"}).HelpText());
  Fixture unknown;
  auto r = unknown.run({"help", "nothing"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), R"(unknown command "nothing" for "app help")");
  EXPECT_EQ(errs::ExitCodeFor(r.error()), 2);
}

// Help layout: hidden commands and flags are omitted and entries are sorted. -h is added per
// command. Root persistent flags appear under Global Flags, and the root-only --version is not
// among them.
TEST(CommandHelp, GroupLayout) {
  Fixture f;
  ASSERT_TRUE(f.run({"grp"}));
  EXPECT_EQ(f.out.str(),
            "Group of things.\n"
            "\n"
            "Usage:\n"
            "  app grp [command]\n"
            "\n"
            "Aliases:\n"
            "  grp, g\n"
            "\n"
            "Available Commands:\n"
            "  any         Takes anything\n"
            "  leaf        Takes two\n"
            "\n"
            "Flags:\n"
            "  -h, --help   help for grp\n"
            "\n"
            "Global Flags:\n"
            "      --name string       Your name\n"
            "      --retries int       Retry count (default -1)\n"
            "      --tag stringArray   A tag (repeatable)\n"
            "  -v, --verbose count     More output\n"
            "  -y, --yes               Assume yes\n"
            "\n"
            "Use \"app grp [command] --help\" for more information about a command.\n");
}

// On the root, persistent flags are listed under Flags together with --help and --version. The
// root shows both usage lines because it has a handler and subcommands.
TEST(CommandHelp, LeafAndRootLayout) {
  Fixture f;
  ASSERT_TRUE(f.run({"grp", "leaf", "--help"}));
  EXPECT_EQ(f.out.str(),
            "Takes two\n"
            "\n"
            "Usage:\n"
            "  app grp leaf <a> <b> [flags]\n"
            "\n"
            "Flags:\n"
            "  -h, --help            help for leaf\n"
            "      --need-a string   Needed\n"
            "      --need-b string   Needed too\n"
            "  -o, --opt string      Optional\n"
            "\n"
            "Global Flags:\n"
            "      --name string       Your name\n"
            "      --retries int       Retry count (default -1)\n"
            "      --tag stringArray   A tag (repeatable)\n"
            "  -v, --verbose count     More output\n"
            "  -y, --yes               Assume yes\n");

  Fixture r;
  ASSERT_TRUE(r.run({"-h"}));
  EXPECT_EQ(r.out.str(),
            "A test program\n"
            "\n"
            "Usage:\n"
            "  app [flags]\n"
            "  app [command]\n"
            "\n"
            "Available Commands:\n"
            "  grp         A group\n"
            "  help        Help about any command\n"
            "  pick        Pick one\n"
            "  raw         Everything verbatim\n"
            "\n"
            "Flags:\n"
            "  -h, --help              help for app\n"
            "      --name string       Your name\n"
            "      --retries int       Retry count (default -1)\n"
            "      --tag stringArray   A tag (repeatable)\n"
            "  -v, --verbose count     More output\n"
            "      --version           version for app\n"
            "  -y, --yes               Assume yes\n"
            "\n"
            "Use \"app [command] --help\" for more information about a command.\n");
}

// A stop requested before Execute is visible to the handler through its context. Its writes reach
// the streams of the ExecContext passed to Execute. TRY returns early if the first write fails.
TEST(ExecContextValues, HandlersReachTheInvocationContext) {
  Fixture f;
  std::string fromHook;
  f.root->PersistentPreRun = [&](Command&) -> errs::Result<void> {
    fromHook = "from hook";
    return {};
  };
  std::stop_source stop;
  ExecContext ctx(stop.get_token(), util::IoStreams(0, f.out, f.err));
  stop.request_stop();
  std::string seen;
  bool canceled = false;
  f.find({"grp", "any"}).Run = [&](Command& c, const std::vector<std::string>&) -> errs::Result<void> {
    seen = fromHook;
    canceled = c.Context().StopToken().stop_requested();
    TRY(c.OutOrStdout().Write("out"));
    return c.ErrOrStderr().Write("err");
  };
  ASSERT_TRUE(f.root->Execute(ctx, Words{"grp", "any"}));
  EXPECT_EQ(seen, "from hook");
  EXPECT_TRUE(canceled);
  EXPECT_EQ(f.out.str(), "out");
  EXPECT_EQ(f.err.str(), "err");
}

}  // namespace
}  // namespace tamrix::cli
