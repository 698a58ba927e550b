// The gateway client's construction, URL joining, request identifiers, backoff, waiting, and the
// request loop over a scripted transport.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <set>
#include <thread>

#include "api/client.hpp"
#include "api/clock.hpp"
#include "fake_http.hpp"
#include "version/version.hpp"

namespace tamrix::api {
namespace {

using namespace std::chrono_literals;
using testing::FakeHttp;
using testing::FindHeader;

// Builds a client on an https base, so no insecure flag is needed, with 5 s as the second
// argument; any construction error is reported with its text. http may be nullptr for tests that
// never send.
Client mustClient(std::shared_ptr<HttpClient> http, int retries = 0, ExtraHeaders extra = nullptr,
                  std::string base = "https://gw.example") {
  auto c = NewClient(base, 5s, retries, false, std::move(http), std::move(extra));
  EXPECT_TRUE(c) << c.error().text();
  return *c;
}

TEST(NewClient, RejectsUnusableBaseURLsInOrder) {
  struct Case {
    std::string base;
    bool insecure;
    std::string message;  // empty: accepted
  } cases[] = {
      {"", true, "api.NewClient: empty BaseURL"},
      {"HTTPS://gw.example", false, "api.NewClient: BaseURL must include scheme: \"HTTPS://gw.example\""},
      {"gw.example", true, "api.NewClient: BaseURL must include scheme: \"gw.example\""},
      {"ftp://gw.example", true, "api.NewClient: BaseURL must include scheme: \"ftp://gw.example\""},
      {"http://gw.example", false,
       "plain http:// BaseURL requires --insecure (refusing to send credentials over an unencrypted "
       "channel)"},
      {"http://gw.example", true, ""},
      {"https://gw.example", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    // No transport and no extra headers: construction alone must decide.
    auto got = NewClient(c.base, 1s, 0, c.insecure, nullptr, nullptr);
    if (c.message.empty()) {
      EXPECT_TRUE(got) << c.base;
      continue;
    }
    ASSERT_FALSE(got) << c.base;
    // Refusals carry a structured record, not only text.
    const errs::Error* rec = got.error().record();
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->Cat, errs::CatConfig);
    EXPECT_EQ(errs::CodeName(rec->Code), "CONFIG_ERROR");
    EXPECT_EQ(rec->Message, c.message);
    EXPECT_EQ(rec->Hint, "");
  }
}

// Any run of trailing slashes is dropped from the base, and a negative retry count becomes 0.
TEST(NewClient, NormalisesBaseURLAndRetries) {
  for (std::string base : {"https://gw.example/", "https://gw.example///"}) {
    EXPECT_EQ(mustClient(nullptr, 0, nullptr, base).BaseURL(), "https://gw.example");
  }
  EXPECT_EQ(mustClient(nullptr, -3).maxRetries(), 0);
  EXPECT_EQ(mustClient(nullptr, 4).maxRetries(), 4);
}

// The user agent joins the three values passed to version::Set, in that order.
TEST(NewClient, UserAgentCarriesTheBuildValues) {
  version::Set("v9.8.7", "abc1234", "2026-01-02T03:04:05Z");
  EXPECT_EQ(mustClient(nullptr).userAgent(), "tamrix/v9.8.7 (abc1234; 2026-01-02T03:04:05Z)");
}

// Joining resolves . and .. segments, collapses doubled slashes in the base path, keeps a port,
// and puts the base's query and fragment after the endpoint path. For example '/p?x=1#frag' gives
// '/p' + endpoint + '?x=1#frag'.
TEST(JoinURL, AppendsEndpointPaths) {
  const std::string ep = "/api/v1/identity/open/auth/token/login";
  struct Case {
    std::string base, want;
  } cases[] = {
      {"https://gw.example", "https://gw.example" + ep},
      {"https://gw.example:8443/", "https://gw.example:8443" + ep},
      {"https://gw.example/gateway", "https://gw.example/gateway" + ep},
      {"https://gw.example/a/./b/../gateway", "https://gw.example/a/gateway" + ep},
      {"https://gw.example/..", "https://gw.example" + ep},
      {"https://gw.example//double", "https://gw.example/double" + ep},
      {"https://gw.example/p?x=1#frag", "https://gw.example/p" + ep + "?x=1#frag"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    auto got = mustClient(nullptr, 0, nullptr, c.base).joinURL(ep);
    ASSERT_TRUE(got) << c.base << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.base;
  }
}

// A base that NewClient accepted can still fail to parse; that surfaces from joinURL as a config
// error quoting the base. The last case quotes 'https:' because construction already stripped the
// trailing slashes.
TEST(JoinURL, UnparsableBaseIsAConfigError) {
  struct Case {
    std::string base, message;
  } cases[] = {
      {"https://gw.example:port",
       "invalid base URL \"https://gw.example:port\": invalid port \":port\" after host"},
      {"https://gw example", "invalid base URL \"https://gw example\": invalid character \" \" in host name"},
      {"https://gw.example/%zz", "invalid base URL \"https://gw.example/%zz\": invalid URL escape \"%zz\""},
      {"https://", "invalid base URL \"https:\": missing \"//\" and host after the scheme"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    auto got = mustClient(nullptr, 0, nullptr, c.base).joinURL("/x");
    ASSERT_FALSE(got) << c.base;
    ASSERT_NE(got.error().record(), nullptr);
    EXPECT_EQ(errs::CodeName(got.error().record()->Code), "CONFIG_ERROR");
    EXPECT_EQ(got.error().text(), c.message);
  }
}

TEST(RequestID, IsAFreshVersion4UUID) {
  // Lower-case hex, version nibble 4, and variant nibble 8, 9, a or b.
  static const std::regex shape("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    std::string id = Client::newRequestID();
    ASSERT_TRUE(std::regex_match(id, shape)) << id;
    seen.insert(id);
  }
  // 2000 distinct values: no identifier repeated in the sample.
  EXPECT_EQ(seen.size(), 2000u);
}

// The base wait is 100 ms doubled per attempt, and each draw must lie in [0.8, 1.2) of it. Attempt
// 36 is the largest checked: 100 ms * 2^36 is about 6.9e18 ns, just within a signed 64-bit count.
// The next doubling would overflow, so attempt 37 must still give at least two thirds of attempt
// 36's wait.
TEST(Backoff, StaysWithinTwentyPercentOfTheDoublingBase) {
  for (int attempt = 0; attempt <= 36; ++attempt) {
    // min(attempt, 62) keeps the shift inside a 64-bit long long.
    const double base = 100'000'000.0 * static_cast<double>(1LL << std::min(attempt, 62));
    std::set<int64_t> distinct;
    for (int i = 0; i < 200; ++i) {
      int64_t d = Client::backoff(attempt).count();
      ASSERT_GE(static_cast<double>(d), std::floor(base * 0.8)) << attempt;
      ASSERT_LT(static_cast<double>(d), base * 1.2) << attempt;
      distinct.insert(d);
    }
    // More than 100 distinct values in 200 draws shows jitter at every attempt.
    EXPECT_GT(distinct.size(), 100u) << "no jitter at attempt " << attempt;
  }
  // Out-of-range attempts never overflow into a negative or tiny wait.
  EXPECT_GE(Client::backoff(37), Client::backoff(36) / 3 * 2);
  // Far-out attempts must not wrap to a negative count, and attempt -1 stays within attempt 0's
  // 120 ms ceiling.
  EXPECT_GE(Client::backoff(1000).count(), 0);
  EXPECT_LE(Client::backoff(-1).count(), std::chrono::nanoseconds(120ms).count());
}

// SleepUntil returns false when the stop token fires. A 600 s sleep ends once the other thread
// stops at 50 ms, and a second sleep with the token already stopped returns false without waiting.
TEST(RealClock, ASleepEndsAtOnceOnStop) {
  auto clock = RealClock();
  std::stop_source src;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(50ms);
    src.request_stop();
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(clock->SleepUntil(src.get_token(), clock->Now() + 600s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 300s);  // only detects a hang

  EXPECT_FALSE(clock->SleepUntil(src.get_token(), clock->Now() + 600s));  // already stopped
}

TEST(RealClock, ASleepWaitsTheFullDurationOtherwise) {
  auto clock = RealClock();
  auto start = clock->Now();
  // A default stop_token can never be stopped, so the sleep runs to its end and returns true.
  EXPECT_TRUE(clock->SleepUntil(std::stop_token{}, start + 30ms));
  EXPECT_GE(clock->Now() - start, 30ms);
}

// Header names in the order the request carries them, which the tests below compare.
std::vector<std::string> headerNames(const HttpRequest& r) {
  std::vector<std::string> out;
  for (const auto& kv : r.headers) out.push_back(kv.first);
  return out;
}

// Built-in headers come in a fixed order: User-Agent, X-Request-Id, Accept, then Content-Type only
// with a body and Authorization only for a non-empty token. The URL, query included, reaches the
// transport unchanged.
TEST(DoRequest, SendsTheFixedHeadersInOrder) {
  auto http = std::make_shared<FakeHttp>(std::vector{FakeHttp::Status(200)});
  Client c = mustClient(http);

  // Empty stop token, no body builder and an empty token: the bare request, with an empty body.
  ASSERT_TRUE(c.doRequest({}, "PATCH", "https://gw.example/x?token=t", nullptr, ""));
  ASSERT_EQ(http->requests.size(), 1u);
  const HttpRequest& bare = http->requests[0];
  EXPECT_EQ(bare.method, "PATCH");
  EXPECT_EQ(bare.url, "https://gw.example/x?token=t");
  EXPECT_EQ(headerNames(bare), (std::vector<std::string>{"User-Agent", "X-Request-Id", "Accept"}));
  EXPECT_EQ(bare.body, "");

  // jsonBody supplies the builder; the token gains a 'Bearer ' prefix in Authorization.
  auto res = c.doRequest({}, "POST", "https://gw.example/x", Client::jsonBody({{"a", 1}}), "tok");
  ASSERT_TRUE(res);
  const HttpRequest& full = http->requests[1];
  EXPECT_EQ(headerNames(full), (std::vector<std::string>{"User-Agent", "X-Request-Id", "Accept",
                                                         "Content-Type", "Authorization"}));
  EXPECT_EQ(*FindHeader(full, "Accept"), "application/json");
  EXPECT_EQ(*FindHeader(full, "Content-Type"), "application/json");
  EXPECT_EQ(*FindHeader(full, "Authorization"), "Bearer tok");
  // The X-Request-Id sent is the identifier the result reports.
  EXPECT_EQ(*FindHeader(full, "X-Request-Id"), res->requestID);
  EXPECT_EQ(*FindHeader(full, "User-Agent"), c.userAgent());
  EXPECT_EQ(full.body, R"({"a":1})");
}

// Extra headers match built-ins regardless of letter case and replace them. They are sent after
// User-Agent in canonical capitalisation, each once, and a new one such as X-Tenant is added.
TEST(DoRequest, ExtraHeadersComeLastAndReplaceBuiltInsIgnoringCase) {
  auto extra = std::make_shared<const std::map<std::string, std::string>>(std::map<std::string, std::string>{
      {"accept", "application/problem+json"}, {"x-REQUEST-id", "chosen-by-user"}, {"x-tenant", "t1"}});
  auto http = std::make_shared<FakeHttp>(std::vector{FakeHttp::Status(200)});
  Client c = mustClient(http, 0, extra);
  auto res = c.doRequest({}, "POST", "https://gw.example/x", nullptr, "");
  ASSERT_TRUE(res);
  const HttpRequest& r = http->requests[0];
  std::vector<std::string> names = headerNames(r);
  ASSERT_EQ(names.size(), 4u);
  EXPECT_EQ(names[0], "User-Agent");
  // The three extras, each once, in canonical capitalisation, after the built-ins.
  EXPECT_EQ(std::set<std::string>(names.begin() + 1, names.end()),
            (std::set<std::string>{"Accept", "X-Request-Id", "X-Tenant"}));
  EXPECT_EQ(*FindHeader(r, "Accept"), "application/problem+json");
  EXPECT_EQ(*FindHeader(r, "X-Request-Id"), "chosen-by-user");
  // The loop still reports the identifier it generated.
  EXPECT_NE(res->requestID, "chosen-by-user");
  EXPECT_EQ(res->requestID.size(), 36u);
}

// 2xx, 3xx and 4xx end after one attempt, while 5xx get 1 + retries attempts, with a negative
// count treated as 0. Either way the last answer is returned as a success, and the one scripted
// outcome answers every attempt.
TEST(DoRequest, AttemptCountsByStatusAndRetries) {
  struct Case {
    int status, retries;
    std::size_t attempts;
  } cases[] = {
      {200, 3, 1}, {302, 3, 1}, {404, 3, 1},  {499, 3, 1}, {500, 1, 2},
      {503, 2, 3}, {503, 0, 1}, {503, -3, 1}, {599, 1, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    auto http = std::make_shared<FakeHttp>(std::vector{FakeHttp::Status(c.status, "body")});
    auto res = mustClient(http, c.retries).doRequest({}, "POST", "https://gw.example/x", nullptr, "");
    ASSERT_TRUE(res) << c.status;
    EXPECT_EQ(res->response.status, c.status);
    EXPECT_EQ(res->response.body, "body");
    EXPECT_EQ(http->requests.size(), c.attempts) << "status " << c.status << " retries " << c.retries;
  }
}

// With 2 retries a steady 503 gives three attempts. The body builder runs once per attempt, so
// each attempt carries a fresh body ('b3' on the last) and a fresh identifier. FakeClock records
// the waits instead of sleeping.
TEST(DoRequest, RetriesFiveHundredsWithBackoffAndFreshIdentifiers) {
  auto clock = std::make_shared<FakeClock>();
  auto http = std::make_shared<FakeHttp>(std::vector{FakeHttp::Status(503)});
  int built = 0;
  BodyBuilder body = [&]() -> errs::Result<Body> {
    ++built;
    return Body{"b" + std::to_string(built), "text/plain"};
  };
  CallRecord record;
  auto res = mustClient(http, 2).WithClock(clock).doRequest({}, "POST", "https://gw.example/x", body, "",
                                                            {.record = &record});
  ASSERT_TRUE(res);
  ASSERT_EQ(http->requests.size(), 3u);
  EXPECT_EQ(built, 3);
  EXPECT_EQ(http->requests[2].body, "b3");
  std::set<std::string> ids;
  for (const auto& r : http->requests) ids.insert(*FindHeader(r, "X-Request-Id"));
  EXPECT_EQ(ids.size(), 3u);
  // The result reports the identifier of the last attempt, whose answer it returns.
  EXPECT_EQ(res->requestID, *FindHeader(http->requests[2], "X-Request-Id"));
  EXPECT_EQ(res->response.status, 503);
  // Backoff waits of 100 ms and 200 ms, +-20 %.
  const auto sleeps = clock->Sleeps();
  // Two waits between three attempts; the base doubles from 100 ms to 200 ms.
  ASSERT_EQ(sleeps.size(), 2u);
  EXPECT_GE(sleeps[0], 80ms);
  EXPECT_LE(sleeps[0], 120ms);
  EXPECT_GE(sleeps[1], 160ms);
  EXPECT_LE(sleeps[1], 240ms);
  // The record holds each attempt under the identifier it was sent with.
  ASSERT_EQ(record.attempts.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(record.attempts[i].requestID, *FindHeader(http->requests[i], "X-Request-Id"));
    EXPECT_EQ(record.attempts[i].status, 503);
    EXPECT_TRUE(record.attempts[i].written);
    EXPECT_EQ(record.attempts[i].end, AttemptEnd::Answered);
  }
}

// Both attempts fail in transport, so the result is a network error with status 0 and no request
// id. The message names the method and URL with userinfo and query removed, and the token inside
// the transport's own text is gone too.
TEST(DoRequest, TransportFailuresBecomeNetworkErrorsWithoutTheQuery) {
  auto http = std::make_shared<FakeHttp>(std::vector{FakeHttp::Fail(
      "Failed to connect to gw.example port 443: Connection refused (https://gw.example/x?token=s3cr3t)")});
  auto res =
      mustClient(http, 1).doRequest({}, "PATCH", "https://user:pw@gw.example/x?token=s3cr3t", nullptr, "");
  ASSERT_FALSE(res);
  EXPECT_EQ(http->requests.size(), 2u);
  const errs::Error* rec = res.error().record();
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->Cat, errs::CatNetwork);
  EXPECT_EQ(errs::CodeName(rec->Code), "NETWORK_ERROR");
  EXPECT_EQ(rec->HTTPStatus, 0);
  EXPECT_EQ(rec->RequestID, "");
  EXPECT_TRUE(rec->Message.starts_with("PATCH https://gw.example/x: Failed to connect")) << rec->Message;
  EXPECT_EQ(rec->Message.find("s3cr3t"), std::string::npos) << rec->Message;
  EXPECT_EQ(rec->Message.find("pw@"), std::string::npos) << rec->Message;
}

// A 5xx whose body could not be read is retried like any 5xx; here the second attempt's 200 is
// returned.
TEST(DoRequest, BodyReadFailuresOfErrorAnswersAreRetriedThenReported) {
  auto recovers = std::make_shared<FakeHttp>(std::vector{
      FakeHttp::ReadFail(503, "transfer closed with 10 bytes remaining"), FakeHttp::Status(200, "ok")});
  auto res = mustClient(recovers, 1).doRequest({}, "POST", "https://gw.example/x", nullptr, "");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->response.body, "ok");

  auto fails = std::make_shared<FakeHttp>(std::vector{FakeHttp::ReadFail(502, "transfer closed")});
  res = mustClient(fails, 1).doRequest({}, "POST", "https://gw.example/x", nullptr, "");
  ASSERT_FALSE(res);
  EXPECT_EQ(fails->requests.size(), 2u);
  // When the read keeps failing, the read error is reported as a network error rather than the
  // status; the retry count gives two requests.
  EXPECT_EQ(res.error().text(), "read the answer: transfer closed");
  EXPECT_EQ(errs::CodeName(res.error().record()->Code), "NETWORK_ERROR");
}

// A POST or PATCH whose 2xx status line arrived has been carried out: sending it again would
// create a second document or spend a single-use token twice. A flood of a body is not retried
// either.
TEST(DoRequest, AcceptedOrFloodingAnswersAreNeverSentAgain) {
  // After each scripted outcome comes a 200 that must never be fetched: even with 3 retries only
  // one request leaves. A cut or flooded 2xx says the request was accepted and hints to check
  // before running again. An oversized header block or a flooded 503 gets the hint about the base
  // URL instead.
  const struct {
    const char* name;
    const char* method;
    FakeHttp::Outcome outcome;
    std::string message;
    std::string hint;
  } cases[] = {
      {"POST cut after 201", "POST", FakeHttp::ReadFail(201, "transfer closed with 5 bytes remaining"),
       "POST /x -> 201: the gateway accepted the request, but its answer was cut short: transfer closed with "
       "5 "
       "bytes remaining (rid=",
       "the operation has most likely taken effect: check its result before running it again"},
      {"PATCH cut after 200", "PATCH", FakeHttp::ReadFail(200, "connection reset"),
       "PATCH /x -> 200: the gateway accepted the request, but its answer was cut short: connection reset "
       "(rid=",
       "the operation has most likely taken effect: check its result before running it again"},
      {"endless 200", "POST", FakeHttp::TooLarge(200),
       "POST /x -> 200: the gateway accepted the request, but its answer was cut short: the answer is larger "
       "than 4 MiB (rid=",
       "the operation has most likely taken effect: check its result before running it again"},
      {"headers cut after 201", "POST",
       FakeHttp::Outcome{
           HttpResponse{201, {}, "", errs::error::plain("Connection reset by peer"), false, false}},
       "POST /x -> 201: the gateway accepted the request, but its answer was cut short: Connection reset by "
       "peer (rid=",
       "the operation has most likely taken effect: check its result before running it again"},
      {"endless headers", "PATCH",
       FakeHttp::Outcome{HttpResponse{0,
                                      {},
                                      "",
                                      errs::error::plain("the answer's header block is larger than 256 KiB"),
                                      false,
                                      false,
                                      true}},
       "PATCH /x: the answer's header block is larger than 256 KiB (rid=",
       "the gateway's answers are small JSON documents; check the base URL and the gateway"},
      {"endless 503", "POST", FakeHttp::TooLarge(503),
       "POST /x -> 503: the answer is larger than 4 MiB (rid=",
       "the gateway's answers are small JSON documents; check the base URL and the gateway"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto http = std::make_shared<FakeHttp>(std::vector{c.outcome, FakeHttp::Status(200, "ok")});
    auto res = mustClient(http, 3).doRequest({}, c.method, "https://gw.example/x", nullptr, "");
    ASSERT_FALSE(res) << c.name;
    EXPECT_EQ(http->requests.size(), 1u) << c.name;
    EXPECT_EQ(errs::CodeName(res.error().record()->Code), "SERVER_ERROR") << c.name;
    // Only the start is compared, because the message goes on with the generated request id after
    // '(rid='.
    EXPECT_TRUE(res.error().text().starts_with(c.message)) << c.name << ": " << res.error().text();
    EXPECT_EQ(res.error().record()->Hint, c.hint) << c.name;
  }
}

// Three failures, each before anything is sent. A plain error from the body builder is wrapped as
// 'build body:' in the network category.
TEST(DoRequest, BodyAndRequestBuildFailuresStopBeforeSending) {
  auto http = std::make_shared<FakeHttp>(std::vector{FakeHttp::Status(200)});
  Client c = mustClient(http, 3);

  auto res = c.doRequest(
      {}, "POST", "https://gw.example/x",
      [] { return errs::Result<Body>(errs::fail(errs::error::plain("disk on fire"))); }, "");
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().text(), "build body: disk on fire");
  EXPECT_EQ(res.error().record()->Cat, errs::CatNetwork);

  // An error that already has its own category (usage here) passes through unchanged, and the
  // record holds one attempt that never left.
  errs::ErrorPtr own = errs::UsageErrorf("open --file x: gone");
  CallRecord record;
  res = c.doRequest({}, "POST", "https://gw.example/x", [&] { return errs::Result<Body>(errs::fail(own)); },
                    "", {.record = &record});
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().text(), own->Message);  // the builder's own error
  EXPECT_EQ(res.error().record()->Cat, errs::CatUsage);
  ASSERT_EQ(record.attempts.size(), 1u);
  EXPECT_FALSE(record.Written());
  EXPECT_EQ(record.attempts[0].end, AttemptEnd::NotSent);

  // An unparsable URL fails while the request is built; the message names the bad port and leaves
  // out the query's token.
  res = c.doRequest({}, "POST", "https://gw.example:x/p?token=s3cr3t", nullptr, "");
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().text(), "build request: invalid port \":x\" after host");
  EXPECT_TRUE(http->requests.empty());
}

// The s suffix keeps the embedded NUL, which building from a plain C string would cut off. Each
// token is refused while the request is built, with exit code 1 and no request sent.
TEST(DoRequest, HeaderValuesWithLineBreaksOrNulAreNeverSent) {
  using namespace std::string_literals;
  for (const std::string& token : {"tok\r\nX-Evil: 1"s, "tok\nX-Evil: 1"s, "tok\rX"s, "tok\0X"s}) {
    auto http = std::make_shared<FakeHttp>(std::vector{FakeHttp::Status(200)});
    Client c = mustClient(http, 3);
    auto res = c.doRequest({}, "POST", "https://gw.example/x", nullptr, token);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().text(),
              "build request: the Authorization header holds a line break or NUL; nothing was sent");
    EXPECT_EQ(errs::ExitCodeFor(res.error()), 1);
    EXPECT_TRUE(http->requests.empty()) << ::testing::PrintToString(token);
  }
}

// The real clock waits the first backoff (at least 80 ms), and the stopper fires 20 ms after the
// first send, so the stop lands inside a backoff. The result is the bare cancellation: no error
// record and exit code 130. Up to 3 requests are allowed, leaving room for a slow stopper.
TEST(DoRequest, StopDuringBackoffReturnsTheCancellationItself) {
  std::stop_source src;
  std::jthread stopper;
  auto http = std::make_shared<FakeHttp>(std::vector{FakeHttp::Status(503)});
  // Starts the stopper on the first send only; joinable() is false until it has been assigned.
  http->onSend = [&](const HttpRequest&) {
    if (!stopper.joinable()) {
      stopper = std::jthread([&] {
        std::this_thread::sleep_for(20ms);
        src.request_stop();
      });
    }
  };
  // 30 retries, so without the stop the loop would keep going.
  auto res = mustClient(http, 30).doRequest(src.get_token(), "POST", "https://gw.example/x", nullptr, "");
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().isCanceledNode());
  EXPECT_EQ(res.error().record(), nullptr);
  EXPECT_EQ(errs::ExitCodeFor(res.error()), 130);
  EXPECT_LE(http->requests.size(), 3u);
}

// A token stopped before the call ends it before any request is sent, with the plain 'interrupted'
// text.
TEST(DoRequest, StoppedBeforeTheCallFailsAtOnce) {
  std::stop_source src;
  src.request_stop();
  auto http = std::make_shared<FakeHttp>(std::vector{FakeHttp::Status(200)});
  auto res = mustClient(http, 5).doRequest(src.get_token(), "POST", "https://gw.example/x", nullptr, "");
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().isCanceledNode());
  EXPECT_EQ(res.error().text(), "interrupted");
  EXPECT_TRUE(http->requests.empty());
}

// A stop once a request may have reached the gateway says so, in the operation's words; a stop
// while every attempt surely stayed here is the plain interruption.
TEST(DoRequest, StopAfterSendingSaysWhatMayHaveHappened) {
  // The mayHaveHappened text is added only when the last attempt was written and got no answer. A
  // refused attempt and an answered 503 leave the plain 'interrupted', and the record's Unanswered
  // agrees.
  struct Case {
    const char* name;
    FakeHttp::Outcome first;
    std::string text;
  } cases[] = {
      {"no answer to a sent request", FakeHttp::Fail("timed out"),
       "interrupted before the gateway answered: the document may have been created; check before running "
       "the "
       "command again"},
      {"connection refused", FakeHttp::FailUnsent("connection refused"), "interrupted"},
      {"the gateway answered 503", FakeHttp::Status(503), "interrupted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::stop_source src;
    std::jthread stopper;
    auto http = std::make_shared<FakeHttp>(std::vector{c.first});
    // The stop comes during the wait after the first attempt (at least 80 ms).
    http->onSend = [&](const HttpRequest&) {
      if (!stopper.joinable()) {
        stopper = std::jthread([&] {
          std::this_thread::sleep_for(20ms);
          src.request_stop();
        });
      }
    };
    CallRecord record;
    auto res = mustClient(http, 3).doRequest(
        src.get_token(), "POST", "https://gw.example/x", nullptr, "",
        {.mayHaveHappened = "the document may have been created; check before running the command again",
         .record = &record});
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().text(), c.text);
    EXPECT_EQ(errs::ExitCodeFor(res.error()), 130);
    // Unanswered is expected exactly in the case whose text carries the may-have-happened words.
    EXPECT_EQ(record.Unanswered(), c.text != "interrupted");
  }
}

// The record says whether a request left and whether a whole answer came back for it.
TEST(CallRecord, SaysWhetherARequestWasWrittenAndAnswered) {
  // One retry and a FakeClock, so waits cost nothing. A reset is retried only for a safe request,
  // and a cut 2xx and a flood are not sent again. Written stays true once an attempt was written,
  // even if a later one is refused.
  struct Case {
    const char* name;
    std::vector<FakeHttp::Outcome> outcomes;
    Repeat repeat;
    bool written, unanswered;
    std::size_t attempts;
  } cases[] = {
      {"refused every time", {FakeHttp::FailUnsent("connection refused")}, Repeat::OneWay, false, false, 2},
      {"reset after sending, safe", {FakeHttp::Fail("connection reset")}, Repeat::Safe, true, true, 2},
      {"reset after sending, one-way", {FakeHttp::Fail("connection reset")}, Repeat::OneWay, true, true, 1},
      {"cut accepted answer", {FakeHttp::ReadFail(201, "transfer closed")}, Repeat::Safe, true, true, 1},
      {"flood", {FakeHttp::TooLarge(500)}, Repeat::OneWay, true, false, 1},
      {"refused, then reset",
       {FakeHttp::FailUnsent("refused"), FakeHttp::Fail("reset")},
       Repeat::OneWay,
       true,
       true,
       2},
      {"reset, then refused",
       {FakeHttp::Fail("reset"), FakeHttp::FailUnsent("refused")},
       Repeat::Safe,
       true,
       true,
       2},
      {"503, then 409", {FakeHttp::Status(503), FakeHttp::Status(409)}, Repeat::OneWay, true, false, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The script's outcomes answer the attempts in order, and the last one repeats if more
    // attempts are made.
    auto http = std::make_shared<FakeHttp>(c.outcomes);
    CallRecord record;
    (void)mustClient(http, 1)
        .WithClock(std::make_shared<FakeClock>())
        .doRequest({}, "POST", "https://gw.example/x", nullptr, "", {.repeat = c.repeat, .record = &record});
    EXPECT_EQ(record.repeat, c.repeat);
    EXPECT_EQ(record.Written(), c.written);
    EXPECT_EQ(record.Unanswered(), c.unanswered);
    EXPECT_EQ(record.attempts.size(), c.attempts);
    EXPECT_EQ(http->requests.size(), c.attempts);
  }
}

// 429, and 503 with Retry-After: the wait the gateway asks for (at least the first backoff,
// within the call's budget, with a notice) in place of the backoff; without Retry-After a 429 is
// retried after the backoff.
TEST(DoRequest, RetryAfterSetsTheWaitWithinTheBudget) {
  // Per case: the Retry-After value (empty for none), the budget, the bounds the single wait must
  // fall in, and the expected notice line.
  struct Case {
    const char* name;
    int status;
    std::string retryAfter;
    std::chrono::milliseconds budget;
    std::chrono::milliseconds least, most;
    std::string notice;
  } cases[] = {
      {"429 without Retry-After: backoff", 429, "", 60s, 80ms, 120ms,
       "notice: the gateway answered 429 and gave no time to wait; waiting before trying again\n"},
      {"503 asks for an hour, past the budget", 503, "3600", 150ms, 150ms, 150ms,
       "notice: the gateway answered 503 and asked for a longer wait than this command allows; waiting "
       "150ms, the longest it waits, before trying again\n"},
      {"429 asks for 2 s", 429, "2", 60s, 2s, 2s,
       "notice: the gateway answered 429 and asked to wait 2s; waiting before trying again\n"},
      {"429 with a date in the past: the first backoff", 429, "Sun, 06 Nov 1994 08:49:37 GMT", 60s, 80ms,
       120ms,
       "notice: the gateway answered 429 and asked to try again at once; waiting before trying again\n"},
  };
  // A past date asks for no wait, so the first backoff is used instead. 3600 s against a 150 ms
  // budget waits exactly the budget, and the notice says so.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeaderList headers;
    // The header is added only when the case has one.
    if (!c.retryAfter.empty()) headers.emplace_back("Retry-After", c.retryAfter);
    auto http = std::make_shared<FakeHttp>(
        std::vector{FakeHttp::Status(c.status, "busy", headers), FakeHttp::Status(200, "ok")});
    auto clock = std::make_shared<FakeClock>();
    std::string notices;
    // No retries at all: a wait the gateway asks for does not use one up.
    Client client = mustClient(http, 0).WithClock(clock).WithRetryAfter(c.budget).WithNotice(
        [&](std::string_view line) { notices += line; });
    auto res = client.doRequest({}, "POST", "https://gw.example/x", nullptr, "");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->response.body, "ok");
    ASSERT_EQ(http->requests.size(), 2u);
    // Exactly one wait, between the 429 or 503 and the 200.
    ASSERT_EQ(clock->Sleeps().size(), 1u);
    EXPECT_GE(clock->Sleeps()[0], c.least);
    EXPECT_LE(clock->Sleeps()[0], c.most);
    EXPECT_EQ(notices, c.notice);
  }
}

// Waits the gateway asks for end when the call's budget is spent, however many retries are left;
// the answer is returned, and its error says how long was waited, not what was asked.
TEST(DoRequest, TooManyRequestsAnswersAreWaitedForUntilTheBudgetIsSpent) {
  // A Retry-After of 99999999 s, far past the 60 s budget. There is one 60 s wait, and the second
  // 429 is then returned rather than waited on, with retries still unused.
  auto http = std::make_shared<FakeHttp>(
      std::vector{FakeHttp::Status(429, R"({"title":"Too many"})", {{"Retry-After", "99999999"}})});
  auto clock = std::make_shared<FakeClock>();
  CallRecord record;
  auto res = mustClient(http, 2).WithClock(clock).WithRetryAfter(60s).doRequest(
      {}, "POST", "https://gw.example/x", nullptr, "", {.record = &record});
  ASSERT_TRUE(res);
  EXPECT_EQ(http->requests.size(), 2u);
  EXPECT_EQ(clock->Sleeps(), std::vector<std::chrono::nanoseconds>{60s});
  EXPECT_EQ(record.waited, 60s);
  EXPECT_EQ(res->response.status, 429);
  // readAnswer turns the 429 into an error whose text takes the body's title. The hint states the
  // time waited, 1m0s, and calls the request a day or more instead of printing its duration.
  errs::error e = readAnswer("POST", "/x", *res);
  ASSERT_NE(e.record(), nullptr);
  EXPECT_EQ(e.text(), "POST /x -> 429: Too many");
  EXPECT_EQ(
      e.record()->Hint,
      "the gateway still asked to wait after 1m0s of waiting, the longest this command waits; the gateway "
      "asked to wait a day or more before another request");
  EXPECT_EQ(e.record()->Hint.find("24h"), std::string::npos);

  // Twenty seconds at a time: three waits fill the minute; the retries are never used.
  auto twenty = std::make_shared<FakeHttp>(std::vector{FakeHttp::Status(429, "", {{"Retry-After", "20"}})});
  // Without WithRetryAfter the budget here is a minute: three 20 s waits fill it, and the fourth
  // 429 is returned.
  clock = std::make_shared<FakeClock>();
  res = mustClient(twenty, 0).WithClock(clock).doRequest({}, "POST", "https://gw.example/x", nullptr, "");
  ASSERT_TRUE(res);
  EXPECT_EQ(twenty->requests.size(), 4u);
  EXPECT_EQ(clock->Sleeps(), (std::vector<std::chrono::nanoseconds>{20s, 20s, 20s}));
  // A Retry-After of 120 on the returned answer adds the 2m0s asked for and a UTC time to try
  // again; with no header the hint is empty.
  res->response.headers = {{"Retry-After", "120"}};
  e = readAnswer("POST", "/x", *res);
  EXPECT_TRUE(
      e.record()->Hint.starts_with("the gateway still asked to wait after 1m0s of waiting, the longest "
                                   "this command waits; the gateway asked to wait 2m0s before another "
                                   "request: try again after "))
      << e.record()->Hint;
  EXPECT_TRUE(e.record()->Hint.ends_with(" UTC")) << e.record()->Hint;
  res->response.headers.clear();
  EXPECT_EQ(readAnswer("POST", "/x", *res).record()->Hint, "");
}

// Clients sharing a pause: one 429 holds back the next attempt of every sharer.
TEST(DoRequest, ASharedPauseHoldsEverySharerBack) {
  // Runs in real time with a 300 ms budget against the 30 s the 429 asks for, so the test stays
  // short.
  auto pause = std::make_shared<SharedPause>();
  auto limited = std::make_shared<FakeHttp>(
      std::vector{FakeHttp::Status(429, "", {{"Retry-After", "30"}}), FakeHttp::Status(200)});
  const auto before = std::chrono::steady_clock::now();
  std::jthread first([&] {
    auto res = mustClient(limited, 1)
                   .WithRetryAfter(300ms, pause)
                   .doRequest({}, "POST", "https://gw.example/x", nullptr, "");
    EXPECT_TRUE(res);
  });
  // The second client starts once the pause is in force, and sends nothing before it ends.
  while (pause->Until() < before) std::this_thread::sleep_for(1ms);
  auto other = std::make_shared<FakeHttp>(std::vector{FakeHttp::Status(200)});
  std::chrono::steady_clock::time_point sent;
  // Notes when the second client's request actually leaves.
  other->onSend = [&](const HttpRequest&) { sent = std::chrono::steady_clock::now(); };
  ASSERT_TRUE(mustClient(other, 0)
                  .WithRetryAfter(300ms, pause)
                  .doRequest({}, "POST", "https://gw.example/x", nullptr, ""));
  // Its request leaves no earlier than the pause's end, and at least 250 ms after the start.
  EXPECT_GE(sent, pause->Until());
  EXPECT_GE(sent - before, 250ms);
}

// A batch's first stop ends every wait between attempts (the gateway's, the shared pause's, a
// backoff) and sends nothing more, but lets a request already on the wire finish.
TEST(DoRequest, TheWaitStopEndsTheWaitsButNotTheRequestOnTheWire) {
  // The stop fires inside onSend, while the first request is in flight. That request still
  // completes, but no wait starts and no second request leaves.
  struct Case {
    const char* name;
    std::vector<FakeHttp::Outcome> script;
    bool shared;  // with a shared pause
    bool done;    // the call ends with the answer, not stopped
  } cases[] = {
      {"a wait the gateway asked for",
       {FakeHttp::Status(429, "", {{"Retry-After", "99999999"}})},
       false,
       false},
      {"the shared pause", {FakeHttp::Status(429, "", {{"Retry-After", "99999999"}})}, true, false},
      {"a backoff", {FakeHttp::Status(503)}, false, false},
      {"the request on the wire", {FakeHttp::Status(200, "ok")}, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto http = std::make_shared<FakeHttp>(c.script);
    auto clock = std::make_shared<FakeClock>();
    std::stop_source firstStop;
    // The stop comes while the request is on its way.
    http->onSend = [&](const HttpRequest&) { firstStop.request_stop(); };
    CallRecord record;
    auto res = mustClient(http, 3)
                   .WithClock(clock)
                   .WithRetryAfter(5min, c.shared ? std::make_shared<SharedPause>(clock) : nullptr)
                   .WithWaitStop(firstStop.get_token())
                   .doRequest({}, "POST", "https://gw.example/x", nullptr, "",
                              {.repeat = Repeat::OneWay, .record = &record});
    EXPECT_EQ(http->requests.size(), 1u);
    EXPECT_TRUE(clock->Sleeps().empty());
    // Only the plain 200 returns its answer; the 429 and 503 cases end in the stop.
    ASSERT_EQ(res.has_value(), c.done);
    if (!c.done) {
      // Answered, so nothing is unknown: the cancellation itself.
      EXPECT_TRUE(errs::IsCanceled(res.error())) << res.error().text();
      EXPECT_FALSE(record.Unanswered());
    }
  }
}

// Clients sharing a rate: every answer tells it how the gateway took the request, and every
// attempt waits for its turn there.
TEST(DoRequest, ASharedRateHearsOfRefusalsAndSpacesTheAttempts) {
  // The rate is unset until an answer is heard. The first 429 assumes one request a second and
  // cuts that to 0.7. The retry waits the 1 s asked for, then the rest of its turn, 1/0.7 ≈ 1.43 s
  // after the refusal, so the second sleep is about 0.43 s. The 200 then lifts the rate above 0.7
  // but below 1.
  auto clock = std::make_shared<FakeClock>();
  auto rate = std::make_shared<AdaptiveRate>(clock);
  auto http = std::make_shared<FakeHttp>(
      std::vector{FakeHttp::Status(429, "", {{"Retry-After", "1"}}), FakeHttp::Status(200, "ok")});
  Client client = mustClient(http, 0)
                      .WithClock(clock)
                      .WithRetryAfter(5min, std::make_shared<SharedPause>(clock))
                      .WithRate(rate);
  // No answer has been heard yet, so there is no rate at all, not a default one.
  EXPECT_FALSE(rate->Rate());
  ASSERT_TRUE(client.doRequest({}, "POST", "https://gw.example/x", nullptr, ""));
  // The refusal (the first of all: one a second assumed) left 0.7 a second; the retry waited the
  // second asked for, then its turn (1/0.7 s from the refusal, as no token was left), and its
  // answer started the climb back towards one a second.
  ASSERT_TRUE(rate->Rate());
  EXPECT_GT(*rate->Rate(), 0.7);
  EXPECT_LT(*rate->Rate(), 1.0);
  const auto sleeps = clock->Sleeps();
  ASSERT_EQ(sleeps.size(), 2u);
  EXPECT_EQ(sleeps[0], 1s);
  EXPECT_NEAR(std::chrono::duration<double>(sleeps[0] + sleeps[1]).count(), 1 / 0.7, 0.01);
  ASSERT_EQ(http->requests.size(), 2u);
}

// jsonBody returns a builder, called here with (). The text is compact with the quote escaped.
// Bytes that are not valid UTF-8 give a usage error whose text does not repeat them, so such a
// password is not echoed.
TEST(JsonBody, EncodesCompactlyAndRefusesInvalidText) {
  auto ok = Client::jsonBody(nlohmann::ordered_json{{"Username", "a"}, {"Password", "p\"w"}})();
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->data, R"({"Username":"a","Password":"p\"w"})");
  EXPECT_EQ(ok->contentType, "application/json");

  auto bad = Client::jsonBody(nlohmann::ordered_json{{"Password", std::string("\xff\xfe")}})();
  ASSERT_FALSE(bad);
  ASSERT_NE(bad.error().record(), nullptr);
  EXPECT_EQ(errs::CodeName(bad.error().record()->Code), "USAGE_ERROR");
  EXPECT_EQ(bad.error().text().find('\xff'), std::string::npos);
}

}  // namespace
}  // namespace tamrix::api
