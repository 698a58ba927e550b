// -v/-vv/-vvv and the log format on the fixture: the trace reaches the error stream (never
// standard output, also with --quiet) at the level the count asks for, in the format the flag,
// the variable or the configuration file sets, and a format that is neither text nor json is a
// usage error naming where it came from.
#include <gtest/gtest.h>

#include "unit/cli/cmd_fixture.hpp"
#include "util/strings.hpp"

namespace tamrix::cli {
namespace {

using namespace testing;

TEST(HttpTrace, LevelsAndStreams) {
  // The -v trace line for the request: the token in the query is shown as [REDACTED]. The text
  // after "(" varies and is not compared.
  const std::string line =
      "* PATCH " + CmdFixture::URLOf(api::kVerifyEmailPath) + "?token=[REDACTED] -> 204 (";
  struct Case {
    std::string name;
    Words flags;
    bool attempts, headers;
  } cases[] = {
      {"no -v", {}, false, false},
      {"-v", {"-v"}, true, false},
      {"-vv", {"-vv"}, true, true},
      {"--verbose twice", {"--verbose", "--verbose"}, true, true},
      {"-v -v -v", {"-v", "-v", "-v"}, true, true},
      {"--quiet does not hold the trace back", {"-q", "-v"}, true, false},
  };
  for (const auto& c : cases) {
    CmdFixture t;
    // The answer carries a header, so -vv and above can show it as a "< X-Served-By" line.
    t.Answer({FakeHttp::Status(204, "", {{"X-Served-By", "gw-1"}})});
    Words args = c.flags;
    for (const char* w : {"partner", "verify-email", "--token", "tok-secret-0001"}) args.emplace_back(w);
    auto r = t.Run(args);
    ASSERT_EQ(ExitOf(r), 0) << c.name << ": " << MessageOf(r);
    // One -v gives the attempt line. Two or more also give the response headers, and -vvv shows
    // the same as -vv here. --quiet does not suppress either.
    EXPECT_EQ(Has(t.err.str(), line), c.attempts) << c.name << "\n" << t.err.str();
    EXPECT_EQ(Has(t.err.str(), "\n< X-Served-By: gw-1\n"), c.headers) << c.name << "\n" << t.err.str();
    // Trace output goes only to the error stream, and the real token never appears in either
    // stream.
    EXPECT_FALSE(Has(t.out.str(), "PATCH")) << c.name << "\n" << t.out.str();
    EXPECT_FALSE(Has(t.err.str() + t.out.str(), "tok-secret-0001")) << c.name;
  }
}

TEST(HttpTrace, RetriesAndFailuresAtOneV) {
  CmdFixture t;
  // A 503 and then a failure before sending. With --retries 1 there are two attempts, and the
  // final failure ends with exit code 4.
  t.Answer({FakeHttp::Status(503), FakeHttp::FailUnsent("Connection refused")});
  auto r = t.Run({"-v", "--retries", "1", "partner", "verify-email", "--token", "tok-secret-0001"});
  EXPECT_EQ(ExitOf(r), 4) << MessageOf(r);
  const auto lines = util::Split(t.err.str(), '\n');
  std::vector<std::string> traces;
  // Only lines starting with "* " are text trace lines; the rest of the error stream is ignored.
  for (const auto& l : lines) {
    if (l.starts_with("* ")) traces.push_back(l);
  }
  ASSERT_EQ(traces.size(), 2u) << t.err.str();
  // The first attempt names its status, its place "1/2", the retry delay and the reason. The
  // second names the transport failure and "2/2".
  EXPECT_TRUE(Has(traces[0], "-> 503 (")) << traces[0];
  EXPECT_TRUE(Has(traces[0], "attempt 1/2")) << traces[0];
  EXPECT_TRUE(Has(traces[0], "; retrying in ")) << traces[0];
  EXPECT_TRUE(traces[0].ends_with(": the gateway answered 503")) << traces[0];
  EXPECT_TRUE(Has(traces[1], "-> failed: Connection refused (")) << traces[1];
  EXPECT_TRUE(Has(traces[1], "attempt 2/2")) << traces[1];
}

TEST(HttpTrace, LogFormatSources) {
  struct Case {
    std::string name;
    Words flags;
    std::string file;      // defaults.logFormat in the configuration file; empty: no file
    std::string variable;  // TAMRIX_DEFAULTS_LOGFORMAT
    bool json;
  } cases[] = {
      {"default", {}, "", "", false},
      {"flag", {"--log-format", "json"}, "", "", true},
      {"flag in capitals", {"--log-format", "JSON"}, "", "", true},
      {"file", {}, "json", "", true},
      {"variable over the file", {}, "json", "text", false},
      {"flag over the variable", {"--log-format", "text"}, "", "json", false},
  };
  for (const auto& c : cases) {
    CmdFixture t;
    if (!c.file.empty()) t.WriteConfig("defaults:\n  logFormat: " + c.file + "\n");
    if (!c.variable.empty()) {
      // The variable is set both in the process environment and in the fixture's vars, so either
      // way of reading it sees the value.
      t.env.Set("TAMRIX_DEFAULTS_LOGFORMAT", c.variable);
      t.vars["TAMRIX_DEFAULTS_LOGFORMAT"] = c.variable;
    }
    t.Answer({FakeHttp::Status(204)});
    Words args = c.flags;
    for (const char* w : {"-v", "partner", "verify-email", "--token", "tok-secret-0001"})
      args.emplace_back(w);
    auto r = t.Run(args);
    ASSERT_EQ(ExitOf(r), 0) << c.name << ": " << MessageOf(r);
    std::string trace;
    for (const auto& l : util::Split(t.err.str(), '\n')) {
      // Keeps the last trace-looking line: text lines start with "* " and JSON lines with "{".
      if (l.starts_with("* ") || l.starts_with("{")) trace = l;
    }
    ASSERT_FALSE(trace.empty()) << c.name << "\n" << t.err.str();
    auto j = ParseOrdered(trace);
    // A text trace fails to parse as JSON, which this check reads as not json.
    EXPECT_EQ(!j.is_discarded(), c.json) << c.name << ": " << trace;
    if (c.json) {
      EXPECT_EQ(j.value("event", ""), "http.response") << trace;
      EXPECT_EQ(j.value("status", 0), 204) << trace;
      // The fixture's fixed clock gives a stable timestamp to compare.
      EXPECT_EQ(j.value("time", ""), "2030-03-17T17:46:40Z") << trace;
    }
  }
}

// An unknown log format is refused naming its source: from the flag a usage error, from the
// setting (file or variable) a configuration fault.
TEST(HttpTrace, UnknownLogFormatIsRefusedNamingItsSource) {
  struct Case {
    std::string name;
    Words flags;
    std::string file, variable, message;
    int exitCode;
  } cases[] = {
      {"flag",
       {"--log-format", "xml"},
       "",
       "",
       R"(invalid log format "xml" (from --log-format); valid: text, json)",
       2},
      {"variable",
       {},
       "",
       "yaml",
       R"(invalid log format "yaml" (from TAMRIX_DEFAULTS_LOGFORMAT); valid: text, json)",
       7},
      {"file", {}, "logfmt", "", "", 7},  // names the file, checked below
  };
  for (const auto& c : cases) {
    CmdFixture t;
    if (!c.file.empty()) t.WriteConfig("defaults:\n  logFormat: " + c.file + "\n");
    if (!c.variable.empty()) {
      t.env.Set("TAMRIX_DEFAULTS_LOGFORMAT", c.variable);
      t.vars["TAMRIX_DEFAULTS_LOGFORMAT"] = c.variable;
    }
    Words args = c.flags;
    for (const char* w : {"partner", "verify-email", "--token", "tok-secret-0001"}) args.emplace_back(w);
    auto r = t.Run(args);
    EXPECT_EQ(ExitOf(r), c.exitCode) << c.name;
    // The file case's message includes the fixture's config path, so it is built here instead of
    // in the table.
    const std::string want = c.message.empty()
                                 ? "invalid log format \"" + c.file + "\" (from defaults.logFormat in " +
                                       t.ConfigPath() + "); valid: text, json"
                                 : c.message;
    EXPECT_EQ(MessageOf(r), want) << c.name;
    // The hint is the same whatever the source. The refusal comes before any request is sent.
    EXPECT_EQ(HintOf(r), "pick one of the formats, e.g. --log-format json") << c.name;
    EXPECT_TRUE(t.Requests().empty()) << c.name;
  }
}

}  // namespace
}  // namespace tamrix::cli
