// The HTTP trace of the real binary against the simulator: what -v shows for retries and network
// failures, that results on standard output stay parseable, and that at -vvv, in text and in
// JSON, no password, token, verification token or attachment byte ever shows up in anything a
// run printed or wrote.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "e2e/e2e_util.hpp"
#include "e2e/own_sim.hpp"

namespace tamrix::e2e {
namespace {

// Each secret is a distinct marker. After every row has run, each one is searched for in all
// printed output and in every file under the home.
const std::string kAdminPassword = "Canary-Trace-Admin-Pw-4Rz8";
const std::string kWrongPassword = "Canary-Trace-Wrong-Pw-8Jt2";
const std::string kPartnerPassword = "Canary-Trace-Partner-Pw-6Mv1";
const std::string kFakeAccess = "CANARY-TRACE-AT-73hdQ";
const std::string kFakeRefresh = "CANARY-TRACE-RT-29fkW";
// Holds "+", "/" and "=", so its percent-encoded form differs from the raw text. The final checks
// look for both.
const std::string kFakeVerify = "CANARY+TRACE/VT=55";
const std::string kFileBytes = "CANARY-ATTACHMENT-BYTES-0x5e";

// A simulator of its own whose admin signs in with the canary password.
SimProcess* TraceSim() {
  // Started on the first call and then shared by every test in this file for the life of the
  // process.
  static const std::unique_ptr<SimProcess> sim = StartSimWithAdmin(kAdminPassword);
  return sim.get();
}

class Trace : public SimCase {
 protected:
  // Routes the SimCase helpers, such as sim() and RequestsTo, to this file's own simulator.
  SimProcess* simPtr() const override { return TraceSim(); }

  // The lines of a run's error output that are trace lines in text form.
  static std::vector<std::string> AttemptLines(const std::string& err) {
    std::vector<std::string> out;
    for (const auto& l : util::Split(err, '\n')) {
      if (l.starts_with("* ")) out.push_back(l);
    }
    return out;
  }
};

TEST_F(Trace, OneLinePerAttemptWithTheRetryAndResultsStayOnStdout) {
  // The first two sign-in attempts get 503 and the third succeeds. That gives three trace lines
  // and three recorded requests, numbered 1/4 to 3/4.
  ASSERT_TRUE(sim().AddFault({{"endpoint", "login"}, {"mode", "status"}, {"status", 503}, {"count", 2}}));
  auto r =
      Run({"-v", "--output", "json", "admin", "auth", "login", "--username", kSimAdmin, "--password-stdin"},
          {}, kAdminPassword + "\n");
  ASSERT_EQ(r.exitCode, 0) << Show(r);
  // Standard output holds the result and nothing else.
  EXPECT_FALSE(json::parse(r.out, nullptr, false).is_discarded()) << r.out;
  const auto lines = AttemptLines(r.err);
  ASSERT_EQ(lines.size(), 3u) << r.err;
  const std::string url = sim().BaseURL() + kLoginPath;
  const auto requests = RequestsTo("login");
  ASSERT_EQ(requests.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(lines[i]);
    const std::string status = i < 2 ? "503" : "200";
    EXPECT_TRUE(lines[i].starts_with("* POST " + url + " -> " + status + " ("));
    // Each trace line must name the request id the simulator recorded in that attempt's
    // X-Request-Id header, which ties line i to request i.
    EXPECT_TRUE(Has(lines[i], "attempt " + std::to_string(i + 1) + "/4, request id " +
                                  SimProcess::Header(requests[i], "X-Request-Id") + ")"));
    // Only the first two lines, the 503s, announce a retry and end with the gateway's answer.
    EXPECT_EQ(Has(lines[i], "; retrying in "), i < 2);
    EXPECT_EQ(lines[i].ends_with(": the gateway answered 503"), i < 2);
  }
}

// -q must not hide the -v trace of a failed connection. Port 1 refuses the connection, while the
// 300 ms timeout runs out long before the 3000 ms delay on verify ends.
TEST_F(Trace, NetworkFailuresShowAtOneVAlsoWhenQuiet) {
  struct Case {
    std::string name;
    EnvOverrides env;
    Words flags;
    std::optional<json> fault;
    std::string shows;
  } cases[] = {
      {"connection refused",
       {{"TAMRIX_BASE_URL", "https://127.0.0.1:1"}},
       {"--retries", "1"},
       std::nullopt,
       "-> failed: "},
      {"timeout",
       {},
       {"--timeout", "300ms", "--retries", "0"},
       json{{"endpoint", "verify"}, {"mode", "delay"}, {"delayMs", 3000}},
       "-> failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.fault) {
      ASSERT_TRUE(sim().AddFault(*c.fault));
    }
    Words args = {"-q", "-v"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    for (const char* w : {"partner", "verify-email", "--token-stdin"}) args.emplace_back(w);
    auto r = Run(args, c.env, kFakeVerify + "\n");
    // A verification that timed out after it was written may have been taken: not a plain network error.
    EXPECT_EQ(r.exitCode, c.name == "timeout" ? 5 : 4) << Show(r);
    const auto lines = AttemptLines(r.err);
    ASSERT_FALSE(lines.empty()) << r.err;
    for (const auto& l : lines) {
      EXPECT_TRUE(Has(l, c.shows)) << l;
      // The verification token travels in the query string, and every trace line must show it
      // replaced.
      EXPECT_TRUE(Has(l, "?token=[REDACTED] ")) << l;
    }
    EXPECT_EQ(r.out, "");
    // Clears the delay so it cannot affect the next case.
    ASSERT_TRUE(sim().ClearFaults());
  }
}

// One row of the canary run: a command line with what it needs, and the exit code it must end with.
struct Row {
  std::string name;
  Words args;  // "{fmt}" becomes the log format, "{verify}" the latest verification token
  std::string in;
  // An empty optional value is passed through unchanged. A present value has its placeholders
  // filled.
  EnvOverrides env{};
  // Added just before the run and cleared right after it.
  std::optional<json> fault{};
  int exitCode = 0;
};

TEST_F(Trace, NoSecretInAnythingAVeryVerboseRunPrintsOrWrites) {
  // Turns on auditing with a config naming the simulator admin as dev's user, so rows without
  // --username act as that admin.
  EnableAudit("environments:\n  dev:\n    auth:\n      username: " + std::string(kSimAdmin) + "\n");
  TempDir files;
  const std::string pdf = files.WriteFile("scan.pdf", "%PDF-1.4\n" + kFileBytes + "\n");
  const std::string partner =
      files.WriteFile("partner.yaml",
                      "companyname: C\nemail: e@x.example\ncountrycode: BA\njurisdiction: BA\nusername: u\n"
                      "useremail: u@x.example\nname: N\nsurname: S\nphonenumber: '1'\naddress: A\n"
                      "websiteurl: https://x.example\ndocumentnumber: DOC-text\n");
  const EnvOverrides unreachable = {{"TAMRIX_BASE_URL", "https://127.0.0.1:1"}};
  // Builds an echo fault for `count` calls. A count of 4 covers every attempt of a retried call
  // (n/4, as the trace test shows), so those rows end with 5.
  auto echo = [](const std::string& endpoint, int status, int count) {
    return json{{"endpoint", endpoint}, {"mode", "echo"}, {"status", status}, {"count", count}};
  };
  const std::vector<Row> rows = {
      {"sign-in", {"admin", "auth", "login", "--password-stdin"}, kAdminPassword + "\n"},
      {"wrong password", {"admin", "auth", "login", "--password-stdin"}, kWrongPassword + "\n", {}, {}, 3},
      {"sign-in echoed back in a 400",
       {"admin", "auth", "login", "--password-stdin"},
       kAdminPassword + "\n",
       {},
       echo("login", 400, 1),
       6},
      {"sign-in echoed back in 500s, retried",
       {"admin", "auth", "login", "--password-stdin"},
       kAdminPassword + "\n",
       {},
       echo("login", 500, 4),
       5},
      {"sign-in, gateway unreachable",
       {"--retries", "1", "admin", "auth", "login", "--password-stdin"},
       kAdminPassword + "\n",
       unreachable,
       {},
       4},
      {"sign-in again", {"admin", "auth", "login"}, "", {{"TAMRIX_PASSWORD", kAdminPassword}}},
      {"whoami", {"admin", "auth", "whoami"}, ""},
      {"document with an attachment",
       {"admin", "docs", "create", "--document-number", "DOC-{fmt}", "--tax-id", "T", "--document-type",
        "IdCard", "--file", pdf},
       ""},
      {"document for a token the gateway does not know",
       {"admin", "docs", "create", "--username", "ghost", "--document-number", "X", "--tax-id", "T",
        "--document-type", "IdCard"},
       "",
       {},
       {},
       3},
      {"document echoed back in a 400",
       {"admin", "docs", "create", "--document-number", "X", "--tax-id", "T", "--document-type", "IdCard"},
       "",
       {},
       echo("documents", 400, 1),
       6},
      {"document echoed back in 502s, retried",
       {"admin", "docs", "create", "--document-number", "X", "--tax-id", "T", "--document-type", "IdCard"},
       "",
       {},
       echo("documents", 502, 4),
       5},
      {"registration",
       {"partner", "register", "--from-file", partner, "--tax-id", "T-{fmt}", "--document-number",
        "DOC-{fmt}", "--password-stdin"},
       kPartnerPassword + "\n"},
      {"registration for an unknown document",
       {"partner", "register", "--from-file", partner, "--tax-id", "T-x-{fmt}", "--document-number", "NOPE",
        "--password-stdin"},
       kPartnerPassword + "\n",
       {},
       {},
       6},
      {"registration echoed back in a 400",
       {"partner", "register", "--from-file", partner, "--tax-id", "T-e-{fmt}", "--password-stdin"},
       kPartnerPassword + "\n",
       {},
       echo("signup", 400, 1),
       6},
      {"registration echoed back in 503s, retried",
       {"partner", "register", "--from-file", partner, "--tax-id", "T-e-{fmt}", "--password-stdin"},
       kPartnerPassword + "\n",
       {},
       echo("signup", 503, 4),
       5},
      {"registration, gateway unreachable",
       {"--retries", "0", "partner", "register", "--from-file", partner, "--tax-id", "T-u-{fmt}",
        "--password-stdin"},
       kPartnerPassword + "\n",
       unreachable,
       {},
       4},
      {"verification echoed back in a 400",
       {"partner", "verify-email", "--token", "{verify}"},
       "",
       {},
       echo("verify", 400, 1),
       6},
      {"verification", {"partner", "verify-email", "--token-stdin"}, "{verify}\n"},
      {"verification with a used token",
       {"partner", "verify-email"},
       "",
       {{"TAMRIX_PARTNER_TOKEN", "{verify}"}},
       {},
       6},
      {"verification with an unknown token echoed back in 500s, retried",
       {"partner", "verify-email", "--token", kFakeVerify},
       "",
       {},
       echo("verify", 500, 4),
       5},
      {"verification, gateway unreachable",
       {"--retries", "1", "partner", "verify-email", "--token-stdin"},
       kFakeVerify + "\n",
       unreachable,
       {},
       4},
      {"sign-out", {"admin", "auth", "logout"}, ""},
  };

  std::string printed;  // everything every run wrote on standard output and error
  std::set<std::string> issuedTokens;
  // Runs after each row and gathers every access and refresh token ever cached. Tokens removed
  // later by sign-out are still searched for at the end.
  auto collectTokens = [&] {
    auto cache = json::parse(ReadOr(TokensPath()).value_or("{}"), nullptr, false);
    if (cache.is_discarded() || !cache.contains("entries")) return;
    for (const auto& [key, e] : cache["entries"].items()) {
      for (const char* k : {"accessToken", "refreshToken"}) {
        if (!e.value(k, "").empty()) issuedTokens.insert(e.value(k, ""));
      }
    }
  };
  // A cached token for a user the gateway never signed in, so the gateway answers 401.
  auto seedGhost = [&] {
    auto cache = json::parse(ReadOr(TokensPath()).value_or("{}"), nullptr, false);
    ASSERT_FALSE(cache.is_discarded());
    cache["entries"]["dev/ghost"] = {{"env", "dev"},
                                     {"username", "ghost"},
                                     {"accessToken", kFakeAccess},
                                     {"refreshToken", kFakeRefresh},
                                     {"expiresAt", "2999-01-01T00:00:00Z"}};
    ASSERT_TRUE(util::WriteFileAtomic(TokensPath(), cache.dump(2), 0600));
  };
  // The token of the newest mail, or empty if there is none. "{verify}" is replaced with this
  // value.
  auto latestVerifyToken = [&] {
    auto mail = sim().Outbox();
    return mail.empty() ? std::string() : mail.back().value("token", "");
  };
  // Replaces every occurrence of a placeholder. The search resumes after the inserted text, so a
  // value that itself contains a placeholder cannot loop. For example, "DOC-{fmt}" on the json
  // pass becomes "DOC-json", which keeps the two passes' registrations distinct.
  auto fill = [](std::string text, const std::string& fmt, const std::string& verify) {
    for (const auto& [from, to] : {std::pair<std::string, std::string>{"{fmt}", fmt}, {"{verify}", verify}}) {
      for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
      }
    }
    return text;
  };

  // The full row list runs twice, once per log format, against the same simulator and home. The
  // outbox, the cache and the audit log build up across both passes.
  for (const std::string fmt : {"text", "json"}) {
    for (const auto& row : rows) {
      SCOPED_TRACE(fmt + ": " + row.name);
      if (row.name == "document for a token the gateway does not know") seedGhost();
      const std::string verify = latestVerifyToken();
      Words args = {"-vvv", "--log-format", fmt};
      for (const auto& a : row.args) args.push_back(fill(a, fmt, verify));
      EnvOverrides env;
      for (const auto& [k, v] : row.env) env[k] = v ? std::optional(fill(*v, fmt, verify)) : v;
      if (row.fault) {
        ASSERT_TRUE(sim().AddFault(*row.fault));
      }
      auto r = Run(args, env, fill(row.in, fmt, verify));
      ASSERT_TRUE(sim().ClearFaults());
      EXPECT_EQ(r.exitCode, row.exitCode) << Show(r);
      EXPECT_FALSE(r.timedOut);
      printed += "\n--- " + fmt + ": " + row.name + "\n" + r.out + "\n" + r.err;
      collectTokens();

      // The trace is there (every call carries a secret, so it shows a redaction), in its format, and
      // never on standard output.
      const bool callsGateway = row.name != "whoami" && row.name != "sign-out";
      if (callsGateway) {
        EXPECT_TRUE(Has(r.err, "[REDACTED]")) << r.err;
        bool traced = false;
        for (const auto& l : util::Split(r.err, '\n')) {
          // In json format, each line of standard error that starts with "{" must parse, and at
          // least one must be an event starting with "http.".
          if (fmt == "json" && l.starts_with("{")) {
            auto j = json::parse(l, nullptr, false);
            EXPECT_FALSE(j.is_discarded()) << l;
            traced = traced || (!j.is_discarded() && j.value("event", "").starts_with("http."));
          }
          traced = traced || (fmt == "text" && (l.starts_with("* ") || l.starts_with("> ")));
        }
        EXPECT_TRUE(traced) << r.err;
      }
      // Standard output carries results only: no redaction marker, no json trace event name, and
      // no text trace line.
      EXPECT_FALSE(Has(r.out, "[REDACTED]") || Has(r.out, "http.re") || Has(r.out, "* POST")) << r.out;
    }
  }

  std::vector<std::string> verifyTokens = {kFakeVerify};
  for (const auto& m : sim().Outbox()) verifyTokens.push_back(m.value("token", ""));
  // The fake token plus at least one mail per successful registration pass, one in text and one in
  // json, gives at least 3.
  ASSERT_GE(verifyTokens.size(), 3u);
  ASSERT_FALSE(issuedTokens.empty());
  // The ghost's planted tokens count as issued tokens, so they are exempt only inside tokens.json.
  issuedTokens.insert(kFakeAccess);
  issuedTokens.insert(kFakeRefresh);

  // Every file the runs wrote: configuration, token cache and index, audit log, locks.
  std::vector<std::pair<std::string, std::string>> written;
  // Each regular file under the home is captured once, after all rows, with unreadable files taken
  // as empty.
  for (const auto& e : std::filesystem::recursive_directory_iterator(home.Root())) {
    if (e.is_regular_file()) written.emplace_back(e.path().string(), ReadOr(e.path().string()).value_or(""));
  }
  // An empty audit log would let every search of it pass without testing anything.
  ASSERT_FALSE(ReadOr(AuditPath()).value_or("").empty());

  auto check = [&](const std::string& secret, bool isToken) {
    ASSERT_FALSE(secret.empty());
    // On a failure, the message shows up to 600 characters before the match and 1200 in all, so
    // the leak can be seen in context.
    EXPECT_FALSE(Has(printed, secret))
        << "printed: " << secret << "\n"
        << printed.substr(printed.find(secret) > 600 ? printed.find(secret) - 600 : 0, 1200);
    for (const auto& [path, text] : written) {
      // tokens.json is the token cache itself (0600): holding the tokens is its job. Passwords and
      // everything else are still searched for in it.
      if (isToken && path == TokensPath()) continue;
      EXPECT_FALSE(Has(text, secret)) << path << ": " << secret;
    }
  };
  for (const auto& s : {kAdminPassword, kWrongPassword, kPartnerPassword, kFileBytes}) check(s, false);
  for (const auto& s : verifyTokens) check(s, false);
  // kFakeVerify percent-encoded: "+" becomes %2B, "/" becomes %2F and "=" becomes %3D, as it would
  // appear in a query string.
  check("CANARY%2BTRACE%2FVT%3D55", false);
  for (const auto& s : issuedTokens) check(s, true);
}

}  // namespace
}  // namespace tamrix::e2e
