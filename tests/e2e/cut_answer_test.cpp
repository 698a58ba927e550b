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
  RunResult RunAgainst(const RawGateway& gw, const Words& args) const {
    Words all = {"--insecure", "--base-url", gw.BaseURL(), "--retries", "3", "--timeout", "700ms"};
    all.insert(all.end(), args.begin(), args.end());
    return Run(all);
  }
  static Words CreateDocument() {
    return {"admin", "documents",       "create", "--username", "bob", "--document-number",
            "D-1",   "--document-type", "IdCard", "--tax-id",   "T-1"};
  }
  static Words VerifyEmail() { return {"partner", "verify-email", "--token", "some-token"}; }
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

// A status line that breaks off before its end is no answer at all: the request is tried again
// as for a refused connection, within --retries.
TEST_F(CutAnswer, AStatusLineCutBeforeItsEndIsRetried) {
  for (const char* part : {"HTTP/1.1 20", "HTTP/1.1 201 Crea"}) {
    SCOPED_TRACE(part);
    RawGateway gw([&](int, const std::string&) { return RawGateway::Answer{part, End::Close}; });
    auto r = RunAgainst(gw, VerifyEmail());
    EXPECT_EQ(r.exitCode, 4) << Show(r);
    EXPECT_EQ(gw.Requests().size(), 4u);
  }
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
