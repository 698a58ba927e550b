// ScrubSecrets: every form a gateway may echo a secret in is taken out (as sent, percent-decoded,
// percent-encoded in either case with "+" or "%20" for a blank, JSON-escaped), short secrets and
// look-alikes stay, and a stop request never lets an unsearched byte through.
#include <gtest/gtest.h>

#include <stop_token>
#include <string>
#include <vector>

#include "api/redact.hpp"
#include "api/server_error.hpp"

namespace tamrix::api {
namespace {

TEST(ScrubSecrets, TakesOutEveryFormAGatewayMayEchoASecretIn) {
  const std::string token = "EFer+/Ab=c d\u00e9";  // what the user typed, blank and é included
  const std::string encodedToken = "EFer%2B%2FAb%3Dc%20d%C3%A9";  // given already percent-encoded
  struct Case {
    std::string name;
    std::vector<std::string> secrets;
    std::string text, want;
  } cases[] = {
      {"as sent", {token}, "token " + token + " expired", "token [REDACTED] expired"},
      {"percent-encoded, upper-case hex, %20", {token}, "t=EFer%2B%2FAb%3Dc%20d%C3%A9&x", "t=[REDACTED]&x"},
      {"percent-encoded, lower-case hex, + for the blank",
       {token},
       "t=EFer%2b%2fAb%3dc+d%c3%a9.",
       "t=[REDACTED]."},
      {"only some characters encoded", {token}, "EFer+%2FAb=c%20d\u00e9", "[REDACTED]"},
      {"every character encoded", {"hunter2-pw"}, "%68%75%6e%74%65%72%32%2d%70%77", "[REDACTED]"},
      {"JSON-escaped: \\/ and \\u",
       {token},
       R"({"m":"EFer\u002b\/Ab\u003dc d\u00e9"})",
       R"({"m":"[REDACTED]"})"},
      {"JSON-escaped quote and backslash", {"pa\"ss\\word-9"}, R"("pa\"ss\\word-9")", R"("[REDACTED]")"},
      {"JSON surrogate pair", {"key-\U0001F511-long"}, R"(key-\ud83d\udd11-long)", "[REDACTED]"},
      {"given encoded, echoed decoded",
       {encodedToken},
       "token " + token + " is expired",
       "token [REDACTED] is expired"},
      {"given encoded, echoed decoded with the blank as +",
       {"EFer%2B%2FAb%3Dc+d%C3%A9"},
       "token EFer+/Ab=c d\u00e9!",
       "token [REDACTED]!"},
      {"given encoded, echoed as given and re-encoded in lower case",
       {encodedToken},
       encodedToken + " " + "EFer%2b%2fAb%3dc%20d%c3%a9",
       "[REDACTED] [REDACTED]"},
      {"given encoded, echoed decoded then JSON-escaped",
       {encodedToken},
       R"(EFer+\/Ab=c d\u00e9)",
       "[REDACTED]"},
      {"a look-alike one byte off stays",
       {token},
       "EFer%2B%2FAb%3Dc%20d%C3%A8",
       "EFer%2B%2FAb%3Dc%20d%C3%A8"},
      {"a percent that decodes to something else stays",
       {"100%-sure-pw"},
       "100%2D-sure-pw / 100%25-sure-pw",
       "100%2D-sure-pw / [REDACTED]"},
      {"a short secret stays, and so does a short decoded form",
       {"pw-1", "%41%42%43"},
       "pw-1 ABC %41%42%43",
       "pw-1 ABC [REDACTED]"},
      {"the longest reading wins",
       {"Canary-Pass-123", "Canary-Pass-1234"},
       "Canary-Pass-12345",
       "[REDACTED]5"},
      {"no secrets", {}, "as it was %41", "as it was %41"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ScrubSecrets(c.text, c.secrets), c.want) << c.name;
  }
}

TEST(ScrubSecrets, ErrorLinesFollowTheSameRules) {
  // The error line takes secrets out by the same rules as the trace: a password the gateway echoes
  // query-escaped is hidden there too.
  errs::ErrorPtr rec = errs::New(errs::CatAuth, errs::Code::Unauthorized,
                                 "POST /api/login -> 401: bad password Canary+Pass%2F123 for "
                                 "Canary%20Pass%2f123 (Canary Pass/123)");
  EXPECT_EQ(RedactSecrets(rec, {"Canary Pass/123"}).text(),
            "POST /api/login -> 401: bad password [REDACTED] for [REDACTED] ([REDACTED])");
}

TEST(ScrubSecrets, AHostileTextCostsABoundedNumberOfStepsPerByte) {
  // Where both readings of "%25" go on for a secret full of "%", each position is still explored
  // within a bound; the search ends and the one real occurrence is found.
  const std::string secret(40, '%');
  std::string text;
  for (int i = 0; i < 20'000; ++i) text += "%25";
  text += " " + secret;
  const std::string got = ScrubSecrets(text, {secret});
  EXPECT_TRUE(got.ends_with(" [REDACTED]")) << got.substr(got.size() - 40);
}

TEST(ScrubSecrets, AStopRequestLeavesOutWhatWasNotSearched) {
  const std::string secret = "Canary-Pass-123";
  std::string text;
  while (text.size() < (std::size_t{1} << 20)) text += "filler " + secret + " ";
  std::stop_source stop;
  stop.request_stop();
  const std::string got = ScrubSecrets(text, {secret}, stop.get_token());
  EXPECT_LT(got.size(), text.size() / 4);  // cut off soon after the stop was seen
  EXPECT_EQ(got.find(secret), std::string::npos);
  // Without a stop request the whole text comes back, searched.
  const std::string whole = ScrubSecrets(text, {secret});
  EXPECT_EQ(whole.find(secret), std::string::npos);
  EXPECT_TRUE(whole.ends_with("filler [REDACTED] "));
}

}  // namespace
}  // namespace tamrix::api
