// Sign-in, partner registration and e-mail verification: input checks, answer decoding, the
// accepted "expiresAt" forms, token escaping, and the vocabularies.
#include <gtest/gtest.h>

#include <chrono>

#include "api/client.hpp"
#include "fake_http.hpp"
#include "util/timeutil.hpp"

namespace tamrix::api {
namespace {

using namespace std::chrono_literals;
using testing::FakeHttp;
using testing::FindHeader;

// The base URL ends in "/", yet the tests below expect a single slash before "api"; with retries
// at 0, each call is expected to send exactly one request.
Client clientWith(std::shared_ptr<HttpClient> http, int retries = 0) {
  auto c = NewClient("https://gw.example/", 5s, retries, false, std::move(http), nullptr);
  EXPECT_TRUE(c);
  return *c;
}

// The expected times are converted to UTC, because the parsed times are also required to carry a
// zero offset.
util::Time at(std::string_view rfc3339) {
  auto t = util::ParseRFC3339(rfc3339);
  EXPECT_TRUE(t) << rfc3339;
  return t->UTC();
}

// Integers up to 1,000,000,000,000 are seconds and larger ones are milliseconds: 1000000000001
// gives 1,000,000,000 s plus 1 ms (1,000,000 ns). Quoted times are normalised to UTC, past nine
// fraction digits are cut off, and a text without a zone counts as UTC. A comma may start the
// fraction, and a space may replace "T" only when no zone follows.
TEST(ParseFlexibleTime, AcceptedForms) {
  struct Case {
    std::string raw;
    util::Time want;
  } cases[] = {
      {"1700000000", at("2023-11-14T22:13:20Z")},
      {"1700000000000", at("2023-11-14T22:13:20Z")},  // the same instant in milliseconds
      {"1700000000123", at("2023-11-14T22:13:20.123Z")},
      {"1000000000000", util::Time::FromUnix(1'000'000'000'000)},  // the boundary counts as seconds
      {"1000000000001", util::Time::FromUnix(1'000'000'000, 1'000'000)},
      {"0", util::Time::FromUnix(0)},
      {"-5", util::Time::FromUnix(-5)},
      {"+5", util::Time::FromUnix(5)},
      {" \t1700000000\n", at("2023-11-14T22:13:20Z")},
      {R"("2024-03-01T10:00:00Z")", at("2024-03-01T10:00:00Z")},
      {R"("2024-03-01T12:00:00+02:00")", at("2024-03-01T10:00:00Z")},
      {R"("2024-03-01T08:00:00.5-02:00")", at("2024-03-01T10:00:00.5Z")},
      {R"("2024-03-01T10:00:00.1234567891234Z")", at("2024-03-01T10:00:00.123456789Z")},
      {R"("2024-03-01T10:00:00")", at("2024-03-01T10:00:00Z")},
      {R"("2024-03-01T10:00:00.250")", at("2024-03-01T10:00:00.25Z")},
      {R"("2024-03-01T10:00:00,75")", at("2024-03-01T10:00:00.75Z")},
      {R"("2024-03-01 10:00:00")", at("2024-03-01T10:00:00Z")},
      {R"("2024-03-01 10:00:00.5")", at("2024-03-01T10:00:00.5Z")},
  };
  // Each form must give the same instant and an offset of 0.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    util::Time got;
    errs::error e = parseFlexibleTime(c.raw, got);
    ASSERT_FALSE(e) << c.raw << ": " << e.text();
    EXPECT_TRUE(SameInstant(got, c.want)) << c.raw << " gave " << util::FormatRFC3339Nano(got);
    EXPECT_EQ(got.offset, 0) << c.raw;
  }
}

// Empty, null and "" forms return no error and keep the time's earlier value rather than zeroing
// it.
TEST(ParseFlexibleTime, EmptyFormsLeaveTheTimeAlone) {
  const util::Time before = at("2020-01-01T00:00:00Z");
  for (std::string raw : {"", "null", "  null ", R"("")"}) {
    util::Time t = before;
    EXPECT_FALSE(parseFlexibleTime(raw, t)) << raw;
    EXPECT_TRUE(SameInstant(t, before)) << raw;
  }
}

// Non-string values quote the raw text trimmed of blanks, as " 1.5e9 " shows. Fractions,
// exponents, a number past 64 bits, a bare or doubled sign, inner blanks and objects are refused.
// Strings must be full date-times on a real calendar day, and a fraction needs at least one digit.
TEST(ParseFlexibleTime, RejectedForms) {
  struct Case {
    std::string raw, message;
  } cases[] = {
      {"true", "expiresAt: unsupported value true"},
      {" 1.5e9 ", "expiresAt: unsupported value 1.5e9"},
      {"1700000000.0", "expiresAt: unsupported value 1700000000.0"},
      {"99999999999999999999", "expiresAt: unsupported value 99999999999999999999"},
      {"-", "expiresAt: unsupported value -"},
      {"+-5", "expiresAt: unsupported value +-5"},
      {"1 2", "expiresAt: unsupported value 1 2"},
      {"{}", "expiresAt: unsupported value {}"},
      {R"("tomorrow")", R"(expiresAt: unrecognized time string "tomorrow")"},
      {R"("2024-03-01")", R"(expiresAt: unrecognized time string "2024-03-01")"},
      {R"("2024-03-01 10:00:00Z")", R"(expiresAt: unrecognized time string "2024-03-01 10:00:00Z")"},
      {R"("2024-03-01 10:00:00+02:00")",
       R"(expiresAt: unrecognized time string "2024-03-01 10:00:00+02:00")"},
      {R"("2024-02-30T10:00:00Z")", R"(expiresAt: unrecognized time string "2024-02-30T10:00:00Z")"},
      {R"("2024-03-01T10:00:00.Z")", R"(expiresAt: unrecognized time string "2024-03-01T10:00:00.Z")"},
      // Escapes are not processed: the text is taken as it was sent.
      {R"("\u0032024-03-01T10:00:00Z")",
       R"(expiresAt: unrecognized time string "\\u0032024-03-01T10:00:00Z")"},
  };
  // Errors here are plain, with no record, so that callers can add context; Login's "decode POST
  // ... response:" prefix below shows this.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    util::Time t;
    errs::error e = parseFlexibleTime(c.raw, t);
    ASSERT_TRUE(e) << c.raw;
    EXPECT_EQ(e.record(), nullptr) << "a plain error, wrapped later";
    EXPECT_EQ(e.text(), c.message);
  }
}

// Keys match case-insensitively ("ACCESSTOKEN"), a null string becomes empty, millisecond expiry
// is accepted and unknown keys are ignored. ToJSON writes camelCase keys, writes expiresAt as RFC
// 3339 and drops "extra".
TEST(LoginResponse, DecodesAndRenders) {
  LoginResponse r;
  ASSERT_FALSE(r.UnmarshalJSON(
      R"({"ACCESSTOKEN":"a1","refreshToken":null,"expiresAt":1700000000000,"emailConfirmationSent":true,"extra":[1]})"));
  EXPECT_EQ(r.AccessToken, "a1");
  EXPECT_EQ(r.RefreshToken, "");
  EXPECT_TRUE(SameInstant(r.ExpiresAt, at("2023-11-14T22:13:20Z")));
  EXPECT_TRUE(r.EmailConfirmationSent);
  EXPECT_EQ(
      r.ToJSON().dump(),
      R"({"accessToken":"a1","refreshToken":"","expiresAt":"2023-11-14T22:13:20Z","emailConfirmationSent":true})");

  // A missing expiresAt leaves the zero time, which renders as year 1.
  LoginResponse none;
  ASSERT_FALSE(none.UnmarshalJSON(R"({"accessToken":"a"})"));
  EXPECT_TRUE(none.ExpiresAt.IsZero());
  EXPECT_EQ(none.ToJSON()["expiresAt"], "0001-01-01T00:00:00Z");

  // A type mismatch names the JSON type and either the field or the record.
  struct Bad {
    std::string body, message;
  } bad[] = {
      {R"({"accessToken":5})", "cannot decode number into field accessToken of type string"},
      {R"({"emailConfirmationSent":"yes"})",
       "cannot decode string into field emailConfirmationSent of type bool"},
      {R"(["accessToken"])", "cannot decode array into LoginResponse"},
      {R"({"accessToken":"a","expiresAt":true})", "expiresAt: unsupported value true"},
  };
  for (const auto& b : bad) {
    LoginResponse x;
    errs::error e = x.UnmarshalJSON(b.body);
    ASSERT_TRUE(e) << b.body;
    EXPECT_EQ(e.text(), b.message);
  }
  // The body breaks off inside the token, and the parse error must not echo any of it.
  LoginResponse truncated;
  errs::error e = truncated.UnmarshalJSON(R"({"accessToken":"eyJsecret)");
  ASSERT_TRUE(e);
  EXPECT_EQ(e.text().find("eyJsecret"), std::string::npos)
      << "a decode error must not quote a token: " << e.text();
}

constexpr std::string_view kLoginPath = "/api/v1/identity/open/auth/token/login";

// The password's quote must be escaped in the JSON body, the keys are capitalised as "Username"
// and "Password", and login carries no Authorization header.
TEST(Login, SendsTheCredentialsAndReturnsTheTokens) {
  auto http = std::make_shared<FakeHttp>(std::vector{FakeHttp::Status(
      200,
      R"({"accessToken":"acc","refreshToken":"ref","expiresAt":"2030-01-01T00:00:00Z","emailConfirmationSent":false})")});
  auto r = clientWith(http).Login({}, "admin", "pa\"ss");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->AccessToken, "acc");
  EXPECT_EQ(r->RefreshToken, "ref");
  ASSERT_EQ(http->requests.size(), 1u);
  const HttpRequest& req = http->requests[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.url, "https://gw.example" + std::string(kLoginPath));
  EXPECT_EQ(req.body, R"({"Username":"admin","Password":"pa\"ss"})");
  EXPECT_EQ(FindHeader(req, "Authorization"), nullptr);
}

// Empty credentials fail as USAGE_ERROR before any request is sent. A 200 answer without a token
// is a SERVER_ERROR naming the request id. A bad expiry gets the decode prefix, and a 401 uses the
// body's "detail" text.
TEST(Login, Failures) {
  struct Case {
    std::string name;
    std::string user, password;
    FakeHttp::Outcome answer;
    std::string code;
    std::string message;  // "{rid}" stands for the request id
  } cases[] = {
      {"empty user", "", "pw", FakeHttp::Status(200), "USAGE_ERROR",
       "Login: Username and Password are required"},
      {"empty password", "u", "", FakeHttp::Status(200), "USAGE_ERROR",
       "Login: Username and Password are required"},
      {"empty 200", "u", "pw", FakeHttp::Status(200), "SERVER_ERROR",
       "login response missing accessToken (rid={rid})"},
      {"token missing", "u", "pw", FakeHttp::Status(200, R"({"refreshToken":"r"})"), "SERVER_ERROR",
       "login response missing accessToken (rid={rid})"},
      {"bad expiry", "u", "pw", FakeHttp::Status(200, R"({"accessToken":"a","expiresAt":1.5e9})"),
       "SERVER_ERROR",
       "decode POST " + std::string(kLoginPath) + " response: expiresAt: unsupported value 1.5e9"},
      {"wrong password", "u", "pw",
       FakeHttp::Status(401, R"({"title":"Unauthorized","detail":"Invalid username or password."})"),
       "UNAUTHORIZED", "POST " + std::string(kLoginPath) + " -> 401: Invalid username or password."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto http = std::make_shared<FakeHttp>(std::vector{c.answer});
    auto r = clientWith(http).Login({}, c.user, c.password);
    ASSERT_FALSE(r) << c.name;
    const errs::Error* rec = r.error().record();
    ASSERT_NE(rec, nullptr) << c.name;
    EXPECT_EQ(errs::CodeName(rec->Code), c.code) << c.name;
    // "{rid}" is five characters, so replace() swaps it for the X-Request-Id that was actually
    // sent; the test then does not depend on how ids are made.
    std::string want = c.message;
    if (auto pos = want.find("{rid}"); pos != std::string::npos) {
      ASSERT_EQ(http->requests.size(), 1u);
      want.replace(pos, 5, *FindHeader(http->requests[0], "X-Request-Id"));
    }
    EXPECT_EQ(rec->Message, want) << c.name;
    if (c.code == "USAGE_ERROR") {
      EXPECT_TRUE(http->requests.empty()) << c.name;
    }
  }
}

// Aggregate initialisation follows RegisterPartnerRequest's member order, which is also the JSON
// key order the next test expects.
RegisterPartnerRequest fullPartner() {
  return {"Acme",
          "info@acme.example",
          "TAX1",
          "BA",
          "BA",
          "acme",
          "pw",
          "owner@acme.example",
          "Ana",
          "Anic",
          "+38761000000",
          "Main St 1",
          "https://acme.example",
          "DOC-1"};
}

// All fourteen names are listed in field order, using the JSON spellings ("TaxId", "WebsiteUrl")
// rather than the member names. A blank-only Name counts as given, and the error's category is
// usage.
TEST(RegisterPartner, RequiredFieldsAreReportedInFieldOrder) {
  EXPECT_EQ(
      validateRegisterPartner(RegisterPartnerRequest{}).text(),
      "RegisterPartner: required fields missing: [CompanyName Email TaxId CountryCode Jurisdiction UserName "
      "Password UserEmail Name Surname PhoneNumber Address WebsiteUrl DocumentNumber]");
  RegisterPartnerRequest some = fullPartner();
  some.TaxID.clear();
  some.WebsiteURL.clear();
  some.Name = "   ";  // blanks count as given
  errs::error e = validateRegisterPartner(some);
  ASSERT_NE(e.record(), nullptr);
  EXPECT_EQ(e.record()->Cat, errs::CatUsage);
  EXPECT_EQ(e.text(), "RegisterPartner: required fields missing: [TaxId WebsiteUrl]");
  EXPECT_FALSE(validateRegisterPartner(fullPartner()));

  // The scripted 204 is never used: invalid input fails before Send.
  auto http = std::make_shared<FakeHttp>(std::vector{FakeHttp::Status(204)});
  EXPECT_FALSE(clientWith(http).RegisterPartner({}, some));
  EXPECT_TRUE(http->requests.empty());
}

// 200, 201 and 204 all succeed, and the body is not parsed, so "not json" is accepted. Every one
// of the fourteen keys is sent, in fixed order.
TEST(RegisterPartner, SendsEveryKeyInOrderAndAcceptsAnySuccess) {
  for (int status : {200, 201, 204}) {
    auto http =
        std::make_shared<FakeHttp>(std::vector{FakeHttp::Status(status, status == 204 ? "" : "not json")});
    auto r = clientWith(http).RegisterPartner({}, fullPartner());
    ASSERT_TRUE(r) << status << ": " << r.error().text();
    ASSERT_EQ(http->requests.size(), 1u);
    EXPECT_EQ(http->requests[0].url, "https://gw.example/api/v1/identity/open/auth/signup/partner");
    EXPECT_EQ(http->requests[0].body,
              R"({"CompanyName":"Acme","Email":"info@acme.example","TaxId":"TAX1","CountryCode":"BA",)"
              R"("Jurisdiction":"BA","UserName":"acme","Password":"pw","UserEmail":"owner@acme.example",)"
              R"("Name":"Ana","Surname":"Anic","PhoneNumber":"+38761000000","Address":"Main St 1",)"
              R"("WebsiteUrl":"https://acme.example","DocumentNumber":"DOC-1"})");
  }
  // The "DocumentNumber"/"Verification document not found." pair is caught by the same
  // friendly-message rule as in the blank-run test, and that text replaces the list.
  auto http = std::make_shared<FakeHttp>(std::vector{FakeHttp::Status(
      422,
      R"({"title":"One or more validation errors occurred.","errors":{"DocumentNumber":["Verification document not found."]}})")});
  auto r = clientWith(http).RegisterPartner({}, fullPartner());
  ASSERT_FALSE(r);
  EXPECT_EQ(errs::CodeName(r.error().record()->Code), "UNPROCESSABLE_ENTITY");
  EXPECT_EQ(
      r.error().text(),
      "POST /api/v1/identity/open/auth/signup/partner -> 422: The document number you entered is not valid. "
      "Please contact Tamrix partner support.");
}

// A token made only of unreserved characters and valid %XX escapes (in either case) is sent as is.
// Any other character makes the whole token escaped, including its "%": "a%2B+b" becomes
// "a%252B%2Bb". A "%" without two hex digits, as in "100%zz", forces escaping too. Spaces become
// "+", and other bytes become uppercase %XX.
TEST(VerifyPartnerEmail, EscapesTheTokenUnlessAlreadyEncoded) {
  struct Case {
    std::string token, query;
  } cases[] = {
      {"abcXYZ0189", "abcXYZ0189"},
      {"a+b/c=", "a%2Bb%2Fc%3D"},
      {"abc%2Bdef", "abc%2Bdef"},
      {"abc%2bdef-._~", "abc%2bdef-._~"},
      {"100%zz", "100%25zz"},
      {"%4", "%254"},
      {"ab%", "ab%25"},
      {"a%2B+b", "a%252B%2Bb"},
      {"a b", "a+b"},
      {"-._~", "-._~"},
      {"\xc3\xa9&x=1", "%C3%A9%26x%3D1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    auto http = std::make_shared<FakeHttp>(std::vector{FakeHttp::Status(204)});
    ASSERT_TRUE(clientWith(http).VerifyPartnerEmail({}, c.token)) << c.token;
    ASSERT_EQ(http->requests.size(), 1u);
    // PATCH with an empty body and no Content-Type header.
    EXPECT_EQ(http->requests[0].method, "PATCH");
    EXPECT_EQ(http->requests[0].url,
              "https://gw.example/api/v1/identity/open/auth/partner/verify-email?token=" + c.query)
        << c.token;
    EXPECT_EQ(FindHeader(http->requests[0], "Content-Type"), nullptr);
    EXPECT_EQ(http->requests[0].body, "");
  }
}

// An empty token is a usage error with no request. A 400 answer gets a client-category BAD_REQUEST
// with the one-time-token hint; the 404 case gets no hint.
TEST(VerifyPartnerEmail, Failures) {
  auto none = std::make_shared<FakeHttp>(std::vector{FakeHttp::Status(204)});
  auto r = clientWith(none).VerifyPartnerEmail({}, "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "VerifyPartnerEmail: token is required");
  EXPECT_EQ(errs::CodeName(r.error().record()->Code), "USAGE_ERROR");
  EXPECT_TRUE(none->requests.empty());

  auto used = std::make_shared<FakeHttp>(std::vector{
      FakeHttp::Status(400, R"({"title":"Bad Request","detail":"Invalid or expired verification token."})")});
  r = clientWith(used).VerifyPartnerEmail({}, "s3cr3t+token");
  ASSERT_FALSE(r);
  const errs::Error* rec = r.error().record();
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(errs::CodeName(rec->Code), "BAD_REQUEST");
  EXPECT_EQ(rec->Cat, errs::CatClient);
  EXPECT_EQ(
      rec->Message,
      "PATCH /api/v1/identity/open/auth/partner/verify-email -> 400: Invalid or expired verification token.");
  EXPECT_EQ(rec->Hint, kVerifyTokenHint);
  EXPECT_EQ(
      rec->Hint,
      "Each verification token works exactly once. The token may have already been used, or it may have "
      "expired (24h TTL).");

  auto missing = std::make_shared<FakeHttp>(std::vector{FakeHttp::Status(404)});
  r = clientWith(missing).VerifyPartnerEmail({}, "tok");
  ASSERT_FALSE(r);
  EXPECT_EQ(errs::CodeName(r.error().record()->Code), "NOT_FOUND");
  EXPECT_EQ(r.error().record()->Hint, "");
}

// The lists are exact and ordered, and they are returned by value, so changing a copy leaves later
// calls untouched. Checks are case-sensitive with no trimming.
TEST(Vocabularies, AreFixedAndCaseSensitive) {
  EXPECT_EQ(KnownJurisdictions(), (std::vector<std::string>{"BA", "HR", "RS", "EU"}));
  EXPECT_EQ(KnownDocumentTypes(),
            (std::vector<std::string>{"BusinessRegistration", "TinCertificate", "IdCard", "BankStatement"}));
  auto mine = KnownJurisdictions();
  mine[0] = "XX";
  EXPECT_EQ(KnownJurisdictions()[0], "BA");  // a fresh list every time
  for (const auto& j : KnownJurisdictions()) EXPECT_TRUE(IsKnownJurisdiction(j));
  for (const auto& d : KnownDocumentTypes()) EXPECT_TRUE(IsValidDocumentType(d));
  for (std::string_view j : {"ba", "B", "BA ", "", "EU\n"}) EXPECT_FALSE(IsKnownJurisdiction(j)) << j;
  for (std::string_view d : {"idcard", "IDCARD", "Id Card", ""}) EXPECT_FALSE(IsValidDocumentType(d)) << d;
}

}  // namespace
}  // namespace tamrix::api
