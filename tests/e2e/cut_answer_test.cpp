// Answers that break off at every point of the header block, from a gateway on a raw socket: once
// a 2xx status line has arrived for a POST or PATCH, the gateway has carried the operation out,
// and sending it again would create a second document or spend a single-use token.
#include <chrono>
#include <string>
#include <vector>

#include "e2e/e2e_util.hpp"
#include "e2e/raw_gateway.hpp"

namespace tamrix::e2e {
namespace {

using End = RawGateway::End;

class CutAnswer : public HomeCase {
 protected:
  void SetUp() override {
    WriteTokens({{{"env", "dev"},
                  {"username", "bob"},
                  {"accessToken", "at-bob"},
                  {"expiresAt", "2099-01-01T00:00:00Z"}}});
  }
  // Runs a command against `gw` with three retries and a short timeout.
  RunResult RunAgainst(const RawGateway& gw, const Words& args, const EnvOverrides& env = {}) const {
    Words all = {"--insecure", "--base-url", gw.BaseURL(), "--retries", "3", "--timeout", "700ms"};
    all.insert(all.end(), args.begin(), args.end());
    return Run(all, env);
  }
  static Words CreateDocument() {
    return {"admin", "documents",       "create", "--username", "bob", "--document-number",
            "D-1",   "--document-type", "IdCard", "--tax-id",   "T-1"};
  }
  static Words VerifyEmail() { return {"partner", "verify-email", "--token", "some-token"}; }
  static Words RegisterPartner() {
    return {"partner",
            "register",
            "--company-name",
            "C",
            "--email",
            "e@x.example",
            "--country-code",
            "BA",
            "--jurisdiction",
            "bam",
            "--user-name",
            "u",
            "--user-email",
            "u@x.example",
            "--name",
            "N",
            "--surname",
            "S",
            "--phone-number",
            "1",
            "--address",
            "A",
            "--website-url",
            "https://x.example",
            "--tax-id",
            "T-1",
            "--document-number",
            "DOC-1"};
  }
};

TEST_F(CutAnswer, AnAcceptedOperationIsNeverSentAgainWhateverBreaksAfterItsStatusLine) {
  struct Case {
    std::string name;
    RawGateway::Answer answer;
  };
  const std::vector<Case> cuts = {
      {"reset after the status line and one header",
       {"HTTP/1.1 201 Created\r\nContent-Type: application/json\r\n", End::Reset}},
      {"close inside a header line", {"HTTP/1.1 201 Created\r\nContent-Type: application/js", End::Close}},
      {"silence after the headers began until the timeout",
       {"HTTP/1.1 201 Created\r\nContent-Type: application/json\r\n", End::Hang}},
      {"reset right after the status line", {"HTTP/1.1 204 No Content\r\n", End::Reset}},
  };
  for (const auto& cut : cuts) {
    for (const auto& [what, args] :
         {std::pair{"documents", CreateDocument()}, std::pair{"verify", VerifyEmail()}}) {
      SCOPED_TRACE(cut.name + " / " + what);
      RawGateway gw([&](int, const std::string&) { return cut.answer; });
      auto r = RunAgainst(gw, args);
      EXPECT_EQ(r.exitCode, 5) << Show(r);
      EXPECT_TRUE(Has(r.err, "the gateway accepted the request, but its answer was cut short")) << r.err;
      EXPECT_TRUE(Has(r.err,
                      "hint:  the operation has most likely taken effect: check its result before "
                      "running it again"))
          << r.err;
      EXPECT_EQ(gw.Requests().size(), 1u) << "the operation was sent again";
      EXPECT_EQ(r.out, "") << "no success may be shown";
    }
  }
}

// A sign-in whose answer broke off after its 2xx status line changed nothing that a second sign-in
// would repeat: the advice says that running it again is safe, and no token is kept.
TEST_F(CutAnswer, ASignInCutShortAfterItWasAcceptedIsSafeToRunAgain) {
  RawGateway gw([](int, const std::string&) {
    return RawGateway::Answer{"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n", End::Reset};
  });
  Words args = {"--insecure", "--base-url", gw.BaseURL(), "--retries", "3",          "--timeout",
                "700ms",      "admin",      "auth",       "login",     "--username", "carol"};
  auto r = Run(args, {{"TAMRIX_PASSWORD", "Pw-carol"}});
  EXPECT_EQ(r.exitCode, 5) << Show(r);
  EXPECT_TRUE(Has(r.err, "hint:  a sign-in changes nothing on the gateway: running it again is safe\n"))
      << r.err;
  EXPECT_FALSE(Has(r.err, "check its result")) << r.err;
  EXPECT_EQ(gw.Requests().size(), 1u);
  EXPECT_EQ(r.out, "");
}

// A create, register or verify request the gateway read and never answered (a close, a reset, a
// status line cut before its end, silence until the timeout) may have been carried out: it is sent
// once, and the command says to check before running it again. A sign-in, whose repeat is
// harmless, is sent again; so is a request that never left (a refused connection).
TEST_F(CutAnswer, AOneWayRequestWrittenWithoutAnAnswerIsSentOnce) {
  const std::vector<std::pair<std::string, RawGateway::Answer>> faults = {
      {"close without a byte", {"", End::Close}},
      {"reset without a byte", {"", End::Reset}},
      {"status line cut before its end", {"HTTP/1.1 20", End::Close}},
      {"status line cut in its reason", {"HTTP/1.1 201 Crea", End::Close}},
      {"silence until the timeout", {"", End::Hang}},
  };
  const std::vector<std::tuple<std::string, Words, std::string>> commands = {
      {"documents", CreateDocument(),
       "the document may have been created; check before running the command again"},
      {"register", RegisterPartner(),
       "the partner may have been registered; check before running the command again"},
      {"verify", VerifyEmail(), "the e-mail address may have been verified"},
  };
  for (const auto& [fault, answer] : faults) {
    for (const auto& [what, args, hint] : commands) {
      SCOPED_TRACE(fault + " / " + what);
      RawGateway gw([&](int, const std::string&) { return answer; });
      auto r = RunAgainst(gw, args, {{"TAMRIX_PASSWORD", "Partner-Pass-1"}});
      EXPECT_EQ(r.exitCode, 5) << Show(r);
      EXPECT_TRUE(Has(r.err, "the request reached the gateway, but no answer came back")) << r.err;
      EXPECT_TRUE(Has(r.err, "hint:  " + hint)) << r.err;
      EXPECT_EQ(gw.Requests().size(), 1u) << "the request was sent again";
      EXPECT_EQ(r.out, "");
    }
  }
  // A sign-in goes again after the same faults, within --retries.
  for (const auto& [fault, answer] : faults) {
    SCOPED_TRACE(fault + " / sign-in");
    RawGateway gw([&](int, const std::string&) { return answer; });
    auto r = RunAgainst(gw, {"--no-prompt", "admin", "auth", "login", "--username", "bob"},
                        {{"TAMRIX_PASSWORD", "admin-pass"}});
    EXPECT_EQ(r.exitCode, 4) << Show(r);
    EXPECT_EQ(gw.Requests().size(), 4u);
  }
}

// A refused connection sent nothing: every command tries again, within --retries.
TEST_F(CutAnswer, ARefusedConnectionIsTriedAgain) {
  std::string base;
  {
    RawGateway gone([](int, const std::string&) { return RawGateway::Answer{}; });
    base = gone.BaseURL();
  }
  for (const auto& [what, args] :
       {std::pair{"documents", CreateDocument()}, std::pair{"register", RegisterPartner()},
        std::pair{"verify", VerifyEmail()}}) {
    SCOPED_TRACE(what);
    Words all = {"-v", "--insecure", "--base-url", base, "--retries", "2"};
    all.insert(all.end(), args.begin(), args.end());
    auto r = Run(all, {{"TAMRIX_PASSWORD", "Partner-Pass-1"}});
    EXPECT_EQ(r.exitCode, 4) << Show(r);
    EXPECT_TRUE(Has(r.err, "attempt 3/3")) << r.err;
    EXPECT_FALSE(Has(r.err, "reached the gateway")) << r.err;
  }
}

// The gateway's waits do not use up --retries: three 429 answers asking for a second each, then
// the answer, with no retries at all.
TEST_F(CutAnswer, TooManyRequestsAnswersAreWaitedForBeyondTheRetries) {
  RawGateway gw([](int n, const std::string&) {
    if (n <= 2) {
      return RawGateway::Answer{
          "HTTP/1.1 429 Too Many Requests\r\nRetry-After: 1\r\nContent-Length: 0\r\nConnection: "
          "close\r\n\r\n",
          End::Close};
    }
    return RawGateway::Answer{"HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n", End::Close};
  });
  auto r = Run({"--insecure", "--base-url", gw.BaseURL(), "--retries", "0", "partner", "verify-email",
                "--token", "some-token"});
  EXPECT_EQ(r.exitCode, 0) << Show(r);
  EXPECT_EQ(gw.Requests().size(), 3u);
  EXPECT_TRUE(
      Has(r.err, "notice: the gateway answered 429 and asked to wait 1s; waiting before trying again\n"))
      << r.err;
}

// An error answer in another encoding than UTF-8 is shown, its stray bytes escaped.
TEST_F(CutAnswer, AnErrorBodyThatIsNotUtf8IsShownEscaped) {
  const std::string body = "{\"title\":\"Ung\xfcltiges Token \xff\"}";
  RawGateway gw([&](int, const std::string&) {
    return RawGateway::Answer{
        "HTTP/1.1 400 Bad Request\r\nContent-Type: application/json\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body,
        End::Close};
  });
  auto r = RunAgainst(gw, VerifyEmail());
  EXPECT_EQ(r.exitCode, 6) << Show(r);
  EXPECT_TRUE(Has(r.err, "-> 400: Ung\\xfcltiges Token \\xff")) << r.err;
  EXPECT_FALSE(Has(r.err, "(no body)")) << r.err;
}

// A complete 2xx answer that names no document: the document may exist, so the user is told to
// look before creating it again.
TEST_F(CutAnswer, ADocumentAnswerWithoutAnIdIsAServerError) {
  const std::vector<std::string> bodies = {"", "{}", R"({"documentNumber":"D-1"})"};
  for (const auto& body : bodies) {
    SCOPED_TRACE(body);
    RawGateway gw([&](int, const std::string&) {
      return RawGateway::Answer{"HTTP/1.1 201 Created\r\nContent-Type: application/json\r\nContent-Length: " +
                                    std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body,
                                End::Close};
    });
    auto r = RunAgainst(gw, CreateDocument());
    EXPECT_EQ(r.exitCode, 5) << Show(r);
    EXPECT_TRUE(Has(r.err,
                    "error: POST /api/v1/identity/protected/verification-documents: the gateway answered "
                    "201 without a document id"))
        << r.err;
    EXPECT_TRUE(Has(r.err, "hint:  the operation has most likely taken effect")) << r.err;
    EXPECT_EQ(gw.Requests().size(), 1u);
  }
}

// A header block that goes on past 256 KiB, in many lines or in one, ends the exchange with an
// error that says so, once: asking again would only fetch the same flood.
TEST_F(CutAnswer, AHeaderBlockPastItsLimitIsRefusedWithoutARetry) {
  const std::string manyLines = [] {
    std::string h;
    for (int i = 0; i < 20000; ++i) h += "X-Pad-" + std::to_string(i) + ": " + std::string(40, 'a') + "\r\n";
    return h;
  }();
  const std::string oneLine = "X-Pad: " + std::string(std::size_t{20} << 20, 'a') + "\r\n";
  for (int status : {503, 200}) {
    for (const std::string* headers : {&manyLines, &oneLine}) {
      SCOPED_TRACE(std::to_string(status) + (headers == &oneLine ? " one line" : " many lines"));
      RawGateway gw([&](int, const std::string&) {
        return RawGateway::Answer{"HTTP/1.1 " + std::to_string(status) + " X\r\n" + *headers + "\r\n{}",
                                  End::Close};
      });
      auto r = RunAgainst(gw, VerifyEmail());
      EXPECT_EQ(r.exitCode, 5) << Show(r);
      EXPECT_TRUE(Has(r.err, "the answer's header block is larger than 256 KiB")) << r.err.substr(0, 2000);
      EXPECT_FALSE(Has(r.err, "memory")) << r.err.substr(0, 2000);
      EXPECT_EQ(gw.Requests().size(), 1u);
    }
  }
}

}  // namespace
}  // namespace tamrix::e2e
