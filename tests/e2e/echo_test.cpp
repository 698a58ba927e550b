// What the real binary prints when a gateway echoes outside text back: the call's secrets in every
// form a gateway may have handled them in are hidden in the error line and in the -vvv trace alike
// (text and JSON lines), and characters a terminal would obey (C1 controls, DEL, bidi overrides,
// line separators) are escaped in error lines, traces and warnings.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/e2e_util.hpp"

namespace tamrix::e2e {
namespace {

class Echo : public SimCase {
 protected:
  // Every verify-email or login call is answered with `status` and the JSON `body`.
  void AnswerWith(const std::string& endpoint, int status, const std::string& body,
                  const json& headers = json::object()) const {
    json h = headers;
    h["Content-Type"] = "application/json";
    ASSERT_TRUE(sim().AddFault({{"endpoint", endpoint},
                                {"mode", "raw"},
                                {"status", status},
                                {"count", -1},
                                {"body", body},
                                {"headers", h}}));
  }
};

TEST_F(Echo, SecretsInEveryEchoedFormAreHiddenInTheErrorLineAndTheTrace) {
  // Each secret carries a core ("Vt9k", "Qz7") that every echoed form keeps as it is, so a leak of
  // any form shows up as the core.
  struct Case {
    std::string name;
    Words args;
    std::string stdinText;
    std::string endpoint;
    int status;
    std::string echoed;  // the secret as the gateway writes it inside a JSON string
    std::string core;
    int exitCode;
  };
  const std::string token = "Canary%2BVt9k%2FTok%3D1";  // given percent-encoded
  const Words verify = {"partner", "verify-email", "--token-stdin"};
  const std::string password = "Canary Qz7/Pw+1=x";
  const Words login = {"admin", "auth", "login", "--username", std::string(kSimAdmin), "--password-stdin"};
  const std::vector<Case> cases = {
      {"token as given", verify, token + "\n", "verify", 400, token, "Vt9k", 6},
      {"token percent-decoded", verify, token + "\n", "verify", 400, "Canary+Vt9k/Tok=1", "Vt9k", 6},
      {"token re-encoded in lower case", verify, token + "\n", "verify", 400, "Canary%2bVt9k%2fTok%3d1",
       "Vt9k", 6},
      {"token decoded, then JSON-escaped", verify, token + "\n", "verify", 400,
       R"(Canary\u002bVt9k\/Tok\u003d1)", "Vt9k", 6},
      {"password as given", login, password + "\n", "login", 401, password, "Qz7", 3},
      {"password query-escaped", login, password + "\n", "login", 401, "Canary+Qz7%2FPw%2B1%3Dx", "Qz7", 3},
      {"password percent-encoded with %20, lower case", login, password + "\n", "login", 401,
       "Canary%20Qz7%2fPw%2b1%3dx", "Qz7", 3},
      {"password JSON-escaped", login, password + "\n", "login", 401, R"(Canary\u0020Qz7\/Pw\u002B1=x)",
       "Qz7", 3},
  };
  for (const auto& c : cases) {
    for (const std::string format : {"text", "json"}) {
      SCOPED_TRACE(c.name + ", " + format + " trace");
      ASSERT_TRUE(sim().ClearFaults());
      AnswerWith(c.endpoint, c.status, R"({"detail":"rejected )" + c.echoed + R"( here"})");
      Words args = {"-vvv", "--log-format", format};
      args.insert(args.end(), c.args.begin(), c.args.end());
      auto r = Run(args, {}, c.stdinText);
      EXPECT_EQ(r.exitCode, c.exitCode) << Show(r);
      // The secret reached the gateway (so the echo is a real one) and came back nowhere.
      ASSERT_FALSE(RequestsTo(c.endpoint).empty());
      EXPECT_FALSE(Has(r.out + r.err, c.core)) << Show(r);
      // The error line keeps the gateway's words around the hidden secret.
      EXPECT_TRUE(Has(r.err, "error: ")) << r.err;
      EXPECT_TRUE(Has(r.err, "rejected [REDACTED] here\n")) << r.err;
    }
  }
}

TEST_F(Echo, CharactersATerminalWouldObeyAreEscapedInErrorLinesTracesAndWarnings) {
  // C1 CSI, NEL, DEL, right-to-left override, first-strong isolate, line separator.
  const std::string hostile = "\u009b31m\u0085\x7f\u202e\u2068\u2028";
  const std::vector<std::string> raw = {"\u009b", "\u0085", "\x7f", "\u202e", "\u2068", "\u2028"};
  auto assertEscaped = [&](const std::string& text) {
    for (const auto& r : raw)
      EXPECT_FALSE(Has(text, r)) << "raw U+" << std::hex << int(r.back()) << ": " << text;
  };
  AnswerWith("verify", 400, json{{"detail", "bad " + hostile}}.dump(), {{"X-Gw-Note", hostile}});
  for (const std::string format : {"text", "json"}) {
    SCOPED_TRACE(format);
    auto r = Run({"-vvv", "--log-format", format, "partner", "verify-email", "--token", "Tok-0123456789"});
    EXPECT_EQ(r.exitCode, 6) << Show(r);
    assertEscaped(r.out + r.err);
    EXPECT_TRUE(Has(r.err,
                    "error: PATCH /api/v1/identity/open/auth/partner/verify-email -> 400: bad "
                    "\\u009b31m\\u0085\\x7f\\u202e\\u2068\\u2028\n"))
        << r.err;
    if (format == "json") {
      // Every trace line is still one JSON object, and it says what the gateway sent.
      bool sawHeader = false;
      for (const auto& l : util::Split(r.err, '\n')) {
        if (!l.starts_with("{")) continue;
        auto j = json::parse(l, nullptr, false);
        ASSERT_FALSE(j.is_discarded()) << l;
        if (j.contains("headers") && j["headers"].contains("X-Gw-Note")) {
          EXPECT_EQ(j["headers"]["X-Gw-Note"], hostile);
          sawHeader = true;
        }
      }
      EXPECT_TRUE(sawHeader) << r.err;
    } else {
      EXPECT_TRUE(Has(r.err, "< X-Gw-Note: \\u009b31m\\u0085\\x7f\\u202e\\u2068\\u2028\n")) << r.err;
    }
  }

  // The base-URL warning shows the variable's value escaped.
  auto r = Run({"partner", "verify-email", "--token", "Tok-0123456789"},
               {{"TAMRIX_BASE_URL", sim().BaseURL() + "/x" + hostile}});
  assertEscaped(r.out + r.err);
  EXPECT_TRUE(Has(r.err, "WARNING: base URL overridden")) << Show(r);
}

}  // namespace
}  // namespace tamrix::e2e
