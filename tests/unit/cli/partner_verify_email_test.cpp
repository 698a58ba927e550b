// partner verify-email on the fixture: the token sources in their order (the variable read through
// the factory), the warning for --token, the request, the result and the single-use hint.
#include "cli/cmd/partner_verify_email.hpp"

#include <gtest/gtest.h>

#include "api/identity.hpp"
#include "cli/password.hpp"
#include "unit/cli/cmd_fixture.hpp"

namespace tamrix::cli {
namespace {

using namespace testing;

// Each case runs the whole command on a fresh fixture and checks which source supplies the token.
// The order is --token, then --token-stdin, then TAMRIX_PARTNER_TOKEN. A value that is blank after
// trimming falls through to the next source. When all three are blank or absent, the command fails
// with a usage error.
TEST(PartnerVerifyEmail, TokenSources) {
  struct Case {
    std::string name;
    Words flags;
    std::string in;
    std::optional<std::string> variable;  // TAMRIX_PARTNER_TOKEN as factory.getenv answers it
    std::string token;                    // sent; empty: the usage error
    bool warned = false;
  };
  // Two cases show the two ends. "flag beats stdin and the variable" gives all three sources and
  // expects tok-flag-0001 plus the warning. "blank sources" gives all three, each blank after
  // trimming (tabs, spaces, a lone newline), and expects the usage error.
  const std::vector<Case> cases = {
      {"flag, with its warning", {"--token", "tok-flag-0001"}, "", std::nullopt, "tok-flag-0001", true},
      {"flag beats stdin and the variable",
       {"--token", "tok-flag-0001", "--token-stdin"},
       "tok-stdin-0001\n",
       "tok-env-0001",
       "tok-flag-0001",
       true},
      {"flag trimmed", {"--token", " \ttok-flag-0001\u00a0 "}, "", std::nullopt, "tok-flag-0001", true},
      {"stdin, first line, trimmed",
       {"--token-stdin"},
       " tok-stdin-0001 \r\nsecond\n",
       "tok-env-0001",
       "tok-stdin-0001"},
      {"stdin without a line end", {"--token-stdin"}, "tok-stdin-0001", std::nullopt, "tok-stdin-0001"},
      {"a blank flag falls through to stdin",
       {"--token", "  ", "--token-stdin"},
       "tok-stdin-0001\n",
       std::nullopt,
       "tok-stdin-0001"},
      {"stdin is read only when asked for", {}, "tok-stdin-0001\n", "tok-env-0001", "tok-env-0001"},
      {"empty stdin falls through to the variable", {"--token-stdin"}, "", "tok-env-0001", "tok-env-0001"},
      {"the variable, trimmed", {}, "", " tok-env-0001\n", "tok-env-0001"},
      {"no source", {}, "", std::nullopt, ""},
      {"blank sources", {"--token", " ", "--token-stdin"}, " \n", "\t", ""},
  };
  for (const auto& c : cases) {
    // Each case gets a new fixture, so captured output, queued answers, recorded requests and the
    // clientsBuilt count cannot carry over from the previous case.
    CmdFixture t;
    t.in = c.in;
    // Leaving the key out of vars models an unset variable. This is different from a variable set
    // to blank, like the "\t" in the last case.
    if (c.variable) t.vars["TAMRIX_PARTNER_TOKEN"] = *c.variable;
    // One 204 answer is queued per case. Cases that reach the request consume it; usage-error
    // cases leave it unused.
    t.Answer({FakeHttp::Status(204)});
    Words args = {"partner", "verify-email"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto r = t.Run(args);

    // The warning appears only when the --token value is the one sent. A blank --token that falls
    // through to stdin prints no warning, as the "a blank flag falls through to stdin" case shows.
    EXPECT_EQ(Has(t.err.str(), kTokenFlagWarning), c.warned) << c.name << "\n" << t.err.str();
    // In every case, including the failures, no token value may show up in standard output, the
    // error stream or the error message.
    for (const char* secret : {"tok-flag-0001", "tok-stdin-0001", "tok-env-0001"}) {
      EXPECT_FALSE(Has(t.out.str() + t.err.str() + MessageOf(r), secret)) << c.name << " shows " << secret;
    }
    // An empty expected token marks the cases that must stop with the usage error instead of
    // sending anything.
    if (c.token.empty()) {
      EXPECT_EQ(ExitOf(r), 2) << c.name;
      EXPECT_EQ(CodeOf(r), "USAGE_ERROR") << c.name;
      // An empty standard input is named as such, since the user gave that source.
      const bool fromStdin = std::ranges::find(c.flags, std::string("--token-stdin")) != c.flags.end();
      EXPECT_EQ(MessageOf(r),
                fromStdin ? "token required: standard input was empty (--token-stdin) and "
                            "TAMRIX_PARTNER_TOKEN is not set"
                          : "token required: pass --token, --token-stdin, or set TAMRIX_PARTNER_TOKEN")
          << c.name;
      // The usage error comes before any HTTP client is built, so there is no request and
      // clientsBuilt stays at zero.
      EXPECT_TRUE(t.Requests().empty()) << c.name;
      EXPECT_EQ(t.clientsBuilt, 0) << c.name;
      continue;
    }
    ASSERT_EQ(ExitOf(r), 0) << c.name << ": " << MessageOf(r);
    ASSERT_EQ(t.Requests().size(), 1u) << c.name;
    // The token travels in the query string. These tokens hold only letters, digits and hyphens,
    // so plain concatenation gives the expected URL.
    EXPECT_EQ(t.Requests()[0].url, CmdFixture::URLOf(api::kVerifyEmailPath) + "?token=" + c.token) << c.name;
  }
}

// The token comes from the variable, and each case checks its form-style escaping. '+', '/' and
// '=' become %XX escapes and a space becomes '+'. An existing "%2B" passes through unchanged,
// while a bare trailing '%' becomes "%25".
TEST(PartnerVerifyEmail, TheTokenIsEscapedInTheQuery) {
  struct Case {
    std::string token;
    std::string query;
  };
  const std::vector<Case> cases = {
      {"a+b/c=d", "token=a%2Bb%2Fc%3Dd"},
      {"a b", "token=a+b"},
      {"a%2Bb", "token=a%2Bb"},
      {"100%", "token=100%25"},
  };
  for (const auto& c : cases) {
    CmdFixture t;
    t.vars["TAMRIX_PARTNER_TOKEN"] = c.token;
    t.Answer({FakeHttp::Status(204)});
    auto r = t.Run({"partner", "verify-email"});
    ASSERT_EQ(ExitOf(r), 0) << c.token << ": " << MessageOf(r);
    ASSERT_EQ(t.Requests().size(), 1u) << c.token;
    // The request is a PATCH with an empty body, so the query is the only place the token appears.
    EXPECT_EQ(t.Requests()[0].method, "PATCH");
    EXPECT_EQ(t.Requests()[0].url, CmdFixture::URLOf(api::kVerifyEmailPath) + "?" + c.query) << c.token;
    EXPECT_EQ(t.Requests()[0].body, "");
  }
}

// Each server answer maps to an exit code, an error code and a hint. The token hint appears only
// on 400, including when the server's detail text echoes the token back.
TEST(PartnerVerifyEmail, RendersTheResultAndExplainsARefusal) {
  struct Case {
    std::string name;
    FakeHttp::Outcome answer;
    int exit;
    std::string code;
    std::string hint;
  };
  const std::vector<Case> cases = {
      {"204", FakeHttp::Status(204), 0, "", ""},
      {"400", FakeHttp::Status(400, R"({"detail":"Invalid or expired verification token."})"), 6,
       "BAD_REQUEST", std::string(api::kVerifyTokenHint)},
      {"400 echoing the token", FakeHttp::Status(400, R"({"detail":"token tok-env-0001 unknown"})"), 6,
       "BAD_REQUEST", std::string(api::kVerifyTokenHint)},
      {"404", FakeHttp::Status(404, ""), 6, "NOT_FOUND", ""},
      {"502", FakeHttp::Status(502, "<html>bad gateway</html>"), 5, "SERVER_ERROR", ""},
  };
  for (const auto& c : cases) {
    CmdFixture t;
    t.vars["TAMRIX_PARTNER_TOKEN"] = "tok-env-0001";
    t.Answer({c.answer});
    // With --retries 0 only the one queued answer is used, so the 502 case ends after a single
    // attempt. --output json makes the success output parseable below.
    auto r = t.Run({"--retries", "0", "--output", "json", "partner", "verify-email"});
    EXPECT_EQ(ExitOf(r), c.exit) << c.name << ": " << MessageOf(r);
    EXPECT_EQ(CodeOf(r), c.code) << c.name;
    EXPECT_EQ(HintOf(r), c.hint) << c.name;
    // The "400 echoing the token" case puts tok-env-0001 in the server's detail. It must still be
    // absent from the message and from both streams.
    EXPECT_FALSE(Has(MessageOf(r) + t.out.str() + t.err.str(), "tok-env-0001"))
        << c.name << ": " << MessageOf(r);
    // A failed verification writes nothing to standard output; only the error result carries the
    // outcome.
    if (c.exit != 0) {
      EXPECT_EQ(t.out.str(), "") << c.name;
      continue;
    }
    // ParseOrdered keeps key order, so this also checks that "status" comes before "note".
    EXPECT_EQ(ParseOrdered(t.out.str()),
              (nlohmann::ordered_json{{"status", "verified"},
                                      {"note", "Partner status flipped to ACTIVE on the server."}}))
        << t.out.str();
  }
}

}  // namespace
}  // namespace tamrix::cli
