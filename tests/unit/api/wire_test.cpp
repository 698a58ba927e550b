// The client against the real gateway simulator over HTTP and HTTPS: what goes on the wire,
// retries, transport failures, cancellation during a transfer, trust, and the whole onboarding.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <set>
#include <thread>

#include "api/client.hpp"
#include "support/scoped_env.hpp"
#include "support/sim.hpp"

namespace tamrix::api {
namespace {

using namespace std::chrono_literals;
using testsupport::kSimAdmin;
using testsupport::kSimAdminPassword;
using testsupport::SimProcess;

constexpr std::string_view kLogin = "/api/v1/identity/open/auth/token/login";

using testsupport::ScopedEnv;

class Wire : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto s = SimProcess::Start();
    ASSERT_TRUE(s) << "the simulator did not start (build the tamrix-gateway-sim target): "
                   << s.error().text();
    sim_ = new SimProcess(std::move(*s));
  }
  static void TearDownTestSuite() {
    delete sim_;
    sim_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(sim_, nullptr);
    ASSERT_TRUE(sim_->Reset());
  }

  static Client client(int retries = 0, ExtraHeaders extra = nullptr,
                       std::chrono::nanoseconds timeout = 10s) {
    auto c = NewClient(sim_->BaseURL(), timeout, retries, true, nullptr, std::move(extra));
    EXPECT_TRUE(c) << c.error().text();
    return *c;
  }

  static SimProcess* sim_;
};

SimProcess* Wire::sim_ = nullptr;

TEST_F(Wire, FixedHeadersAndBodies) {
  Client c = client();
  ASSERT_TRUE(c.Login({}, kSimAdmin, kSimAdminPassword));
  ASSERT_FALSE(c.VerifyPartnerEmail({}, "no-such-token"));
  auto reqs = sim_->Requests();
  ASSERT_EQ(reqs.size(), 2u);

  const auto& login = reqs[0];
  EXPECT_EQ(login["method"], "POST");
  EXPECT_EQ(login["path"], kLogin);
  EXPECT_EQ(SimProcess::Header(login, "User-Agent"), c.userAgent());
  EXPECT_EQ(SimProcess::Header(login, "Accept"), "application/json");
  EXPECT_EQ(SimProcess::Header(login, "Content-Type"), "application/json");
  EXPECT_EQ(SimProcess::Header(login, "X-Request-Id").size(), 36u);
  EXPECT_EQ(SimProcess::Header(login, "Authorization"), "");
  EXPECT_EQ(SimProcess::Header(login, "Expect"), "");
  EXPECT_EQ(login["body"], R"({"Username":"sysadmin","Password":"Adm1n-pass!"})");

  const auto& verify = reqs[1];
  EXPECT_EQ(verify["method"], "PATCH");
  EXPECT_EQ(verify["query"], "token=no-such-token");
  EXPECT_EQ(SimProcess::Header(verify, "Content-Type"), "");
  EXPECT_NE(SimProcess::Header(verify, "X-Request-Id"), SimProcess::Header(login, "X-Request-Id"));
}

TEST_F(Wire, ExtraHeadersReplaceBuiltInsOnTheWire) {
  auto extra = std::make_shared<const std::map<std::string, std::string>>(std::map<std::string, std::string>{
      {"accept", "application/problem+json"}, {"X-REQUEST-ID", "fixed-id"}, {"X-Tenant", "blue"}});
  Client c = client(0, extra);
  auto res = c.doRequest({}, "POST", sim_->BaseURL() + std::string(kLogin),
                         Client::jsonBody({{"Username", "x"}}), "");
  ASSERT_TRUE(res) << res.error().text();
  auto reqs = sim_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(SimProcess::Header(reqs[0], "Accept"), "application/problem+json");
  EXPECT_EQ(SimProcess::Header(reqs[0], "X-Request-Id"), "fixed-id");
  EXPECT_EQ(SimProcess::Header(reqs[0], "X-Tenant"), "blue");
  EXPECT_NE(res->requestID, "fixed-id");
}

TEST_F(Wire, FiveHundredsAreRetriedWithNewIdentifiers) {
  ASSERT_TRUE(sim_->AddFault({{"endpoint", "login"}, {"mode", "status"}, {"status", 503}, {"count", 2}}));
  auto ok = client(2).Login({}, kSimAdmin, kSimAdminPassword);
  ASSERT_TRUE(ok) << ok.error().text();
  auto reqs = sim_->Requests();
  ASSERT_EQ(reqs.size(), 3u);
  std::set<std::string> ids;
  for (const auto& r : reqs) ids.insert(SimProcess::Header(r, "X-Request-Id"));
  EXPECT_EQ(ids.size(), 3u);

  ASSERT_TRUE(sim_->Reset());
  ASSERT_TRUE(sim_->AddFault({{"endpoint", "login"}, {"mode", "status"}, {"status", 503}, {"count", -1}}));
  auto failed = client(2).Login({}, kSimAdmin, kSimAdminPassword);
  ASSERT_FALSE(failed);
  const errs::Error* rec = failed.error().record();
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(errs::CodeName(rec->Code), "SERVER_ERROR");
  EXPECT_EQ(rec->HTTPStatus, 503);
  reqs = sim_->Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(rec->RequestID, SimProcess::Header(reqs[2], "X-Request-Id"));
}

TEST_F(Wire, AnswersThatEndTheLoopAtOnceOrFail) {
  struct Case {
    std::string name;
    nlohmann::json fault;
    int retries;
    std::size_t attempts;
    std::string code;
    std::string messageStart;
  } cases[] = {
      {"redirect is not followed",
       {{"mode", "redirect"}},
       2,
       1,
       "HTTP_ERROR",
       "POST " + std::string(kLogin) + " -> 302: "},
      {"html error page",
       {{"mode", "html"}, {"status", 502}},
       0,
       1,
       "SERVER_ERROR",
       "POST " + std::string(kLogin) + " -> 502: (no body)"},
      {"closed without answer",
       {{"mode", "close"}, {"count", -1}},
       1,
       2,
       "NETWORK_ERROR",
       "POST " + sim_->BaseURL() + std::string(kLogin) + ": "},
      {"truncated error answer",
       {{"mode", "truncate"}, {"status", 503}, {"count", -1}},
       1,
       2,
       "NETWORK_ERROR",
       "read the answer: "},
      {"truncated 200: the login happened, no second one",
       {{"mode", "truncate"}, {"status", 200}, {"count", -1}},
       3,
       1,
       "SERVER_ERROR",
       "POST " + std::string(kLogin) +
           " -> 200: the gateway accepted the request, but its answer was cut short: "},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(sim_->Reset());
    c.fault["endpoint"] = "login";
    ASSERT_TRUE(sim_->AddFault(c.fault));
    auto r = client(c.retries).Login({}, kSimAdmin, kSimAdminPassword);
    ASSERT_FALSE(r) << c.name;
    const errs::Error* rec = r.error().record();
    ASSERT_NE(rec, nullptr) << c.name;
    EXPECT_EQ(errs::CodeName(rec->Code), c.code) << c.name;
    EXPECT_TRUE(rec->Message.starts_with(c.messageStart)) << c.name << ": " << rec->Message;
    EXPECT_EQ(sim_->Requests().size(), c.attempts) << c.name;
  }
}

TEST_F(Wire, RefusedConnectionNamesMethodAndURLButNeverTheToken) {
  auto other = SimProcess::Start();
  ASSERT_TRUE(other);
  std::string base = other->BaseURL();
  other->Stop();
  auto c = NewClient(base, 5s, 1, true, nullptr, nullptr);
  ASSERT_TRUE(c);
  auto r = c->VerifyPartnerEmail({}, "s3cr3t+tok");
  ASSERT_FALSE(r);
  const errs::Error* rec = r.error().record();
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(errs::CodeName(rec->Code), "NETWORK_ERROR");
  EXPECT_TRUE(rec->Message.starts_with("PATCH " + base + "/api/v1/identity/open/auth/partner/verify-email: "))
      << rec->Message;
  EXPECT_EQ(rec->Message.find("s3cr3t"), std::string::npos) << rec->Message;
  EXPECT_EQ(rec->Message.find("token="), std::string::npos) << rec->Message;
}

TEST_F(Wire, TimeoutCoversTheWholeAttempt) {
  ASSERT_TRUE(sim_->AddFault({{"endpoint", "login"}, {"mode", "delay"}, {"delayMs", 3000}}));
  auto r = client(0, nullptr, 300ms).Login({}, kSimAdmin, kSimAdminPassword);
  ASSERT_FALSE(r);
  EXPECT_EQ(errs::CodeName(r.error().record()->Code), "NETWORK_ERROR");
  EXPECT_NE(r.error().text().find("timed out"), std::string::npos) << r.error().text();
}

TEST_F(Wire, StopDuringATransferEndsItWithTheCancellation) {
  ASSERT_TRUE(sim_->AddFault({{"endpoint", "login"}, {"mode", "delay"}, {"delayMs", 8000}}));
  std::stop_source src;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(200ms);
    src.request_stop();
  });
  auto start = std::chrono::steady_clock::now();
  CallRecord record;
  auto r = client(3).Login(src.get_token(), kSimAdmin, kSimAdminPassword, &record);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  // The request was out: the stop says that the gateway may have acted on it.
  EXPECT_TRUE(errs::IsCanceled(r.error()));
  EXPECT_EQ(r.error().text(),
            "interrupted before the gateway answered: no token was stored; signing in again is safe");
  ASSERT_EQ(record.attempts.size(), 1u);
  EXPECT_TRUE(record.attempts[0].written);
  EXPECT_EQ(record.attempts[0].end, AttemptEnd::Stopped);
  EXPECT_LT(took, 6s);  // well before the delayed answer; only detects a hang
  EXPECT_EQ(sim_->Requests().size(), 1u);
}

// A refused connection surely sent nothing; the transport says so, and so does the client.
TEST_F(Wire, ARefusedConnectionIsKnownToHaveSentNothing) {
  auto other = SimProcess::Start();
  ASSERT_TRUE(other);
  const std::string base = other->BaseURL();
  other->Stop();
  auto c = NewClient(base, 5s, 1, true, nullptr, nullptr);
  ASSERT_TRUE(c);
  CallRecord record;
  auto r = c->Login({}, kSimAdmin, kSimAdminPassword, &record);
  ASSERT_FALSE(r);
  EXPECT_EQ(errs::CodeName(r.error().record()->Code), "NETWORK_ERROR");
  ASSERT_EQ(record.attempts.size(), 2u);
  for (const Attempt& a : record.attempts) {
    EXPECT_FALSE(a.written) << r.error().text();
    EXPECT_EQ(a.end, AttemptEnd::NotSent);
  }
}

TEST_F(Wire, CustomExpiryFormsFromARawAnswer) {
  ASSERT_TRUE(sim_->AddFault({{"endpoint", "login"},
                              {"mode", "raw"},
                              {"status", 200},
                              {"headers", {{"Content-Type", "application/json"}}},
                              {"body", R"({"accessToken":"a","expiresAt":"2030-05-06 07:08:09"})"}}));
  auto r = client().Login({}, kSimAdmin, kSimAdminPassword);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(util::FormatRFC3339Nano(r->ExpiresAt), "2030-05-06T07:08:09Z");
}

TEST_F(Wire, EchoedSecretsAreNeverShown) {
  ASSERT_TRUE(sim_->AddFault({{"endpoint", "login"}, {"mode", "echo"}}));
  auto login = client().Login({}, kSimAdmin, kSimAdminPassword);
  ASSERT_FALSE(login);
  EXPECT_EQ(login.error().text().find(kSimAdminPassword), std::string::npos) << login.error().text();

  ASSERT_TRUE(sim_->AddFault({{"endpoint", "verify"}, {"mode", "echo"}}));
  auto verify = client().VerifyPartnerEmail({}, "Zm9v+YmFy/cXV4=");
  ASSERT_FALSE(verify);
  EXPECT_EQ(verify.error().text().find("Zm9v"), std::string::npos) << verify.error().text();
}

TEST_F(Wire, DocumentsNeedAPrivilegedFreshToken) {
  Client c = client();
  auto admin = c.Login({}, kSimAdmin, kSimAdminPassword);
  auto viewer = c.Login({}, testsupport::kSimViewer, testsupport::kSimViewerPassword);
  ASSERT_TRUE(admin && viewer);
  CreateVerificationDocumentRequest req{"DOC-W1", "TAX-W1", "BankStatement", std::nullopt, ""};

  auto forbidden = c.CreateVerificationDocument({}, viewer->AccessToken, req);
  ASSERT_FALSE(forbidden);
  EXPECT_EQ(errs::CodeName(forbidden.error().record()->Code), "FORBIDDEN");
  EXPECT_EQ(forbidden.error().record()->Hint, kForbiddenHint);

  ASSERT_TRUE(c.CreateVerificationDocument({}, admin->AccessToken, req));
  auto duplicate = c.CreateVerificationDocument({}, admin->AccessToken, req);
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(errs::CodeName(duplicate.error().record()->Code), "CONFLICT");

  ASSERT_TRUE(sim_->ExpireTokens());
  req.DocumentNumber = "DOC-W2";
  auto expired = c.CreateVerificationDocument({}, admin->AccessToken, req);
  ASSERT_FALSE(expired);
  EXPECT_EQ(errs::CodeName(expired.error().record()->Code), "UNAUTHORIZED");
  EXPECT_EQ(expired.error().record()->Hint, kUnauthorizedHint);
  EXPECT_EQ(expired.error().text().find(admin->AccessToken), std::string::npos);
}

TEST_F(Wire, WholeOnboarding) {
  Client c = client();
  auto login = c.Login({}, kSimAdmin, kSimAdminPassword);
  ASSERT_TRUE(login) << login.error().text();
  EXPECT_FALSE(login->ExpiresAt.IsZero());

  std::string file = sim_->Dir() + "/registration \"2024\".pdf";
  std::ofstream(file, std::ios::binary) << std::string("%PDF-1.7\n\0\xff binary", 19);
  CreateVerificationDocumentRequest doc{"DOC-77", "TAX-77", "BusinessRegistration",
                                        util::ParseRFC3339("2031-01-01T02:00:00+02:00").value(), file};
  auto created = c.CreateVerificationDocument({}, login->AccessToken, doc);
  ASSERT_TRUE(created) << created.error().text();
  EXPECT_EQ(created->DocumentNumber, "DOC-77");
  EXPECT_EQ(created->Status, "Active");
  ASSERT_TRUE(created->ValidUntil);
  EXPECT_EQ(util::FormatRFC3339(created->ValidUntil->UTC()), "2031-01-01T00:00:00Z");
  EXPECT_EQ(created->Location,
            "/api/v1/identity/protected/verification-documents/" + created->VerificationDocumentID);
  auto docs = sim_->Documents();
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0]["file"]["name"], "registration \"2024\".pdf");
  EXPECT_EQ(docs[0]["file"]["contentType"], "application/pdf");
  EXPECT_EQ(docs[0]["file"]["size"], 19);

  RegisterPartnerRequest partner{"Acme d.o.o.",
                                 "info@acme.example",
                                 "TAX-P1",
                                 "BA",
                                 "BA",
                                 "acme",
                                 "Partner-pass1",
                                 "owner@acme.example",
                                 "Ana",
                                 "Anic",
                                 "+38761000000",
                                 "Main St 1",
                                 "https://acme.example",
                                 "DOC-77"};
  auto registered = c.RegisterPartner({}, partner);
  ASSERT_TRUE(registered) << registered.error().text();
  auto outbox = sim_->Outbox();
  ASSERT_EQ(outbox.size(), 1u);
  std::string token = outbox[0]["token"];

  auto verified = c.VerifyPartnerEmail({}, token);
  ASSERT_TRUE(verified) << verified.error().text();
  auto again = c.VerifyPartnerEmail({}, token);
  ASSERT_FALSE(again);
  EXPECT_EQ(errs::CodeName(again.error().record()->Code), "BAD_REQUEST");
  EXPECT_EQ(again.error().record()->Hint, kVerifyTokenHint);

  partner.TaxID = "TAX-P2";
  partner.DocumentNumber = "DOC-unknown";
  auto unknownDoc = c.RegisterPartner({}, partner);
  ASSERT_FALSE(unknownDoc);
  EXPECT_EQ(
      unknownDoc.error().text(),
      "POST /api/v1/identity/open/auth/signup/partner -> 422: The document number you entered is not valid. "
      "Please contact Tamrix partner support.");
}

// Trust: the simulator's own CA is trusted only through SSL_CERT_FILE or with insecure.
TEST(WireTLS, HttpsTrust) {
  testsupport::SimOptions opts;
  opts.https = true;
  auto sim = SimProcess::Start(opts);
  ASSERT_TRUE(sim) << sim.error().text();
  struct Case {
    std::string name;
    std::optional<std::string> certFile;
    bool insecure;
    bool ok;
  } cases[] = {
      {"unknown CA", std::nullopt, false, false},
      {"CA through SSL_CERT_FILE", sim->CAFile(), false, true},
      {"insecure", std::nullopt, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv file("SSL_CERT_FILE", c.certFile);
    ScopedEnv dir("SSL_CERT_DIR", std::nullopt);
    auto client = NewClient(sim->BaseURL(), 10s, 0, c.insecure, nullptr, nullptr);
    ASSERT_TRUE(client) << c.name;
    auto r = client->Login({}, kSimAdmin, kSimAdminPassword);
    EXPECT_EQ(bool(r), c.ok) << c.name << ": " << (r ? "" : r.error().text());
    if (!c.ok && !r) {
      EXPECT_EQ(errs::CodeName(r.error().record()->Code), "NETWORK_ERROR");
      EXPECT_TRUE(r.error().text().starts_with("POST " + sim->BaseURL() + std::string(kLogin) + ": "));
    }
  }
}

}  // namespace
}  // namespace tamrix::api
