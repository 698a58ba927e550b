// The tamrix binary's command shell: outputs and exit codes of the command tree and the parser's
// usage errors, the bare command, and cancellation by a signal. Every case runs in a fresh home.
#include <gtest/gtest.h>

#include <csignal>
#include <optional>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/sim.hpp"
#include "version/version.hpp"

namespace tamrix {
namespace {

using testsupport::RunOptions;
using testsupport::RunTamrix;
using testsupport::TempHome;
using Words = std::vector<std::string>;

// What a case expects on the three outputs; an unset text is not checked.
struct Expect {
  // The words handed to the binary after its name; they are also printed as the label of any
  // failure of the case.
  Words args;
  // The exit code the process must end with; the table uses 0 for success and 2 for a usage error
  // of the parser.
  int exit;
  // Compared whole against standard output when set; an empty string demands that nothing was
  // printed, while nullopt skips the check.
  std::optional<std::string> out;
  std::optional<std::string> err;
};

// Runs one case in the given environment, then compares its exit code and, where the case sets
// them, both outputs exactly. The ASSERT on the start error leaves only this helper, so the table
// loop goes on to the next case.
void check(const Expect& c, const RunOptions& opts) {
  auto r = RunTamrix(c.args, opts);
  std::string label = ::testing::PrintToString(c.args);
  // A non-empty start error means the binary never ran, so the exit code and outputs compared
  // below would say nothing.
  ASSERT_EQ(r.startError, "") << label;
  // Both outputs go into the failure message, since what the binary printed usually explains a
  // wrong exit code.
  EXPECT_EQ(r.exitCode, c.exit) << label << "\nstdout: " << r.out << "\nstderr: " << r.err;
  if (c.out) {
    EXPECT_EQ(r.out, *c.out) << label;
  }
  if (c.err) {
    EXPECT_EQ(r.err, *c.err) << label;
  }
}

// Returns the help text of a command path by appending --help and running it in the given home; an
// empty path yields the root help. Expected outputs are taken from the binary itself this way, so
// the cases check that two invocations print the same text rather than the wording of the help.
std::string helpOf(const Words& path, const TempHome& home) {
  Words args = path;
  args.push_back("--help");
  auto r = RunTamrix(args, {.env = home.Env()});
  // EXPECT rather than ASSERT, as a fatal assertion cannot be used in a function that returns a
  // value; on failure the caller still gets whatever was printed.
  EXPECT_EQ(r.exitCode, 0) << r.err;
  return r.out;
}

TEST(CliTree, OutputsAndExitCodes) {
  TempHome home;
  // The expected version strings are built from the same build values the binary reports, so the
  // test follows any build.
  const auto v = version::BuildValues();
  // `version` prints this full line, while `--version` prints only "tamrix" and the version, as
  // the first case shows.
  const std::string versionLine = "tamrix " + v.version + " (commit " + v.commit + ", built " + v.date +
                                  ", " + version::Runtime() + ")\n";
  // Used below as the expected output of a bare `admin`, which must print the group's help and
  // exit 0; the two assertions first make sure the text really is that help.
  const std::string adminHelp = helpOf({"admin"}, home);
  ASSERT_TRUE(adminHelp.starts_with("admin groups commands that require sys-admin privileges:\n"))
      << adminHelp;
  ASSERT_NE(adminHelp.find("Use \"tamrix admin [command] --help\" for more information about a command.\n"),
            std::string::npos);

  // The output value is echoed as it was typed, so "XML" stays upper-case in the message; the case
  // with --output=XML shows the flag refuses that spelling too.
  auto badOutputOf = [](const std::string& value) {
    return "error: invalid output format \"" + value +
           "\" (from --output); valid: auto, table, json, yaml, csv, plain\n"
           "hint:  pick one of the formats, e.g. --output json\n";
  };
  const std::string badOutput = badOutputOf("xml");
  const std::string badLogFormat =
      "error: invalid log format \"xml\" (from --log-format); valid: text, json\n"
      "hint:  pick one of the formats, e.g. --log-format json\n";
  // Appended after the first line of each of the three completion errors.
  const std::string shells =
      "hint:  tamrix completion takes one of: bash, zsh, fish, powershell (e.g. `tamrix completion bash`)\n";
  // All cases share one home and run in order. Verbosity flags (-v, -vvv, -q) and the long
  // --header leave the version output alone, while the shorthand -H is an unknown flag.
  const std::vector<Expect> cases = {
      {{"--version"}, 0, "tamrix " + v.version + "\n", ""},
      {{"version"}, 0, versionLine, ""},
      {{"-vvv", "version"}, 0, versionLine, ""},
      {{"-v", "-v", "-v", "version", "-q"}, 0, versionLine, ""},
      {{"--header", "X-A: b", "version"}, 0, versionLine, ""},
      {{"version", "extra"},
       2,
       "",
       "error: unexpected argument \"extra\"\n"
       "hint:  tamrix version takes no arguments; see 'tamrix version --help'\n"},
      {{"admin", "auth", "whoami", "extra"},
       2,
       "",
       "error: unexpected argument \"extra\"\n"
       "hint:  tamrix admin auth whoami takes no arguments; see 'tamrix admin auth whoami --help'\n"},
      // A format no command takes is the same usage error for the commands that read no settings.
      {{"--output", "xml", "version"}, 2, "", badOutput},
      {{"version", "--output=XML"}, 2, "", badOutputOf("XML")},
      {{"--output", "xml", "completion", "bash"}, 2, "", badOutput},
      {{"--output", "xml", "help"}, 2, "", badOutput},
      {{"--output", "xml", "config", "path"}, 2, "", badOutput},
      {{"--log-format", "xml", "version"}, 2, "", badLogFormat},
      {{"completion"}, 2, "", "error: accepts 1 arg(s), received 0\n" + shells},
      {{"completion", "bash", "zsh"}, 2, "", "error: accepts 1 arg(s), received 2\n" + shells},
      {{"completion", "tcsh"},
       2,
       "",
       "error: invalid argument \"tcsh\" for \"tamrix completion\"\n" + shells},
      {{"admin"}, 0, adminHelp, ""},
      // A word that names no subcommand is a mistake, at every level, with the close names.
      {{"admin", "bogus"},
       2,
       "",
       "error: unknown command \"bogus\" for \"tamrix admin\"\n"
       "hint:  Run 'tamrix admin --help' for the list of commands.\n"},
      {{"--env", "prod", "admin", "bogus", "words"},
       2,
       "",
       "error: unknown command \"bogus\" for \"tamrix admin\"\n"
       "hint:  Run 'tamrix admin --help' for the list of commands.\n"},
      {{"partner", "regster"},
       2,
       "",
       "error: unknown command \"regster\" for \"tamrix partner\"\n"
       "hint:  Did you mean this? register. Run 'tamrix partner --help' for the list of commands.\n"},
      {{"admin", "auth", "logn"},
       2,
       "",
       "error: unknown command \"logn\" for \"tamrix admin auth\"\n"
       "hint:  Did you mean this? login. Run 'tamrix admin auth --help' for the list of commands.\n"},
      {{"config", "st", "a", "b"},
       2,
       "",
       "error: unknown command \"st\" for \"tamrix config\"\n"
       "hint:  Did you mean this? set, get. Run 'tamrix config --help' for the list of commands.\n"},
      {{"admn"},
       2,
       "",
       "error: unknown command \"admn\" for \"tamrix\"\n"
       "hint:  Did you mean this? admin. Run 'tamrix --help' for the list of commands.\n"},
      {{"docs"},
       2,
       "",
       "error: unknown command \"docs\" for \"tamrix\"\n"
       "hint:  Run 'tamrix --help' for the list of commands.\n"},
      {{"admin", "docs"}, 0, helpOf({"admin", "documents"}, home), ""},
      {{"foo"},
       2,
       "",
       "error: unknown command \"foo\" for \"tamrix\"\n"
       "hint:  Run 'tamrix --help' for the list of commands.\n"},
      {{"--bogus"}, 2, "", "error: unknown flag: --bogus\n"},
      {{"version", "--bogus=1"}, 2, "", "error: unknown flag: --bogus\n"},
      {{"-H", "X-A: b", "version"}, 2, "", "error: unknown shorthand flag: 'H' in -H\n"},
      {{"--env"}, 2, "", "error: flag needs an argument: --env\n"},
      {{"--retries", "x", "version"},
       2,
       "",
       "error: invalid argument \"x\" for \"--retries\" flag: not an integer\n"},
      {{"admin", "docs", "create"},
       2,
       "",
       "error: required flag(s) \"document-number\", \"document-type\", \"tax-id\" not set\n"},
      {{"admin", "documents", "create", "--tax-id", "T", "--document-number="},
       2,
       "",
       "error: required flag(s) \"document-type\" not set\n"},
      {{"config", "set", "only-key"}, 2, "", "error: accepts 2 arg(s), received 1\n"},
      {{"config", "get"}, 2, "", "error: accepts 1 arg(s), received 0\n"},
  };
  // Each run gets the temporary home's environment, so no case reads or writes the user's real
  // files.
  for (const auto& c : cases) check(c, {.env = home.Env()});
}

// Commands that need no settings (version, completion, help) must still run when the configuration
// file cannot be parsed.
TEST(CliTree, CommandsWithoutContextIgnoreABrokenConfig) {
  TempHome home;
  auto env = home.Env();
  testsupport::TempDir dir;
  // Pointing XDG_CONFIG_HOME at the temporary directory puts the configuration at
  // dir/tamrix/config.yaml, the path `config path` must print at the end.
  env["XDG_CONFIG_HOME"] = dir.Path();
  // An unclosed flow sequence, so every YAML load of this file fails.
  dir.WriteFile("tamrix/config.yaml", "activeEnvironment: [unclosed\n");

  for (const Words& args : std::vector<Words>{{"version"},
                                              {"--version"},
                                              {"completion", "bash"},
                                              {"admin"},
                                              {"help", "admin"},
                                              {"admin", "auth", "login", "--help"}}) {
    auto r = RunTamrix(args, {.env = env});
    EXPECT_EQ(r.exitCode, 0) << ::testing::PrintToString(args) << ": " << r.err;
    // Non-empty output shows the command did its work rather than exiting 0 silently.
    EXPECT_FALSE(r.out.empty());
  }
  // Everything else sets up the context first, so the broken file stops even the bare command.
  auto bare = RunTamrix({"--no-prompt"}, {.env = env});
  // Exit 7 is the configuration error; --no-prompt keeps the bare command from waiting for input.
  EXPECT_EQ(bare.exitCode, 7) << bare.err;
  EXPECT_TRUE(bare.err.starts_with("error: ")) << bare.err;
  EXPECT_EQ(bare.out, "");
  // All but the command that says where the file is, which is how the user finds it to repair it.
  auto path = RunTamrix({"config", "path"}, {.env = env});
  EXPECT_EQ(path.exitCode, 0) << path.err;
  EXPECT_EQ(path.out, dir.Path() + "/tamrix/config.yaml\n");
}

// Without a terminal on standard input the bare command must print the root help and exit 0
// instead of opening the interactive menu.
TEST(CliTree, BareCommandWithoutATerminalPrintsRootHelp) {
  TempHome home;
  testsupport::TempDir dir;
  const std::string rootHelp = helpOf({}, home);
  ASSERT_TRUE(rootHelp.starts_with("tamrix drives the four Tamrix partner-onboarding API calls:\n"))
      << rootHelp;
  // A regular file as standard input, which is no terminal.
  std::string input = dir.WriteFile("input.txt", "some input\n");

  auto fromFile = RunTamrix({}, {.env = home.Env(), .stdinFile = input});
  EXPECT_EQ(fromFile.exitCode, 0) << fromFile.err;
  EXPECT_EQ(fromFile.out, rootHelp);
  // Nothing on standard error: printing help in this case is no error.
  EXPECT_EQ(fromFile.err, "");

  // --no-prompt never opens the menu, even with /dev/null (a character device) as input.
  auto noPrompt = RunTamrix({"--no-prompt"}, {.env = home.Env(), .stdinFile = "/dev/null"});
  EXPECT_EQ(noPrompt.exitCode, 0) << noPrompt.err;
  EXPECT_EQ(noPrompt.out, rootHelp);
}

TEST(CliErrors, ARecordWithAHintPrintsTwoLines) {
  // Start yields either a running simulator or an error, whose text goes into the failure message.
  auto sim = testsupport::SimProcess::Start();
  ASSERT_TRUE(sim) << sim.error().text();
  TempHome home;
  auto env = home.Env();
  // A wrong password from the environment, so login fails with the gateway's unauthorized answer
  // and no prompt is needed.
  env["TAMRIX_PASSWORD"] = "not-the-password";
  // --insecure because the simulator's base URL is plain HTTP.
  auto r = RunTamrix({"--no-prompt", "--insecure", "--base-url", sim->BaseURL(), "admin", "auth", "login",
                      "--username", testsupport::kSimAdmin},
                     {.env = env});
  EXPECT_EQ(r.exitCode, 3) << r.err;  // UNAUTHORIZED
  auto error = r.err.find("error: ");
  ASSERT_NE(error, std::string::npos) << r.err;
  // The hint is searched from the error line on, so a hint printed before it does not count.
  auto hint = r.err.find("\nhint:  ", error);
  ASSERT_NE(hint, std::string::npos) << r.err;
  // The first newline after "error: " must be the one that starts the hint, so the error takes
  // exactly one line and the hint comes right after it.
  EXPECT_EQ(r.err.find('\n', error), hint) << "the hint follows the error line directly";
  EXPECT_TRUE(r.err.ends_with("\n"));
  // The rejected password must not be echoed anywhere in the error.
  EXPECT_EQ(r.err.find("not-the-password"), std::string::npos);
  EXPECT_EQ(r.out, "");
}

TEST(CliSignals, FirstInterruptCancelsTheGatewayCall) {
  auto sim = testsupport::SimProcess::Start();
  ASSERT_TRUE(sim) << sim.error().text();
  // A 30 s delay on login keeps the gateway call in flight long enough for the signal to arrive
  // during it.
  ASSERT_TRUE(sim->AddFault({{"endpoint", "login"}, {"mode", "delay"}, {"delayMs", 30000}}));
  TempHome home;
  auto env = home.Env();
  env["TAMRIX_PASSWORD"] = testsupport::kSimAdminPassword;
  env["TAMRIX_BASE_URL"] = sim->BaseURL();  // plain HTTP, hence --insecure below

  // Both signals must give the same result: exit 130 and the message below.
  for (int signal : {SIGINT, SIGTERM}) {
    // Cleared so that the trigger below waits for this run's own login request, not the one left
    // from the previous run.
    ASSERT_TRUE(sim->ClearRequests());
    RunOptions opts{.env = env};
    // Ignores its two arguments and turns true once the simulator has recorded a request, so the
    // signal is sent while the login waits on the delay.
    opts.signalWhen = [&](const std::string&, const std::string&) { return !sim->Requests().empty(); };
    opts.signalNumber = signal;
    opts.signalRepeat = 3;  // the later ones must not end the process before the command returns
    auto r = RunTamrix(
        {"--no-prompt", "--insecure", "admin", "auth", "login", "--username", testsupport::kSimAdmin}, opts);
    EXPECT_FALSE(r.timedOut);
    // 0 means the process exited on its own instead of being ended by the signal.
    EXPECT_EQ(r.signal, 0) << "killed by signal " << r.signal;
    // 130 is 128 plus SIGINT's number 2; SIGTERM (15) would give 143 by that rule, yet the binary
    // must report 130 for it as well.
    EXPECT_EQ(r.exitCode, 130) << r.err;
    EXPECT_NE(
        r.err.find("error: interrupted before the gateway answered: no token was stored; signing in again is "
                   "safe\n"),
        std::string::npos)
        << r.err;
    // The faults are reset and the delay added again, so the next signal meets the same delayed
    // login as this one.
    ASSERT_TRUE(sim->ClearFaults());
    ASSERT_TRUE(sim->AddFault({{"endpoint", "login"}, {"mode", "delay"}, {"delayMs", 30000}}));
  }
}

}  // namespace
}  // namespace tamrix
