// Gateway faults through the real binary: for each fault the simulator injects, the category
// (exit code), the error code in the audit log and the number of attempts that reached the gateway.
// Every run also proves the command ends: a hang would trip the runner's guard.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

#include "e2e/e2e_util.hpp"

namespace tamrix::e2e {
namespace {

class FaultMatrix : public SimCase {};

struct FaultCase {
  const char* name;
  json fault;               // endpoint "verify" is filled in
  int exitCode;             // the error category
  const char* auditCode;    // the audit line's errorCode
  size_t attempts;          // requests the gateway saw (retries default to 3: at most 4)
  const char* errContains;  // a piece of the "error: " line
};

TEST_F(FaultMatrix, VerifyEmailUnderEachFault) {
  const std::vector<FaultCase> cases = {
      // Once a burst is spent the gateway's own handler answers; it refuses the unknown token.
      {"503 burst shorter than the retry budget",
       {{"mode", "status"}, {"status", 503}, {"count", 2}},
       6,
       "BAD_REQUEST",
       3,
       "-> 400: "},
      {"503 burst longer than the retry budget",
       {{"mode", "status"}, {"status", 503}, {"count", 10}},
       5,
       "SERVER_ERROR",
       4,
       "-> 503: "},
      {"500 for ever",
       {{"mode", "status"}, {"status", 500}, {"count", -1}},
       5,
       "SERVER_ERROR",
       4,
       "-> 500: "},
      {"502 for ever",
       {{"mode", "status"}, {"status", 502}, {"count", -1}},
       5,
       "SERVER_ERROR",
       4,
       "-> 502: "},
      {"504 for ever",
       {{"mode", "status"}, {"status", 504}, {"count", -1}},
       5,
       "SERVER_ERROR",
       4,
       "-> 504: "},
      // A 429 means the gateway did not take the request: waited for and sent again, without using
      // up a retry.
      {"429 burst longer than the retry budget",
       {{"mode", "status"}, {"status", 429}, {"count", 5}},
       6,
       "BAD_REQUEST",
       6,
       "-> 400: "},
      {"HTML error page",
       {{"mode", "html"}, {"status", 502}, {"count", -1}},
       5,
       "SERVER_ERROR",
       4,
       "-> 502: (no body)"},
      {"HTML page with a client status",
       {{"mode", "html"}, {"status", 404}, {"count", -1}},
       6,
       "NOT_FOUND",
       1,
       "-> 404: (no body)"},
      {"redirect is not followed",
       {{"mode", "redirect"}, {"status", 302}, {"count", -1}},
       6,
       "HTTP_ERROR",
       1,
       "-> 302: "},
      // The gateway read the request: it may have used the token up, so it is not sent again.
      {"connection closed without an answer",
       {{"mode", "close"}, {"count", -1}},
       5,
       "SERVER_ERROR",
       1,
       "the request reached the gateway, but no answer came back"},
      {"connection closed once, then answered",
       {{"mode", "close"}, {"count", 1}},
       5,
       "SERVER_ERROR",
       1,
       "the request reached the gateway, but no answer came back"},
      {"truncated error answer",
       {{"mode", "truncate"}, {"status", 503}, {"count", -1}},
       4,
       "NETWORK_ERROR",
       4,
       "read the answer: "},
      // The token was spent by the first request: sending it again would only get "already used".
      {"2xx answer cut short",
       {{"mode", "truncate"}, {"status", 200}, {"count", -1}},
       5,
       "SERVER_ERROR",
       1,
       "the gateway accepted the request, but its answer was cut short"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(sim().Reset());
    std::remove(AuditPath().c_str());
    EnableAudit();
    json fault = c.fault;
    fault["endpoint"] = "verify";
    ASSERT_TRUE(sim().AddFault(fault));
    auto r = Run({"--output", "json", "partner", "verify-email", "--token", "unknown-token"});
    EXPECT_EQ(r.exitCode, c.exitCode) << Show(r);
    EXPECT_TRUE(Has(r.err, c.errContains)) << r.err;
    EXPECT_FALSE(Has(r.err, "token=")) << "the query must never show: " << r.err;
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(RequestsTo("verify").size(), c.attempts);
    auto lines = AuditLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].value("errorCode", ""), c.auditCode);
  }
}

TEST_F(FaultMatrix, StallBeyondTheTimeoutEndsEachAttemptAtTheTimeout) {
  // One-second attempts, one retry. A sign-in is sent again: two stalled attempts, then a network
  // error. A verification the gateway may have carried out is sent once, and says so.
  WriteConfig("defaults:\n  timeout: 1s\n  retries: 1\n");
  for (const char* endpoint : {"login", "verify"}) {
    ASSERT_TRUE(
        sim().AddFault({{"endpoint", endpoint}, {"mode", "delay"}, {"delayMs", 10000}, {"count", -1}}));
  }
  const auto start = std::chrono::steady_clock::now();
  auto r = Run({"--no-prompt", "admin", "auth", "login", "--username", kSimAdmin},
               {{"TAMRIX_PASSWORD", kSimAdminPassword}});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.exitCode, 4) << Show(r);
  EXPECT_TRUE(Has(r.err, "error: POST https://")) << r.err;
  EXPECT_EQ(RequestsTo("login").size(), 2u);
  // A hang guard, not a timing assertion: without the per-attempt limit the two attempts would
  // wait out the 10 s stalls.
  EXPECT_LT(took, std::chrono::seconds(9));

  r = Run({"partner", "verify-email", "--token", "x"});
  EXPECT_EQ(r.exitCode, 5) << Show(r);
  EXPECT_TRUE(Has(r.err, "the request reached the gateway, but no answer came back")) << r.err;
  EXPECT_EQ(RequestsTo("verify").size(), 1u);
}

}  // namespace
}  // namespace tamrix::e2e
