// The four operations over a scripted transport: what their checks refuse is never sent, the
// sign-in sends no password when its tokens could not be kept, and each failure carries the advice
// that fits the call.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "api/operations.hpp"
#include "fake_http.hpp"
#include "valid_partner.hpp"

namespace tamrix::api {
namespace {

using namespace std::chrono_literals;
using testing::FakeHttp;

// Every test builds its client here, so each request lands on the FakeHttp passed in; a failed
// construction is reported with its text.
Client clientWith(std::shared_ptr<HttpClient> http) {
  auto c = NewClient("https://gw.example", 5s, 0, false, std::move(http), nullptr);
  EXPECT_TRUE(c) << c.error().text();
  return *c;
}

// A token store that refuses when told to and remembers what it kept.
class FakeKeeper final : public TokenKeeper {
 public:
  // The pair is recorded before the refusal is decided, so a test can tell that the check ran even
  // when it refused.
  errs::Result<void> CheckKeep(std::string_view env, std::string_view username) const override {
    checked = std::string(env) + "/" + std::string(username);
    if (refuse) return errs::fail(errs::SecretErrorf("unsafe token file: tokens.json is a symbolic link"));
    return {};
  }
  errs::Result<void> Keep(std::string_view env, std::string_view username,
                          const LoginResponse& tokens) const override {
    // A refused write returns before `kept` is set, so an empty `kept` shows that no tokens were
    // stored.
    if (refuseKeep) return errs::fail(errs::SecretErrorf("write token cache: no space left on device"));
    kept = std::string(env) + "/" + std::string(username) + "/" + tokens.AccessToken;
    return {};
  }
  bool refuse = false;
  bool refuseKeep = false;
  // These are mutable because both overrides are const yet must leave a trace for the assertions.
  mutable std::string checked;
  mutable std::string kept;
};

// The access token "at-1" is what Keep records; the expiry is what the shown sign-in record
// repeats.
constexpr std::string_view kLoginBody =
    R"({"accessToken":"at-1","refreshToken":"rt-1","expiresAt":"2030-01-01T00:00:00Z"})";
// The id "42" is what the success test reads back from the created document.
constexpr std::string_view kDocumentBody = R"({"verificationDocumentId":"42","documentNumber":"BR-1"})";

// Each operation with input its checks refuse: nothing is sent, the record is INVALID_INPUT (exit
// 2) and names every problem by the check's field name, the first one as its message.
TEST(Operations, RefusedInputIsNeverSent) {
  FakeKeeper keeper;
  // The partner starts from a valid one, so the only problems reported are the two lower-case
  // fields set below.
  RegisterPartnerRequest badPartner = testing::ValidPartner();
  badPartner.CountryCode = "ba";
  badPartner.Jurisdiction = "hr";
  // `items` lists every expected problem in order; `hint` is the advice expected, or empty when
  // none fits.
  struct Case {
    std::string name;
    std::function<errs::error(const Client&)> run;
    std::vector<std::string> items;
    std::string hint;
  } cases[] = {
      {"document without number or type",
       [](const Client& c) {
         return CreateDocument({}, c,
                               {{"", "4400000000001", "", std::nullopt, "", kDefaultMaxFileSize}, "at"})
             .error();
       },
       {"DocumentNumber: missing", "DocumentType: missing"},
       ""},
      {"partner with a lower-case country code and jurisdiction",
       [&](const Client& c) {
         // The expected hint follows from the first problem, the country code, and offers its
         // upper-case form.
         return RegisterPartner({}, c, {badPartner, false}).error();
       },
       {"CountryCode: \"ba\" is not a country code: it must be two upper-case letters (ISO 3166-1)",
        "Jurisdiction: \"hr\" is not a jurisdiction: the letter case must be exact"},
       "use the upper-case form \"BA\""},
      {"verification without a token",
       [](const Client& c) { return VerifyEmail({}, c, {""}).error(); },
       {"Token: missing"},
       ""},
  };
  for (const Case& tc : cases) {
    // One 204 is queued; had the check let the call through, it would have been sent and recorded,
    // so an empty `requests` proves nothing left.
    auto http = std::make_shared<FakeHttp>(std::vector{FakeHttp::Status(204)});
    const errs::error err = tc.run(clientWith(http));
    const errs::Error* rec = errs::AsError(err);
    ASSERT_NE(rec, nullptr) << tc.name;
    EXPECT_EQ(rec->Code, errs::Code::InvalidInput) << tc.name;
    EXPECT_EQ(errs::ExitCodeFor(err), 2) << tc.name;
    EXPECT_EQ(rec->Items, tc.items) << tc.name;
    // The message is the first problem, so the one-line text shows the first thing to correct.
    EXPECT_EQ(rec->Message, tc.items.front()) << tc.name;
    EXPECT_EQ(rec->Hint, tc.hint) << tc.name;
    EXPECT_TRUE(http->requests.empty()) << tc.name;
  }

  // A sign-in without a password keeps the sign-in's own words.
  auto http = std::make_shared<FakeHttp>(std::vector{FakeHttp::Status(204)});
  // An empty password is refused with the sign-in's own USAGE_ERROR, not INVALID_INPUT, though the
  // exit code is the same 2.
  const errs::error err = SignIn({}, clientWith(http), keeper, {"dev", "ops", ""}).error();
  const errs::Error* rec = errs::AsError(err);
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(errs::CodeName(rec->Code), "USAGE_ERROR");
  EXPECT_EQ(rec->Message, "Login: Username and Password are required");
  EXPECT_EQ(errs::ExitCodeFor(err), 2);
  EXPECT_TRUE(http->requests.empty());
  // `checked` stays empty, so the argument check runs before CheckKeep is asked.
  EXPECT_TRUE(keeper.checked.empty()) << "a refused sign-in looks at no token file";
}

// The token store's refusals: one known before sending keeps the password here; one that comes
// only at the write fails the sign-in after its single request.
TEST(SignIn, AStoreThatRefusesFailsTheSignIn) {
  // A refusal at the check sends nothing (0 requests); a refusal at the write comes after the one
  // login request. Both end with exit code 8 and nothing kept.
  const struct {
    const char* name;
    bool refuseCheck, refuseKeep;
    std::size_t requests;
  } cases[] = {
      {"refused before sending", true, false, 0},
      {"refused at the write", false, true, 1},
  };
  // Each case gets a fresh transport with a 200 login answer and a fresh keeper, so `checked` and
  // `kept` start empty.
  for (const auto& c : cases) {
    auto http = std::make_shared<FakeHttp>(std::vector{FakeHttp::Status(200, std::string(kLoginBody))});
    FakeKeeper keeper;
    keeper.refuse = c.refuseCheck;
    keeper.refuseKeep = c.refuseKeep;
    auto r = SignIn({}, clientWith(http), keeper, {"test", "ops", "pw"});
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(errs::ExitCodeFor(r.error()), 8) << c.name;
    // "test/ops" is checked in both cases, so CheckKeep runs before sending even when only the
    // write refuses.
    EXPECT_EQ(keeper.checked, "test/ops") << c.name;
    EXPECT_EQ(http->requests.size(), c.requests) << c.name;
    EXPECT_TRUE(keeper.kept.empty()) << c.name;
  }
}

TEST(SignIn, KeepsTheTokensAndShowsNone) {
  auto http = std::make_shared<FakeHttp>(std::vector{FakeHttp::Status(200, std::string(kLoginBody))});
  FakeKeeper keeper;
  auto r = SignIn({}, clientWith(http), keeper, {"test", "ops", "pw"});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(keeper.kept, "test/ops/at-1");
  // The shown record carries username, env, expiry and the confirmation flag in this key order,
  // and neither token.
  const std::string shown = r->ToJSON().dump();
  EXPECT_EQ(shown, R"({"username":"ops","env":"test","expiresAt":"2030-01-01T00:00:00Z",)"
                   R"("emailConfirmationSent":false})");
}

// The advice of each failure fits the call that failed.
TEST(Operations, AdviceFitsTheCall) {
  // The same document, sent by an admin of the test environment.
  const auto createDocument = [](const Client& c) {
    // The third element is the command the 401 advice tells the user to re-run, quoted in
    // backticks.
    return CreateDocument(
               {}, c,
               {{"BR-1", "4400000000001", "BusinessRegistration", std::nullopt, "", kDefaultMaxFileSize},
                "at",
                "tamrix --env test admin auth login --username ops"})
        .error();
  };
  FakeKeeper keeper;
  // `answer` is the only outcome queued for the case; the call sees nothing after it.
  struct Case {
    std::string name;
    FakeHttp::Outcome answer;
    std::function<errs::error(const Client&)> run;
    std::string hint;
  } cases[] = {
      {"a sign-in cut short after a 2xx is safe to repeat",
       FakeHttp::ReadFail(200, "connection reset by peer"),
       [&](const Client& c) {
         // The lambda captures the keeper by reference; it is shared by the one case that signs
         // in.
         return SignIn({}, c, keeper, {"dev", "ops", "pw"}).error();
       },
       std::string(kSignInAgainSafeHint)},
      {"a document cut short after a 2xx is checked first",
       FakeHttp::ReadFail(201, "connection reset by peer"), createDocument, std::string(kCheckFirstHint)},
      {"a document's 401 signs its owner in again", FakeHttp::Status(401), createDocument,
       "Re-run `tamrix --env test admin auth login --username ops`."},
      {"a registration's 401 is about the gateway", FakeHttp::Status(401),
       [](const Client& c) {
         return RegisterPartner({}, c, {testing::ValidPartner(), false}).error();
       },
       std::string(kPublicUnauthorizedHint)},
      {"a verification's 401 is about the gateway", FakeHttp::Status(401),
       [](const Client& c) { return VerifyEmail({}, c, {"tok-1"}).error(); },
       std::string(kPublicUnauthorizedHint)},
  };
  for (const Case& tc : cases) {
    auto http = std::make_shared<FakeHttp>(std::vector{tc.answer});
    const errs::error err = tc.run(clientWith(http));
    const errs::Error* rec = errs::AsError(err);
    ASSERT_NE(rec, nullptr) << tc.name << ": " << err.text();
    EXPECT_EQ(rec->Hint, tc.hint) << tc.name;
    // Exactly one request each: a failed call, whether by a cut read or by 401, is not sent again.
    EXPECT_EQ(http->requests.size(), 1U) << tc.name;
  }
}

TEST(Operations, SuccessReturnsTheRecordTheCommandShows) {
  auto http = std::make_shared<FakeHttp>(std::vector{FakeHttp::Status(201, std::string(kDocumentBody))});
  auto doc = CreateDocument(
      {}, clientWith(http),
      {{"BR-1", "4400000000001", "BusinessRegistration", std::nullopt, "", kDefaultMaxFileSize}, "at", ""});
  ASSERT_TRUE(doc) << doc.error().text();
  EXPECT_EQ(doc->VerificationDocumentID, "42");

  // The registration gets a 204 with no body, yet its record shows the tax id of ValidPartner and
  // the status "registered".
  auto partnerHttp = std::make_shared<FakeHttp>(std::vector{FakeHttp::Status(204)});
  auto registered = RegisterPartner({}, clientWith(partnerHttp), {testing::ValidPartner(), true});
  ASSERT_TRUE(registered) << registered.error().text();
  EXPECT_EQ(registered->ToJSON().at("taxId"), "4400000000001");
  EXPECT_EQ(registered->ToJSON().at("status"), "registered");
}

}  // namespace
}  // namespace tamrix::api
