// The invocation context through the real binary: warnings for risky flags, --header validation
// and what reaches the wire, retry overrides seen as attempts, output format selection, and an
// audit log that cannot be set up.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/e2e_util.hpp"

namespace tamrix::e2e {
namespace {

// Runs the built CLI through the Run helper of the HomeCase and SimCase fixtures and compares exit
// codes, standard output and standard error, mostly as exact text or exact prefixes, so any change
// to a message's wording breaks these tests. ContextHome cases use commands that need no gateway,
// such as config subcommands and whoami. ContextSim cases talk to the simulator and count what it
// received with RequestsTo, which proves whether a request was sent. Several tests rewrite the
// config file with WriteConfig between runs, so each case's setting replaces the one before it.
const std::string kInsecureWarning =
    "WARNING: --insecure / TAMRIX_INSECURE is set; TLS verification is OFF.\n";

// Counts non-overlapping matches, because the next search starts after the whole previous match.
// For example, "aaaa" searched for "aa" gives 2, not 3. Used to check that a warning is printed
// exactly once.
size_t Count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + needle.size()))
    ++n;
  return n;
}

using ContextHome = HomeCase;
using ContextSim = SimCase;

// Verification off is announced whatever switched it off: the flag, the file or its variable.
TEST_F(ContextHome, InsecureWarnsOnEveryCommandWhateverItsSource) {
  // These commands all succeed without a gateway, so exit 0 and the warning can be checked for
  // each one; logout gets a username so it runs to completion.
  const std::vector<Words> commands = {
      {"config", "path"}, {"config", "view"},          {"config", "get", "defaults.insecure"},
      {"config", "envs"}, {"admin", "auth", "whoami"}, {"admin", "auth", "logout", "--username", "u"}};
  for (const auto& cmd : commands) {
    Words args = {"--insecure"};
    // The flag goes before the subcommand, as a global flag.
    args.insert(args.end(), cmd.begin(), cmd.end());
    auto r = Run(args);
    EXPECT_EQ(r.exitCode, 0) << ::testing::PrintToString(cmd) << "\n" << Show(r);
    EXPECT_TRUE(r.err.starts_with(kInsecureWarning)) << ::testing::PrintToString(cmd) << "\n" << r.err;
    // Exactly one copy of the warning, even though the flag sets the same state the config would.
    EXPECT_EQ(Count(r.err, "WARNING: --insecure"), 1u) << r.err;
  }
  // Each source here is used without the --insecure flag, so the warning can only come from the
  // file or from the variable.
  const struct {
    const char* name;
    std::string file;
    EnvOverrides env;
  } sources[] = {
      {"defaults.insecure in the file", "defaults:\n  insecure: true\n", {}},
      {"environments.prod.insecure in the file",
       "activeEnvironment: prod\nenvironments:\n  prod:\n    insecure: true\n",
       {}},
      {"TAMRIX_DEFAULTS_INSECURE", "", {{"TAMRIX_DEFAULTS_INSECURE", "true"}}},
  };
  for (const auto& src : sources) {
    // WriteConfig replaces the whole file. The variable case writes an empty file, so only
    // TAMRIX_DEFAULTS_INSECURE can switch verification off there.
    WriteConfig(src.file);
    for (const auto& cmd : commands) {
      auto r = Run(cmd, src.env);
      EXPECT_EQ(r.exitCode, 0) << src.name << ::testing::PrintToString(cmd) << "\n" << Show(r);
      EXPECT_TRUE(r.err.starts_with(kInsecureWarning)) << src.name << ::testing::PrintToString(cmd) << "\n"
                                                       << r.err;
    }
  }
  // An explicit false gives no WARNING line of any kind, so home-only commands print nothing else
  // on standard error either.
  WriteConfig("defaults:\n  insecure: false\n");
  for (const auto& cmd : commands)
    EXPECT_FALSE(Has(Run(cmd).err, "WARNING")) << ::testing::PrintToString(cmd);
}

TEST_F(ContextHome, BaseURLWarningNamesTheResolvedTarget) {
  // The fixed suffix shared by every expected base URL warning.
  const std::string tail = "); this bypasses the compiled-in environment table.\n";
  struct Case {
    std::string flag;  // --base-url value; empty = not given
    std::string env;   // TAMRIX_BASE_URL; empty = set but empty
    std::string warning;
  };
  const std::vector<Case> cases = {
      {"", "https://gw.example.test//",
       "WARNING: base URL overridden via --base-url/TAMRIX_BASE_URL (target=https://gw.example.test" + tail},
      {"https://flag.example.test/base/", "https://env.example.test",
       "WARNING: base URL overridden via --base-url/TAMRIX_BASE_URL (target=https://flag.example.test/base" +
           tail},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flag);
    Words args;
    if (!c.flag.empty()) args = {"--base-url", c.flag};
    args.insert(args.end(), {"config", "path"});
    // The variable is always set, even when empty, to exercise the set-but-empty case.
    auto r = Run(args, {{"TAMRIX_BASE_URL", c.env}});
    EXPECT_EQ(r.exitCode, 0) << Show(r);
    // The override changes only standard error; the command's output stays the config path.
    EXPECT_EQ(r.out, ConfigPath() + "\n");
    EXPECT_EQ(r.err, c.warning) << c.flag << " / " << c.env;
  }
}

TEST_F(ContextHome, HeaderValuesAreValidatedBeforeAnyCommandRuns) {
  // The count in this warning follows the expected cases: "X-A" given twice counts once, while
  // "X-A" and "x-a" count twice.
  const std::string countWarning = " custom --header value(s) attached to every request.\n";
  struct Case {
    std::vector<std::string> headers;
    int exit;
    std::string err;
  };
  // Trailing CR/LF and non-ASCII values are accepted, but CR/LF or DEL inside a value is refused.
  // Errors quote the input with \t, \r, \n and \x7f escaped. Managed names match in any letter
  // case after the spaces around the key are trimmed, and the message names the key as typed,
  // without those spaces.
  const std::vector<Case> cases = {
      {{"X-A: 1", "X-A: 2"}, 0, "WARNING: 1" + countWarning},
      {{"X-A: 1", "x-a: 2"}, 0, "WARNING: 2" + countWarning},
      {{"X-Trace: v\r\n"}, 0, "WARNING: 1" + countWarning},
      {{"X-Name: Željko ✓"}, 0, "WARNING: 1" + countWarning},
      {{":v"}, 2, "error: --header \":v\": must be 'Key: Value'\n"},
      {{"NoColon"}, 2, "error: --header \"NoColon\": must be 'Key: Value'\n"},
      {{"X-A:   \t"}, 2, "error: --header \"X-A:   \\t\": key and value both required\n"},
      {{"  : v"}, 2, "error: --header \"  : v\": key and value both required\n"},
      {{"Cookie: c=1"},
       2,
       "error: --header \"Cookie: c=1\": Cookie is managed by the CLI; cannot be overridden\n"},
      {{" AUTHORIZATION : Bearer x"},
       2,
       "error: --header \" AUTHORIZATION : Bearer x\": AUTHORIZATION is managed by the CLI; cannot be "
       "overridden\n"},
      {{"set-cookie: a"},
       2,
       "error: --header \"set-cookie: a\": set-cookie is managed by the CLI; cannot be overridden\n"},
      {{"X-A: a\r\nb"},
       2,
       "error: --header \"X-A: a\\r\\nb\": control characters (incl. CR/LF) are not allowed\n"},
      {{"X-A: a\x7f"
        "b"},
       2,
       "error: --header \"X-A: a\\x7fb\": control characters (incl. CR/LF) are not allowed\n"},
      // The first bad entry ends the validation.
      {{"X-Ok: 1", "bad", "Cookie: c"}, 2, "error: --header \"bad\": must be 'Key: Value'\n"},
  };
  for (const auto& c : cases) {
    Words args;
    for (const auto& h : c.headers) args.insert(args.end(), {"--header", h});
    args.insert(args.end(), {"config", "path"});
    auto r = Run(args);
    EXPECT_EQ(r.exitCode, c.exit) << ::testing::PrintToString(c.headers) << "\n" << Show(r);
    EXPECT_EQ(r.err, c.err) << ::testing::PrintToString(c.headers);
    // On a refused header nothing is printed to standard output, which shows the command never
    // ran.
    EXPECT_EQ(r.out, c.exit == 0 ? ConfigPath() + "\n" : "") << ::testing::PrintToString(c.headers);
  }
}

TEST_F(ContextHome, OutputFormatSelection) {
  // whoami renders without a gateway; piped standard output means auto -> JSON.
  auto asJSON = Run({"admin", "auth", "whoami", "--output", "json"});
  ASSERT_EQ(asJSON.exitCode, 0) << Show(asJSON);
  // The JSON result is kept as the reference output for the table below.
  ASSERT_TRUE(json::parse(asJSON.out, nullptr, false).is_object()) << asJSON.out;
  auto plain = Run({"admin", "auth", "whoami", "--output", "plain"});
  ASSERT_EQ(plain.exitCode, 0) << Show(plain);
  EXPECT_TRUE(json::parse(plain.out, nullptr, false).is_discarded()) << plain.out;

  auto asYAML = Run({"admin", "auth", "whoami", "--output", "yaml"});
  ASSERT_EQ(asYAML.exitCode, 0) << Show(asYAML);
  // The YAML form is checked only by its first key and the start of the second.
  EXPECT_TRUE(asYAML.out.starts_with("env: dev\ncacheFile: ")) << asYAML.out;

  // Format names in any letter case; anything else is refused naming where it came from (a usage
  // error from the flag, a configuration fault from the setting), so a script that asked for JSON
  // never gets something else.
  const std::string invalid = "error: invalid output format ";
  struct Case {
    Words flags;
    EnvOverrides env;
    int exitCode;
    std::string out;
    std::string errStart;
  };
  // No flag, "auto" and an empty value all give the same JSON, because output is piped. A bad flag
  // value exits 2 and a bad setting exits 7. An empty errStart always matches, so success cases
  // check only the exit code and output.
  const std::vector<Case> cases = {
      {{}, {}, 0, asJSON.out, ""},
      {{"--output", "auto"}, {}, 0, asJSON.out, ""},
      {{"--output", ""}, {}, 0, asJSON.out, ""},
      {{}, {{"TAMRIX_DEFAULTS_OUTPUT", "plain"}}, 0, plain.out, ""},
      {{"--output", "JSON"}, {}, 0, asJSON.out, ""},
      {{"--output", "Yaml"}, {}, 0, asYAML.out, ""},
      {{"--output", "no-such-format"},
       {},
       2,
       "",
       invalid + "\"no-such-format\" (from --output); valid: auto, table, json, yaml, csv, plain\n"},
      {{"--output", "xml"}, {}, 2, "", invalid + "\"xml\" (from --output)"},
      {{}, {{"TAMRIX_DEFAULTS_OUTPUT", "xml"}}, 7, "", invalid + "\"xml\" (from TAMRIX_DEFAULTS_OUTPUT)"},
      // The flag wins over the configuration, also over a broken one.
      {{"--output", "json"}, {{"TAMRIX_DEFAULTS_OUTPUT", "plain"}}, 0, asJSON.out, ""},
      {{"--output", "json"}, {{"TAMRIX_DEFAULTS_OUTPUT", "xml"}}, 0, asJSON.out, ""},
  };
  for (const auto& c : cases) {
    Words args = c.flags;
    args.insert(args.end(), {"admin", "auth", "whoami"});
    SCOPED_TRACE(::testing::PrintToString(args));
    auto r = Run(args, c.env);
    EXPECT_EQ(r.exitCode, c.exitCode) << Show(r);
    EXPECT_EQ(r.out, c.out);
    EXPECT_TRUE(r.err.starts_with(c.errStart)) << r.err;
  }
}

TEST_F(ContextSim, ExtraHeadersReachTheWire) {
  auto r = Run({"--header", "X-Trace: t-1", "--header", "Accept: text/plain", "--header", "X-Trace: t-2",
                "partner", "verify-email", "--token", "unknown-token"});
  // Exit 6 is the simulator's answer for an unknown token; the extra headers did not stop the
  // request.
  EXPECT_EQ(r.exitCode, 6) << Show(r);
  // The base URL warning comes before the header warning. The count is 2: X-Trace given twice plus
  // Accept.
  EXPECT_TRUE(r.err.starts_with(BaseURLWarning() +
                                "WARNING: 2 custom --header value(s) attached to every request.\n"))
      << r.err;
  auto reqs = RequestsTo("verify");
  ASSERT_EQ(reqs.size(), 1u);
  // When a key is repeated, the last value is the one sent. Accept is not managed, so it replaces
  // the CLI's own value.
  EXPECT_EQ(SimProcess::Header(reqs[0], "X-Trace"), "t-2");
  EXPECT_EQ(SimProcess::Header(reqs[0], "Accept"), "text/plain");
}

TEST_F(ContextSim, InsecureSwitchesCertificateChecksOff) {
  // Without the simulator's CA the certificate is refused; --insecure gets through.
  const EnvOverrides untrusted = {{"SSL_CERT_FILE", std::nullopt}};
  // With retries off, the TLS failure is reported after a single attempt.
  auto refused = Run({"--retries", "0", "partner", "verify-email", "--token", "t"}, untrusted);
  EXPECT_EQ(refused.exitCode, 4) << Show(refused);
  EXPECT_TRUE(Has(refused.err, "error: PATCH " + sim().BaseURL() + kVerifyPath + ": ")) << refused.err;
  // The error shows the method and URL but nothing that looks like the token.
  EXPECT_FALSE(Has(refused.err, "token=")) << refused.err;
  EXPECT_TRUE(
      refused.err.ends_with("\nhint:  trust the gateway's certificate authority with "
                            "SSL_CERT_FILE=/path/to/ca.pem; --insecure is for testing only\n"))
      << refused.err;
  // The handshake failed, so the simulator recorded no request.
  EXPECT_TRUE(RequestsTo("verify").empty());

  auto insecure = Run({"--insecure", "partner", "verify-email", "--token", "t"}, untrusted);
  EXPECT_EQ(insecure.exitCode, 6) << Show(insecure);  // the gateway answered: unknown token
  // The insecure warning always comes first, before the base URL warning.
  EXPECT_TRUE(insecure.err.starts_with(kInsecureWarning + BaseURLWarning())) << insecure.err;
  EXPECT_EQ(RequestsTo("verify").size(), 1u);

  // Plain http is refused before anything is sent unless insecure mode is on.
  auto plain = Run({"partner", "verify-email", "--token", "t"}, {{"TAMRIX_BASE_URL", "http://127.0.0.1:9"}});
  EXPECT_EQ(plain.exitCode, 7) << Show(plain);
  EXPECT_TRUE(
      plain.err.ends_with("error: plain http:// BaseURL requires --insecure (refusing to send credentials "
                          "over an unencrypted channel)\n"))
      << plain.err;
}

TEST_F(ContextSim, RetriesFlagShowsAsAttemptCounts) {
  struct Case {
    std::string file;
    Words flags;
    size_t attempts;
  };
  // Attempts are retries plus one. A flag of 0 wins over the file's 5, giving 1 attempt. A 0 in
  // the file falls back to the built-in 3, giving 4. A flag of 1 beats the file's 2, giving 2.
  const std::vector<Case> cases = {
      {"", {}, 4},                                           // built-in 3 retries
      {"defaults:\n  retries: 5\n", {"--retries", "0"}, 1},  // 0 disables retries despite the file
      {"defaults:\n  retries: 0\n", {}, 4},                  // 0 in the file counts as not set
      {"defaults:\n  retries: 2\n", {"--retries", "1"}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // Reset clears both earlier faults and recorded requests, so each case counts only its own
    // attempts.
    ASSERT_TRUE(sim().Reset());
    // Every case expects exit 5 and a 503 error after all its attempts, so the fault must keep
    // answering 503 for every request.
    ASSERT_TRUE(sim().AddFault({{"endpoint", "verify"}, {"mode", "status"}, {"status", 503}, {"count", -1}}));
    // With an empty file, no config is written; the first case relies on none having been written
    // yet.
    if (!c.file.empty()) WriteConfig(c.file);
    Words args = c.flags;
    args.insert(args.end(), {"partner", "verify-email", "--token", "tok"});
    auto r = Run(args);
    EXPECT_EQ(r.exitCode, 5) << ::testing::PrintToString(args) << "\n" << Show(r);
    // This error names only the path, while the TLS error above includes the full base URL.
    EXPECT_TRUE(Has(r.err, "error: PATCH " + std::string(kVerifyPath) + " -> 503: ")) << r.err;
    EXPECT_EQ(RequestsTo("verify").size(), c.attempts) << c.file << ::testing::PrintToString(args);
  }
}

// A retry count outside 0 to 10, from any source, is refused before anything is sent: a negative
// one used to be ignored silently, a huge one kept a command busy for hours. The flag's value is a
// usage error (2); the setting's, from the file or its variable, a configuration fault (7).
TEST_F(ContextSim, RetriesOutsideTheRangeAreRefused) {
  const struct {
    std::string file;
    Words flags;
    EnvOverrides env;
    int exitCode;
    std::string err;
  } cases[] = {
      {"", {"--retries", "-5"}, {}, 2, "error: --retries must be between 0 and 10, not -5\n"},
      {"", {"--retries", "100000"}, {}, 2, "error: --retries must be between 0 and 10, not 100000\n"},
      {"defaults:\n  retries: 11\n",
       {},
       {},
       7,
       "config.yaml:2: defaults.retries must be between 0 and 10, not 11\n"},
      {"",
       {},
       {{"TAMRIX_DEFAULTS_RETRIES", "-2"}},
       7,
       "error: env:TAMRIX_DEFAULTS_RETRIES: defaults.retries must be between 0 and 10, not -2\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    // Written even when empty, so the previous case's retries value of 11 cannot leak into the
    // variable case.
    WriteConfig(c.file);
    Words args = c.flags;
    // The token comes from standard input, so no token flag is involved.
    args.insert(args.end(), {"partner", "verify-email", "--token-stdin"});
    auto r = Run(args, c.env, "tok\n");
    EXPECT_EQ(r.exitCode, c.exitCode) << Show(r);
    EXPECT_TRUE(Has(r.err, c.err)) << r.err;
  }
  // Checked once after every case: none of them sent a request.
  EXPECT_TRUE(RequestsTo("verify").empty());
}

TEST_F(ContextHome, AuditDirectoryThatCannotBeCreatedStopsTheCommand) {
  TempDir dir;
  const std::string file = dir.WriteFile("plain-file", "x");
  // The audit path runs through a regular file, so its directory cannot be created.
  WriteConfig("audit:\n  enabled: true\n  path: " + file + "/sub/audit.log\n");
  auto r = Run({"config", "path"});
  // Even config path, which needs no gateway, stops with exit 1 and prints nothing to standard
  // output.
  EXPECT_EQ(r.exitCode, 1) << Show(r);
  EXPECT_EQ(r.err, "error: audit logger init failed\n");
  EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace tamrix::e2e
