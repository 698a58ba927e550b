/*
 * Builds the root command: its long help, the global flags bound to the factory's GlobalFlags, and
 * the subcommands beneath it. NewRoot records the build values, resets the globals, then wires
 * PersistentPreRun to setupContext and Run to either the interactive menu or the help text. Both
 * hooks and the flag bindings refer to the factory by reference, so it must outlive the returned
 * tree. InitDefaults runs only after every subcommand has been added.
 */
#include "cli/root.hpp"

#include "cli/commands.hpp"
#include "cli/completion.hpp"
#include "cli/context.hpp"
#include "cli/flags.hpp"
#include "cli/interactive.hpp"
#include "cli/man.hpp"
#include "config/environments.hpp"
#include "output/output.hpp"
#include "version/version.hpp"

namespace tamrix::cli {

namespace {

const char* const kRootLong =
    "tamrix drives the four Tamrix partner-onboarding API calls:\n"
    "\n";

// The list is assembled at call time with overviewLine, so each command path lines up in the same
// padded column as any other overview.
std::string rootLong() {
  return kRootLong + overviewLine("admin auth login", "Sign in as a sys-admin") + "\n" +
         overviewLine("admin documents create", "Create a verification document") + "\n" +
         overviewLine("partner register", "Register a partner (public)") + "\n" +
         overviewLine("partner verify-email", "Verify a partner's email (public)") +
         "\n\n"
         "Tip: run `tamrix` with no arguments on a terminal to use the\n"
         "interactive menu.";
}

// Every flag writes straight into its field of g, so g must be the object the factory keeps;
// NewRoot passes f.globals.
void defineGlobalFlags(FlagSet& f, GlobalFlags& g) {
  f.String("env", "Environment: dev|test|prod (default: from config or 'dev')", "", 0, &g.env);
  f.String("config", "Override config-file path", "", 0, &g.config);
  f.String("base-url", "Advanced: override the gateway URL (warns each call)", "", 0, &g.baseURL);
  f.String("output", "auto|table|json|yaml|csv|plain (default: auto)", "", 0, &g.output);
  f.Bool("no-color", "Disable ANSI colors", 0, &g.noColor);
  f.Bool("quiet", "Suppress non-essential output", 'q', &g.quiet);
  f.Count("verbose", "Increase log verbosity (-v, -vv, -vvv)", 'v', &g.verbose);
  f.String("log-format", "text|json (default: text)", "", 0, &g.logFormat);
  f.String("timeout", "Per-request timeout as a duration string (e.g. 30s)", "", 0, &g.timeout);
  // -1 only marks "not given"; the usage text names the real default.
  f.Int("retries", "Max retries on 5xx/net errors (default: 3)", -1, 0, &g.retries).defaultText.clear();
  f.Bool("insecure", "Skip TLS verification (warns each call)", 0, &g.insecure);
  f.Bool("no-prompt", "Disable interactive prompts; missing values become usage errors", 0, &g.noPrompt);
  f.StringList("header",
               "Advanced: append extra HTTP header (e.g. -H 'X-Foo: bar'). Repeatable. Rejected if it "
               "contains control chars, CR/LF, or auth headers.",
               &g.header);
  f.MarkHidden("header");
  // The allowed values come from the environment table and the output format list, so completion
  // and validation follow them without a second copy.
  f.SetValues("env", config::KnownEnvironmentNames());
  f.SetValues("output", {std::begin(output::kFormats), std::end(output::kFormats)});
  f.MarkFilename("config");
}

}  // namespace

// PadRight widens the path to 30 columns after a two-space indent, so "partner register" gets
// trailing spaces before its description.
std::string overviewLine(const std::string& path, const std::string& description) {
  return "  " + PadRight(path, 30) + description;
}

bool shouldLaunchInteractive(const Factory& f) {
  // --no-prompt wins even on a terminal; the menu needs both ends on a terminal, since it reads
  // keys and draws its screen.
  if (f.globals.noPrompt) return false;
  return f.io.InIsTerminal() && f.io.OutIsTerminal();
}

std::unique_ptr<Command> NewRoot(Factory& f, const std::string& version, const std::string& commit,
                                 const std::string& date) {
  version::Set(version, commit, date);
  // Reset before the flags bind to it, so a second NewRoot on the same factory starts from
  // defaults, not from values an earlier parse left behind.
  f.globals = GlobalFlags{};

  auto root = std::make_unique<Command>("tamrix", "Tamrix Partner Onboarding CLI");
  root->Long = rootLong();
  root->Version = version;
  root->VersionText = [](Command& c) { return c.Name() + " " + c.Version + "\n"; };
  root->Args = NoArgs();
  root->PersistentPreRun = [&f](Command& cmd) { return setupContext(f, cmd); };
  root->Run = [&f](Command& cmd, const std::vector<std::string>&) -> errs::Result<void> {
    // Off a terminal, or with --no-prompt, a bare `tamrix` prints help instead of waiting for
    // input.
    if (shouldLaunchInteractive(f)) return runInteractive(f);
    return cmd.PrintHelp();
  };
  defineGlobalFlags(root->PersistentFlags(), f.globals);

  root->AddCommand(newAdminCmd(f));
  root->AddCommand(newPartnerCmd(f));
  root->AddCommand(newConfigCmd(f));
  root->AddCommand(newVersionCmd(f));
  root->AddCommand(newCompletionCmd(f));
  root->AddCommand(newInteractiveCmd(f));
  root->AddCommand(newCompleteCmd());
  root->AddCommand(newManCmd());
  root->InitDefaults();
  return root;
}

}  // namespace tamrix::cli
