// The real command tree: global flags, required flags and completion candidates. The root's hook
// is replaced by a no-op so these tests never read a configuration file.
#include "cli/root.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>

#include "cli/completion.hpp"
#include "cli/factory.hpp"
#include "cli/flags.hpp"

namespace tamrix::cli {
namespace {

using Words = std::vector<std::string>;

struct Tree {
  util::StringWriter out, err;
  // Members initialize in declaration order, so the factory exists before root and ctx, which both
  // refer to it. Its output goes to the two string writers.
  std::unique_ptr<Factory> factory = NewFactory(std::stop_token{}, util::IoStreams(0, out, err));
  std::unique_ptr<Command> root = NewRoot(*factory, "v9.9.9", "abc", "2030-01-01T00:00:00Z");
  ExecContext ctx{std::stop_token{}, factory->io};
  Tree() {
    // Replaced after NewRoot so the real hook never runs. Some tests swap in their own hook to
    // record whether it ran.
    root->PersistentPreRun = [](Command&) -> errs::Result<void> { return {}; };
  }
  errs::Result<void> run(const Words& args) { return root->Execute(ctx, args); }
};

TEST(RootTree, GlobalFlagsReachTheProcessWideValues) {
  Tree t;
  // Global flags are accepted before and after the subcommand, and --header may repeat. -vvv
  // counts 3 in one word. The timeout value is only stored here; with the no-op hook, the run
  // still succeeds.
  ASSERT_TRUE(t.run({"--env", "prod", "-vvv", "-q", "--header", "X-A: b", "version", "--header=X-B: c,d",
                     "--retries", "0", "--no-prompt", "--insecure", "--timeout", "not-a-duration"}));
  const GlobalFlags& g = t.factory->globals;
  EXPECT_EQ(g.env, "prod");
  EXPECT_EQ(g.verbose, 3);
  EXPECT_TRUE(g.quiet);
  // "X-B: c,d" stays a single entry; the comma does not split a header value.
  EXPECT_EQ(g.header, (Words{"X-A: b", "X-B: c,d"}));
  EXPECT_EQ(g.retries, 0);
  EXPECT_TRUE(g.noPrompt);
  EXPECT_TRUE(g.insecure);
  EXPECT_EQ(g.timeout, "not-a-duration");

  // The values live on each factory, so a new tree starts again at the defaults (retries -1, no
  // headers).
  Tree fresh;  // a new tree starts from the defaults again
  EXPECT_EQ(fresh.factory->globals.retries, -1);
  EXPECT_TRUE(fresh.factory->globals.header.empty());
}

TEST(RootTree, DocumentCreateNamesMissingRequiredFlagsSorted) {
  // Missing required flags are named together in one message, sorted by name. "docs" reaches the
  // same command as "documents".
  const std::vector<std::pair<Words, std::string>> cases = {
      {{"admin", "documents", "create"},
       R"(required flag(s) "document-number", "document-type", "tax-id" not set)"},
      {{"admin", "docs", "create", "--tax-id", "T"},
       R"(required flag(s) "document-number", "document-type" not set)"},
  };
  for (const auto& [args, text] : cases) {
    Tree t;
    auto r = t.run(args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), text);
  }
  // Given, even empty, they pass and the handler runs.
  Tree t;
  bool ran = false;
  // The handler is reached through the full names "admin", "documents" and "create", while the run
  // below uses the alias "docs".
  t.root->FindChild("admin")->FindChild("documents")->FindChild("create")->Run =
      [&](Command&, const std::vector<std::string>&) -> errs::Result<void> {
    ran = true;
    return {};
  };
  // Flags given with "=" and an empty value count as set, so the required check passes.
  ASSERT_TRUE(t.run({"admin", "docs", "create", "--tax-id=", "--document-number=", "--document-type="}));
  EXPECT_TRUE(ran);
}

TEST(RootTree, VersionOutputs) {
  Tree a;
  ASSERT_TRUE(a.run({"--version"}));
  EXPECT_EQ(a.out.str(), "tamrix v9.9.9\n");
  Tree b;
  ASSERT_TRUE(b.run({"version"}));
  // Only the start and end are fixed: the text between the build time and the closing parenthesis
  // is not checked.
  EXPECT_TRUE(b.out.str().starts_with("tamrix v9.9.9 (commit abc, built 2030-01-01T00:00:00Z, "))
      << b.out.str();
  EXPECT_TRUE(b.out.str().ends_with(")\n"));
}

TEST(RootTree, CompletionCandidates) {
  struct Case {
    Words words;
    std::string toComplete;
    Words values;
    int directive;
  };
  // Fixed lists such as subcommands, enum values and shells give DirectiveNoFileComp. Flags or
  // positionals that take a path, such as --config, --file, --from-file, onboard's MANIFEST,
  // --credentials-out and --journal, give DirectiveDefault with no candidates. "--env=t" completes
  // the whole word, and nothing is offered after "--".
  const std::vector<Case> cases = {
      {{}, "adm", {"admin"}, DirectiveNoFileComp},
      {{},
       "",
       {"admin", "completion", "config", "help", "interactive", "partner", "version"},
       DirectiveNoFileComp},
      {{"--env"}, "", {"dev", "prod", "test"}, DirectiveNoFileComp},
      {{"admin", "--env"}, "p", {"prod"}, DirectiveNoFileComp},
      {{}, "--env=t", {"--env=test"}, DirectiveNoFileComp},
      {{"version", "--output"}, "", {"auto", "table", "json", "yaml", "csv", "plain"}, DirectiveNoFileComp},
      {{"admin", "docs", "create", "--document-type"},
       "",
       {"BusinessRegistration", "TinCertificate", "IdCard", "BankStatement"},
       DirectiveNoFileComp},
      {{"partner", "register", "--jurisdiction"}, "", {"BA", "HR", "RS", "EU"}, DirectiveNoFileComp},
      {{"completion"}, "", {"bash", "zsh", "fish", "powershell"}, DirectiveNoFileComp},
      {{"completion"}, "f", {"fish"}, DirectiveNoFileComp},
      {{"completion", "bash"}, "", {}, DirectiveNoFileComp},
      {{"--config"}, "", {}, DirectiveDefault},
      {{"admin", "documents", "create", "--file"}, "./", {}, DirectiveDefault},
      {{"partner", "register", "--from-file"}, "", {}, DirectiveDefault},
      {{"admin"}, "", {"auth", "documents", "onboard"}, DirectiveNoFileComp},
      {{"admin", "onboard"}, "", {}, DirectiveDefault},  // MANIFEST is a file name
      {{"admin", "onboard", "m.csv"}, "", {}, DirectiveNoFileComp},
      {{"admin", "onboard", "--credentials-out"}, "", {}, DirectiveDefault},
      {{"admin", "onboard", "--journal"}, "", {}, DirectiveDefault},
      {{"admin", "auth"}, "w", {"whoami"}, DirectiveNoFileComp},
      {{"--env", "dev", "admin", "auth"}, "lo", {"login", "logout"}, DirectiveNoFileComp},
      {{"admin", "auth", "login"}, "--pass", {"--password", "--password-stdin"}, DirectiveNoFileComp},
      {{}, "--he", {"--help"}, DirectiveNoFileComp},  // the hidden --header is not offered
      {{}, "-q", {"-q"}, DirectiveNoFileComp},
      {{"help"}, "ad", {"admin"}, DirectiveNoFileComp},
      {{"help", "admin"}, "", {"auth", "documents", "onboard"}, DirectiveNoFileComp},
      {{"config", "set"}, "defaults.o", {"defaults.output"}, DirectiveNoFileComp},
      {{"config", "set", "defaults.insecure"}, "", {"true", "false"}, DirectiveNoFileComp},
      {{"config", "set", "defaults.insecure", "true"}, "", {}, DirectiveNoFileComp},
      {{"bogus"}, "", {}, DirectiveNoFileComp},
      {{"admin", "auth", "login", "--", "--env"}, "", {}, DirectiveNoFileComp},
  };
  for (const auto& c : cases) {
    Tree t;
    // Calls the completer directly instead of through __complete; only candidate values and the
    // directive are compared, not descriptions.
    Completions got = Complete(*t.root, c.words, c.toComplete);
    Words values;
    for (const auto& item : got.items) values.push_back(item.value);
    std::string label = ::testing::PrintToString(c.words) + " + " + c.toComplete;
    EXPECT_EQ(values, c.values) << label;
    EXPECT_EQ(got.directive, c.directive) << label;
  }
}

TEST(RootTree, CompleteCommandPrintsTheProtocol) {
  Tree t;
  ASSERT_TRUE(t.run({"__complete", "admin", "auth", "log"}));
  // The protocol prints one candidate per line, with a tab before its description when there is
  // one, and then a final line with ':' and the directive.
  EXPECT_EQ(t.out.str(),
            "login\tSign in as a sys-admin (Postman #1)\n"
            "logout\tClear cached token for the current env (LOCAL ONLY)\n"
            ":4\n");
  Tree flags;  // flags with an empty help text have no description column
  ASSERT_TRUE(flags.run({"__complete", "partner", "register", "--comp"}));
  EXPECT_EQ(flags.out.str(), "--company-name\n:4\n");
}

TEST(RootTree, HiddenPartsStayOutOfHelp) {
  Tree t;
  // Hidden commands and flags, like __complete and --header, must not appear in the root help.
  ASSERT_TRUE(t.run({"--help"}));
  EXPECT_EQ(t.out.str().find("__complete"), std::string::npos);
  EXPECT_EQ(t.out.str().find("--header"), std::string::npos);
  Tree c;
  ASSERT_TRUE(c.run({"completion", "--help"}));
  // The completion help's usage line lists the accepted shells.
  EXPECT_NE(c.out.str().find("\n  tamrix completion [bash|zsh|fish|powershell]\n"), std::string::npos)
      << c.out.str();
}

// Every leaf of the real tree: one that takes no words refuses a stray one (a usage error, exit 2)
// before the hook or the handler runs; those that take words keep their counts.
TEST(RootTree, LeavesRefuseWordsTheyDoNotTake) {
  // Leaves whose words are their input; each has its own case below.
  const std::set<std::string> takeWords = {"tamrix config get",   "tamrix config set", "tamrix completion",
                                           "tamrix help",         "tamrix __complete", "tamrix __man",
                                           "tamrix admin onboard"};
  std::vector<Words> leaves;
  // A std::function lets the lambda call itself. It records the word path of each runnable leaf
  // that is not in takeWords, and descends into every child.
  std::function<void(const Command&, Words)> walk = [&](const Command& c, Words path) {
    if (c.Runnable() && !c.HasSubCommands() && !takeWords.contains(c.CommandPath())) leaves.push_back(path);
    for (const auto& child : c.Commands()) {
      Words next = path;
      next.push_back(child->Name());
      walk(*child, next);
    }
  };
  {
    // This tree is used only to collect paths; each case below builds its own.
    Tree t;
    walk(*t.root, {});
  }
  // The walk reached the whole tree.
  for (const Words& expected : std::vector<Words>{{"admin", "auth", "login"},
                                                  {"admin", "auth", "logout"},
                                                  {"admin", "auth", "whoami"},
                                                  {"admin", "documents", "create"},
                                                  {"partner", "register"},
                                                  {"partner", "verify-email"},
                                                  {"config", "init"},
                                                  {"config", "path"},
                                                  {"config", "view"},
                                                  {"config", "envs"},
                                                  {"version"},
                                                  {"interactive"}}) {
    EXPECT_NE(std::ranges::find(leaves, expected), leaves.end()) << ::testing::PrintToString(expected);
  }

  struct Case {
    Words args;
    std::string message;
    std::string hint{};
  };
  auto noArguments = [](const std::string& path) {
    return path + " takes no arguments; see '" + path + " --help'";
  };
  std::vector<Case> cases;
  // For each collected leaf, builds a case that appends the stray word "extra" and expects the
  // no-arguments hint with the leaf's full path.
  for (const Words& leaf : leaves) {
    Words args = leaf;
    args.push_back("extra");
    std::string path = "tamrix";
    for (const auto& w : leaf) path += " " + w;
    cases.push_back({args, "unexpected argument \"extra\"", noArguments(path)});
  }
  // A stray word after a flag's value is refused too. The hint names the command by its full name,
  // not the "docs" alias that was typed.
  cases.push_back({{"admin", "docs", "create", "--tax-id", "T", "extra"},
                   "unexpected argument \"extra\"",
                   noArguments("tamrix admin documents create")});
  // Leaves that take words report a count mismatch instead; these cases set no hint, so it is not
  // checked.
  cases.push_back({{"config", "get", "a", "b"}, "accepts 1 arg(s), received 2"});
  cases.push_back({{"config", "set", "a", "b", "c"}, "accepts 2 arg(s), received 3"});
  cases.push_back({{"completion", "bash", "zsh"}, "accepts 1 arg(s), received 2"});

  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Tree t;
    bool hooked = false;
    // Records whether the hook ran, to prove the argument check refuses before it.
    t.root->PersistentPreRun = [&](Command&) -> errs::Result<void> {
      hooked = true;
      return {};
    };
    auto r = t.run(c.args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.message);
    if (!c.hint.empty()) {
      ASSERT_NE(r.error().record(), nullptr);
      EXPECT_EQ(r.error().record()->Hint, c.hint);
    }
    // Every refusal here is a usage error (exit 2) and prints nothing to standard output.
    EXPECT_EQ(errs::ExitCodeFor(r.error()), 2);
    EXPECT_FALSE(hooked);
    EXPECT_EQ(t.out.str(), "");
  }
}

}  // namespace
}  // namespace tamrix::cli
