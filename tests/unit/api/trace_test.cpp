// What a trace of the HTTP exchange shows: secrets taken out of URLs, headers and bodies (JSON at
// any depth, multipart forms, plain text), attachments described but never shown, huge bodies cut,
// the lines of each level in text and JSON, and the request loop telling the tracer about every
// attempt, its retries and its failures.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/client.hpp"
#include "api/trace.hpp"
#include "fake_http.hpp"
#include "util/strings.hpp"

namespace tamrix::api {
namespace {

using namespace std::chrono_literals;
using testing::FakeHttp;
using testing::FindHeader;

// The call's secrets; the last one is too short to be searched for in free text.
const std::vector<std::string> kSecrets = {"Canary-Pass-123", "CANARY-TOKEN-XYZ", "pa\"ss\\word-9", "pw-1"};

TEST(TraceLevelFor, CountsUpToBodies) {
  EXPECT_EQ(TraceLevelFor(-1), TraceLevel::Off);
  EXPECT_EQ(TraceLevelFor(0), TraceLevel::Off);
  EXPECT_EQ(TraceLevelFor(1), TraceLevel::Attempts);
  EXPECT_EQ(TraceLevelFor(2), TraceLevel::Headers);
  EXPECT_EQ(TraceLevelFor(3), TraceLevel::Bodies);
  EXPECT_EQ(TraceLevelFor(7), TraceLevel::Bodies);
}

TEST(TraceURL, RedactsSecretQueryValuesAndCredentials) {
  struct Case {
    std::string url, want;
  } cases[] = {
      {"https://gw.example/v?token=abc%2B1&x=1", "https://gw.example/v?token=[REDACTED]&x=1"},
      {"https://gw.example/v?Access_Token=1&api-key=2&PASSWORD=3&page=4",
       "https://gw.example/v?Access_Token=[REDACTED]&api-key=[REDACTED]&PASSWORD=[REDACTED]&page=4"},
      // A secret of the call under an innocent name, as written and query-escaped.
      {"https://gw.example/v?next=Canary-Pass-123&again=pa%22ss%5Cword-9",
       "https://gw.example/v?next=[REDACTED]&again=[REDACTED]"},
      {"https://user:pw@gw.example:8443/v?a=1#frag", "https://gw.example:8443/v?a=1"},
      {"https://gw.example/v", "https://gw.example/v"},
      {"https://gw.example/v?flag&token", "https://gw.example/v?flag&token"},
      // What does not parse loses everything that could hold a secret.
      {"https://gw.example:port/v?token=abc", "https://gw.example:port/v"},
  };
  for (const auto& c : cases) EXPECT_EQ(TraceURL(c.url, kSecrets), c.want) << c.url;
}

TEST(TraceHeaders, RedactsCredentialsInAnyLetterCase) {
  const HeaderList in = {
      {"authorization", "Bearer CANARY-TOKEN-XYZ"},
      {"PROXY-AUTHORIZATION", "Basic dXNlcjpwdw=="},
      {"Authorization", "CANARY-TOKEN-XYZ"},
      {"Cookie", "session=abc"},
      {"set-cookie", "session=def; HttpOnly"},
      {"X-Api-Key", "k-1"},
      {"X-Auth-Token", "t-1"},
      {"X-Echo", "you sent Canary-Pass-123"},
      {"Content-Type", "application/json"},
      {"X-Request-Id", "0b0e8a9e-0000-4000-8000-000000000000"},
  };
  const HeaderList want = {
      {"authorization", "Bearer [REDACTED]"}, {"PROXY-AUTHORIZATION", "Basic [REDACTED]"},
      {"Authorization", "[REDACTED]"},        {"Cookie", "[REDACTED]"},
      {"set-cookie", "[REDACTED]"},           {"X-Api-Key", "[REDACTED]"},
      {"X-Auth-Token", "[REDACTED]"},         {"X-Echo", "you sent [REDACTED]"},
      {"Content-Type", "application/json"},   {"X-Request-Id", "0b0e8a9e-0000-4000-8000-000000000000"},
  };
  EXPECT_EQ(TraceHeaders(in, kSecrets), want);
}

// A multipart form as the document upload writes it.
std::string form(const std::string& boundary, const std::vector<std::pair<std::string, std::string>>& fields,
                 const std::string& fileContent) {
  MultipartWriter w(boundary);
  for (const auto& [k, v] : fields) w.WriteField(k, v);
  w.CreatePart({{"Content-Disposition", R"(form-data; name="File"; filename="scan \"1\".pdf")"},
                {"Content-Type", "application/pdf"}});
  w.Write(fileContent);
  return w.Close();
}

TEST(TraceBody, RedactsSummarisesAndBounds) {
  const std::string boundary = "b0undary";
  const std::string multipartType = "multipart/form-data; boundary=" + boundary;
  const std::string bigText(70'000, 'a');
  // A two-byte character straddles the bound: the cut goes before it.
  const std::string bigUTF8 = "x" + [] {
    std::string s;
    for (int i = 0; i < 40'000; ++i) s += "é";
    return s;
  }();
  std::string deep = std::string(100, '[') + std::string(100, ']');

  struct Case {
    std::string name, body, contentType, want;
  } cases[] = {
      {"empty", "", "application/json", ""},
      {"secret members at any depth",
       R"({"Username":"admin","Password":"x","data":{"accessToken":"a","list":[{"refresh_token":"r"},)"
       R"({"verificationToken":{"v":1}}],"expiresAt":"2030-01-01T00:00:00Z"},"token":null})",
       "application/json",
       R"({"Username":"admin","Password":"[REDACTED]","data":{"accessToken":"[REDACTED]","list":[)"
       R"({"refresh_token":"[REDACTED]"},{"verificationToken":"[REDACTED]"}],"expiresAt":)"
       R"("2030-01-01T00:00:00Z"},"token":null})"},
      {"the call's secrets echoed under other names, JSON-escaped",
       R"({"message":"bad login pa\"ss\\word-9 / Canary-Pass-123","errors":["CANARY-TOKEN-XYZ"]})",
       "application/problem+json",
       R"({"message":"bad login [REDACTED] / [REDACTED]","errors":["[REDACTED]"]})"},
      {"JSON without a JSON content type", R"( [{"password":"p"}])", "", R"([{"password":"[REDACTED]"}])"},
      {"not JSON after all", R"({"password": Canary-Pass-123)", "application/json",
       R"({"password": [REDACTED])"},
      {"plain text", "<html>Canary-Pass-123\nsecret</html>", "text/html", "<html>[REDACTED]\nsecret</html>"},
      {"a short secret is left in text, its key is not", R"({"Password":"pw-1","note":"pw-1"})",
       "application/json", R"({"Password":"[REDACTED]","note":"pw-1"})"},
      {"multipart fields and the attachment",
       form(boundary, {{"DocumentNumber", "BR-1"}, {"TaxId", "44"}}, "%PDF-1.4 FILE-BYTES Canary-Pass-123"),
       multipartType,
       R"(DocumentNumber="BR-1" TaxId="44" File=[file "scan \"1\".pdf", application/pdf, 35 bytes])"},
      {"multipart secret field", form(boundary, {{"Password", "hunter2"}, {"Note", "Canary-Pass-123"}}, ""),
       multipartType,
       R"(Password=[REDACTED] Note="[REDACTED]" File=[file "scan \"1\".pdf", application/pdf, 0 bytes])"},
      {"multipart that does not take apart", "--other\r\nFILE-BYTES", multipartType,
       "(a multipart body that does not take apart, 19 bytes, not shown)"},
      {"multipart without a boundary", "FILE-BYTES", "multipart/form-data",
       "(a multipart body that does not take apart, 10 bytes, not shown)"},
      {"huge text", bigText, "text/plain", std::string(65'536, 'a') + "… (4464 bytes more)"},
      {"huge text cut before a character", bigUTF8, "text/plain",
       bigUTF8.substr(0, 65'535) + "… (14466 bytes more)"},
      {"huge JSON", R"({"note":")" + bigText + R"(","password":"p"})", "application/json",
       R"({"note":")" + std::string(65'536 - 9, 'a') + "… (4499 bytes more)"},
      {"JSON nested too deep to take apart", deep, "application/json",
       "(JSON nested deeper than 64 levels, 200 bytes, not shown)"},
  };
  for (const auto& c : cases) {
    const std::string got = TraceBody(c.body, c.contentType, kSecrets);
    if (c.want.size() < 1000) {
      EXPECT_EQ(got, c.want) << c.name;
    } else {
      // A huge text is compared by size and ending, so a failure stays readable.
      EXPECT_EQ(got.size(), c.want.size()) << c.name;
      EXPECT_EQ(got.substr(got.size() - std::min<std::size_t>(got.size(), 60)),
                c.want.substr(c.want.size() - 60))
          << c.name;
      EXPECT_TRUE(got == c.want) << c.name;
    }
    EXPECT_EQ(got.find("FILE-BYTES"), std::string::npos) << c.name;
    EXPECT_EQ(util::ValidUTF8(got), got) << c.name;
  }
}

TEST(TraceBody, RewritesJSONFromItsTextWithoutLookingMembersUp) {
  // Members are redacted as the text is read, never looked up by name: repeated names stay as sent
  // (a document built from the text would keep one of each, at the cost of a lookup per member),
  // and so do escapes and numbers.
  struct Case {
    std::string name, body, want;
  } cases[] = {
      {"repeated names, each secret-named one redacted",
       R"({"a":1, "a":2, "password":"x", "Password":{"y":1}, "password":null})",
       R"({"a":1,"a":2,"password":"[REDACTED]","Password":"[REDACTED]","password":null})"},
      {"escaped names are read for what they mean", R"({"pass\u0077ord":"x","note\/1":"\u00e9 \"q\""})",
       R"({"pass\u0077ord":"[REDACTED]","note\/1":"\u00e9 \"q\""})"},
      {"numbers as sent", "[1.0, 1e2, -0, 12345678901234567890123]", "[1.0,1e2,-0,12345678901234567890123]"},
      {"white space inside strings stays", "{ \"a b\" :\t\"c  d\" ,\n\"e\":[ true , null ] }",
       R"({"a b":"c  d","e":[true,null]})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TraceBody(c.body, "application/json", kSecrets), c.want) << c.name;
  }
}

TEST(TraceBody, AStopRequestEndsTheRewritingOfALargeBody) {
  std::string body = "{";
  for (int i = 0; i < 100'000; ++i) body += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
  body += "}";
  std::stop_source stop;
  stop.request_stop();
  for (const char* type : {"application/json", "text/plain", "multipart/form-data; boundary=b"}) {
    EXPECT_EQ(TraceBody(body, type, kSecrets, stop.get_token()), kStoppedBody) << type;
  }
  EXPECT_TRUE(TraceBody(body, "application/json", kSecrets).starts_with(R"({"k0":0,"k1":0,)"));
}

// A request and answer to trace.
struct Exchange {
  HttpRequest req{"POST",
                  "https://gw.example/login?token=CANARY-TOKEN-XYZ",
                  {{"User-Agent", "tamrix/v1"},
                   {"Content-Type", "application/json"},
                   {"Authorization", "Bearer CANARY-TOKEN-XYZ"}},
                  R"({"Username":"admin","Password":"Canary-Pass-123"})"};
  HttpResponse resp{503,
                    {{"Content-Type", "application/json"}, {"Set-Cookie", "s=1"}},
                    R"({"error":"busy","accessToken":"at"})",
                    {}};
  TraceAttempt attempt(bool answered, bool retry) const {
    TraceAttempt a;
    a.request = &req;
    a.response = answered ? &resp : nullptr;
    a.requestID = "rid-1";
    a.attempt = 1;
    a.attempts = 4;
    a.duration = 12'345'678ns;
    if (!answered) a.error = "Connection refused\x1b[31m";
    if (retry) {
      a.retryIn = 97'400us;
      a.reason = answered ? "the gateway answered 503" : "no answer";
    }
    a.secrets = kSecrets;
    return a;
  }
};

util::Time fixedTime() {
  return util::Time::FromUnix(1'900'000'000, 123'000'000);
}

TEST(TraceWriter, TextLinesPerLevel) {
  const Exchange x;
  const std::string sent =
      "> POST https://gw.example/login?token=[REDACTED] (attempt 1/4, request id rid-1)\n"
      "> User-Agent: tamrix/v1\n"
      "> Content-Type: application/json\n"
      "> Authorization: Bearer [REDACTED]\n";
  const std::string sentBody =
      R"(> body (application/json, 49 bytes): {"Username":"admin","Password":"[REDACTED]"})"
      "\n";
  const std::string answered =
      "* POST https://gw.example/login?token=[REDACTED] -> 503 (12.3ms, attempt 1/4, request id rid-1); "
      "retrying in 97ms: the gateway answered 503\n";
  const std::string answerHeaders = "< Content-Type: application/json\n< Set-Cookie: [REDACTED]\n";
  const std::string answerBody =
      R"(< body (application/json, 35 bytes): {"error":"busy","accessToken":"[REDACTED]"})"
      "\n";
  const std::string failed =
      "* POST https://gw.example/login?token=[REDACTED] -> failed: Connection refused\\x1b[31m (12.3ms, "
      "attempt 1/4, request id rid-1)\n";
  struct Case {
    TraceLevel level;
    bool answered;
    std::string want;
  } cases[] = {
      {TraceLevel::Off, true, ""},
      {TraceLevel::Attempts, true, answered},
      {TraceLevel::Headers, true, sent + answered + answerHeaders},
      {TraceLevel::Bodies, true, sent + sentBody + answered + answerHeaders + answerBody},
      {TraceLevel::Attempts, false, failed},
      {TraceLevel::Bodies, false, sent + sentBody + failed},
  };
  for (const auto& c : cases) {
    util::StringWriter w;
    TraceWriter t(w, c.level, TraceFormat::Text, fixedTime);
    t.Sending(x.attempt(c.answered, false));
    t.Ended(x.attempt(c.answered, c.answered));
    EXPECT_EQ(w.str(), c.want) << static_cast<int>(c.level) << " answered=" << c.answered;
  }
}

TEST(TraceWriter, JSONObjectPerLine) {
  const Exchange x;
  util::StringWriter w;
  TraceWriter t(w, TraceLevel::Bodies, TraceFormat::JSON, fixedTime);
  t.Sending(x.attempt(true, false));
  t.Ended(x.attempt(true, true));
  t.Ended(x.attempt(false, false));
  const auto lines = util::Split(w.str(), '\n');
  ASSERT_EQ(lines.size(), 4u) << w.str();
  EXPECT_EQ(lines[3], "");
  using nlohmann::ordered_json;
  EXPECT_EQ(ordered_json::parse(lines[0]),
            ordered_json::parse(R"({"time":"2030-03-17T17:46:40.123Z","level":"debug","event":"http.request",
              "method":"POST","url":"https://gw.example/login?token=[REDACTED]","attempt":1,"attempts":4,
              "requestId":"rid-1","headers":{"User-Agent":"tamrix/v1","Content-Type":"application/json",
              "Authorization":"Bearer [REDACTED]"},
              "body":"{\"Username\":\"admin\",\"Password\":\"[REDACTED]\"}"})"));
  EXPECT_EQ(ordered_json::parse(lines[1]),
            ordered_json::parse(R"({"time":"2030-03-17T17:46:40.123Z","level":"warn","event":"http.response",
              "method":"POST","url":"https://gw.example/login?token=[REDACTED]","status":503,
              "requestId":"rid-1","durationMs":12.346,"attempt":1,"attempts":4,"retryIn":"97ms",
              "reason":"the gateway answered 503","headers":{"Content-Type":"application/json",
              "Set-Cookie":"[REDACTED]"},"body":"{\"error\":\"busy\",\"accessToken\":\"[REDACTED]\"}"})"));
  EXPECT_EQ(ordered_json::parse(lines[2]),
            ordered_json::parse(R"({"time":"2030-03-17T17:46:40.123Z","level":"warn","event":"http.error",
              "method":"POST","url":"https://gw.example/login?token=[REDACTED]","requestId":"rid-1",
              "durationMs":12.346,"attempt":1,"attempts":4,"error":"Connection refused\u001b[31m"})"));
}

TEST(TraceWriter, LinesCarryNoCharacterATerminalWouldObey) {
  // C1 CSI and NEL, DEL, right-to-left override, left-to-right isolate, line separator.
  const std::string hostile = "\u009b31m\u0085\x7f\u202e\u2066\u2028";
  const HttpRequest req{"GET", "https://gw.example/x", {}, ""};
  const HttpResponse resp{400, {{"X-Note", hostile}}, R"({"detail":")" + hostile + R"("})", {}};
  TraceAttempt a;
  a.request = &req;
  a.response = &resp;
  a.requestID = "rid-1";
  a.error = "cut: " + hostile;
  for (TraceFormat format : {TraceFormat::Text, TraceFormat::JSON}) {
    util::StringWriter w;
    TraceWriter t(w, TraceLevel::Bodies, format, fixedTime);
    t.Ended(a);
    const std::string out = w.str();
    for (const std::string raw : {"\u009b", "\u0085", "\x7f", "\u202e", "\u2066", "\u2028"}) {
      EXPECT_EQ(out.find(raw), std::string::npos) << static_cast<int>(format) << ": " << out;
    }
    if (format == TraceFormat::Text) {
      EXPECT_NE(out.find("< X-Note: \\u009b31m\\u0085\\x7f\\u202e\\u2066\\u2028\n"), std::string::npos)
          << out;
      continue;
    }
    // Escaped the JSON way, the line still says exactly what was sent.
    auto j = nlohmann::json::parse(out);
    EXPECT_EQ(j["headers"]["X-Note"], hostile);
    EXPECT_EQ(j["error"], "cut: " + hostile);
    EXPECT_EQ(j["body"], R"({"detail":")" + hostile + R"("})");
  }
}

// Keeps what the request loop tells its tracer.
struct RecordingTracer final : Tracer {
  struct Seen {
    bool ended;
    std::string requestID, url;
    int attempt, attempts, status;  // status 0: no answer
    std::string error, reason;
    bool retry;
    std::vector<std::string> secrets;
    std::optional<Attempt> outcome;  // the attempt's record, once it has ended
  };
  std::vector<Seen> seen;
  void record(const TraceAttempt& a, bool ended) {
    seen.push_back({ended, a.requestID, a.request->url, a.attempt, a.attempts,
                    a.response != nullptr ? a.response->status : 0, a.error, a.reason, a.retryIn.has_value(),
                    a.secrets, a.outcome != nullptr ? std::optional<Attempt>(*a.outcome) : std::nullopt});
  }
  void Sending(const TraceAttempt& a) override { record(a, false); }
  void Ended(const TraceAttempt& a) override { record(a, true); }
};

TEST(DoRequest, TellsTheTracerAboutEveryAttempt) {
  auto http =
      std::make_shared<FakeHttp>(std::vector{FakeHttp::Status(503), FakeHttp::Fail("connection refused"),
                                             FakeHttp::ReadFail(502, "cut"), FakeHttp::Status(200)});
  auto tracer = std::make_shared<RecordingTracer>();
  auto c = NewClient("https://gw.example", 5s, 3, false, http);
  ASSERT_TRUE(c);
  auto res = c->WithTracer(tracer)
                 .WithClock(std::make_shared<FakeClock>())
                 .doRequest({}, "POST", "https://gw.example/x", nullptr, "bearer-token-1",
                            {.secrets = {"password-1"}});
  ASSERT_TRUE(res) << res.error().text();
  ASSERT_EQ(tracer->seen.size(), 8u);
  struct Want {
    bool ended;
    int attempt, status;
    std::string error, reason;
    bool retry;
  } want[] = {
      {false, 1, 0, "", "", false}, {true, 1, 503, "", "the gateway answered 503", true},
      {false, 2, 0, "", "", false}, {true, 2, 0, "connection refused", "no answer", true},
      {false, 3, 0, "", "", false}, {true, 3, 502, "cut", "the answer was cut short", true},
      {false, 4, 0, "", "", false}, {true, 4, 200, "", "", false},
  };
  for (std::size_t i = 0; i < tracer->seen.size(); ++i) {
    const auto& s = tracer->seen[i];
    const auto& w = want[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(s.ended, w.ended);
    EXPECT_EQ(s.attempt, w.attempt);
    EXPECT_EQ(s.attempts, 4);
    EXPECT_EQ(s.status, w.status);
    EXPECT_EQ(s.error, w.error);
    EXPECT_EQ(s.reason, w.reason);
    EXPECT_EQ(s.retry, w.retry);
    EXPECT_EQ(s.url, "https://gw.example/x");
    EXPECT_EQ(s.requestID, *FindHeader(http->requests[i / 2], "X-Request-Id"));
    EXPECT_EQ(s.secrets, (std::vector<std::string>{"password-1", "bearer-token-1"}));
    // What the trace shows is read from the attempt's record.
    ASSERT_EQ(s.outcome.has_value(), w.ended);
    if (s.outcome) {
      EXPECT_EQ(s.outcome->requestID, s.requestID);
      EXPECT_EQ(s.outcome->status, s.status);
      EXPECT_EQ(s.outcome->error, s.error);
    }
  }
  EXPECT_EQ(res->requestID, tracer->seen.back().requestID);
}

TEST(DoRequest, TellsTheTracerHowTheLastAttemptFailed) {
  struct Case {
    std::string name;
    FakeHttp::Outcome outcome;
    int status;
    std::string error;
  } cases[] = {
      {"no answer", FakeHttp::Fail("timed out"), 0, "timed out"},
      {"a cut answer", FakeHttp::ReadFail(503, "connection reset"), 503, "connection reset"},
      {"a flood", FakeHttp::TooLarge(200), 200, "the answer is larger than 4 MiB"},
      {"a 5xx", FakeHttp::Status(500), 500, ""},
  };
  for (const auto& c : cases) {
    auto http = std::make_shared<FakeHttp>(std::vector{c.outcome});
    auto tracer = std::make_shared<RecordingTracer>();
    auto client = NewClient("https://gw.example", 5s, 0, false, http);
    ASSERT_TRUE(client);
    (void)client->WithTracer(tracer).doRequest({}, "PATCH", "https://gw.example/x?token=t", nullptr, "");
    ASSERT_EQ(tracer->seen.size(), 2u) << c.name;
    EXPECT_EQ(tracer->seen[1].status, c.status) << c.name;
    EXPECT_EQ(tracer->seen[1].error, c.error) << c.name;
    EXPECT_FALSE(tracer->seen[1].retry) << c.name;
  }
}

TEST(DoRequest, TellsTheTracerAboutACancelledAttempt) {
  auto http = std::make_shared<FakeHttp>(std::vector{FakeHttp::Status(200)});
  auto tracer = std::make_shared<RecordingTracer>();
  auto client = NewClient("https://gw.example", 5s, 3, false, http);
  ASSERT_TRUE(client);
  std::stop_source stop;
  http->onSend = [&](const HttpRequest&) { stop.request_stop(); };  // while the attempt is out
  auto res =
      client->WithTracer(tracer).doRequest(stop.get_token(), "POST", "https://gw.example/x", nullptr, "");
  ASSERT_FALSE(res);
  EXPECT_TRUE(errs::IsCanceled(res.error()));
  ASSERT_EQ(tracer->seen.size(), 2u);
  EXPECT_EQ(tracer->seen[1].error, "interrupted");
  EXPECT_FALSE(tracer->seen[1].retry);
}

TEST(DoRequest, AStopRequestWhileAnAnswerIsTracedEndsARefusedCall) {
  // The stop request comes while the tracer is busy with the answer (a large one takes a while).
  struct StoppingTracer final : Tracer {
    std::stop_source* stop = nullptr;
    bool sawIt = false;
    void Sending(const TraceAttempt&) override {}
    void Ended(const TraceAttempt& a) override {
      stop->request_stop();
      sawIt = a.stop.stop_requested();
    }
  };
  struct Case {
    int status;
    bool canceled;  // an accepted call goes on, so that its result is reported
  } cases[] = {{400, true}, {404, true}, {201, false}};
  for (const auto& c : cases) {
    auto http = std::make_shared<FakeHttp>(std::vector{FakeHttp::Status(c.status, R"({"k0":0})")});
    auto tracer = std::make_shared<StoppingTracer>();
    std::stop_source stop;
    tracer->stop = &stop;
    auto client = NewClient("https://gw.example", 5s, 3, false, http);
    ASSERT_TRUE(client);
    auto res =
        client->WithTracer(tracer).doRequest(stop.get_token(), "PATCH", "https://gw.example/x", nullptr, "");
    EXPECT_TRUE(tracer->sawIt) << c.status;  // the tracer is told, so it can stop rewriting
    EXPECT_EQ(!res && errs::IsCanceled(res.error()), c.canceled) << c.status;
    EXPECT_EQ(http->requests.size(), 1u) << c.status;
  }
}

}  // namespace
}  // namespace tamrix::api
