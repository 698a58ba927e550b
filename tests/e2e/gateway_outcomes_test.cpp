// How the outcomes of a gateway call reach the user, against the simulator: a gateway that asks to
// be called later (429, 503 with Retry-After), a document created whose record cannot be written,
// and base URLs that carry more than a place (a query, a fragment, credentials).
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "e2e/e2e_util.hpp"

namespace tamrix::e2e {
namespace {

class GatewayOutcomes : public SimCase {};

// A 429 means the gateway did not take the request: it is sent again within --retries, after the
// wait the gateway asked for (with a notice), and when the retries run out the hint says when to
// come back. (A 503 with Retry-After, and the cap on the wait, are shown by the request loop's
// unit tests.)
TEST_F(GatewayOutcomes, AnswersThatAskForAWaitAreRetriedAfterIt) {
  struct Case {
    int status;
    int faults;  // answers with that status before the gateway takes the request
    bool quiet;
  };
  // Each answer's one second is waited for, and none uses up the one retry (--retries 1): the
  // request goes through after as many waits as the gateway asks for.
  const std::vector<Case> cases = {{429, 1, false}, {429, 3, true}, {503, 3, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " x" + std::to_string(c.faults));
    ASSERT_TRUE(sim().Reset());
    ASSERT_TRUE(sim().AddFault({{"endpoint", "verify"},
                                {"mode", "status"},
                                {"status", c.status},
                                {"count", c.faults},
                                {"headers", {{"Retry-After", "1"}}}}));
    Words args = {"--retries", "1", "partner", "verify-email", "--token", "tok-1"};
    if (c.quiet) args.insert(args.begin(), "--quiet");
    auto r = Run(args);
    EXPECT_EQ(RequestsTo("verify").size(), static_cast<std::size_t>(c.faults) + 1);
    // The token is unknown to the gateway: 400, exit 6.
    EXPECT_EQ(r.exitCode, 6) << Show(r);
    EXPECT_TRUE(Has(r.err, "-> 400: ")) << r.err;
    // --quiet holds the notices back, not the waits.
    const std::string notice = "notice: the gateway answered " + std::to_string(c.status) +
                               " and asked to wait 1s; waiting before trying again\n";
    std::size_t notices = 0;
    for (auto at = r.err.find(notice); at != std::string::npos; at = r.err.find(notice, at + 1)) ++notices;
    EXPECT_EQ(notices, c.quiet ? 0u : static_cast<std::size_t>(c.faults)) << r.err;
  }
}

// The document exists once the gateway said 201: a result that cannot be written must not read as
// a failed creation.
TEST_F(GatewayOutcomes, ACreatedDocumentWhoseResultCannotBeWrittenIsNamed) {
  LoginAdmin();
  RunOptions opts{.env = BaseEnv()};
  // Standard output closed, as `tamrix ... >&-` leaves it.
  auto r = testsupport::Run(
      {"sh", "-c", "exec \"$0\" \"$@\" >&-", TAMRIX_BIN, "admin", "documents", "create", "--username",
       kSimAdmin, "--document-number", "OUT-1", "--document-type", "IdCard", "--tax-id", "T-1"},
      opts);
  EXPECT_EQ(r.exitCode, 1) << Show(r);
  const auto docs = sim().Documents();
  ASSERT_EQ(docs.size(), 1u) << docs;
  const std::string id = docs[0].value("verificationDocumentId", "");
  EXPECT_TRUE(Has(r.err, "error: the verification document \"OUT-1\" was created (id \"" + id +
                             "\"), but its result could not be written: "))
      << r.err;
  EXPECT_TRUE(Has(r.err, "hint:  it exists now: do not run the command again to create it")) << r.err;
}

// A base URL with a query or a fragment is refused before anything is sent, naming where it came
// from and without repeating the query.
TEST_F(GatewayOutcomes, ABaseURLWithAQueryOrFragmentIsRefused) {
  struct Case {
    std::string suffix;
    bool flag;
    std::string what;
  };
  const std::vector<Case> cases = {
      {"/?sig=S3CRET-SIG", true, "query (\"?...\")"},
      {"/?sig=S3CRET-SIG", false, "query (\"?...\")"},
      {"/#part", true, "fragment (\"#...\")"},
      {"?", false, "query (\"?...\")"},
  };
  for (const auto& c : cases) {
    const std::string url = sim().BaseURL() + c.suffix;
    const std::string source = c.flag ? "--base-url" : "TAMRIX_BASE_URL";
    SCOPED_TRACE(source + " " + url);
    auto r = c.flag ? Run({"--base-url", url, "partner", "verify-email", "--token", "tok-1"})
                    : Run({"partner", "verify-email", "--token", "tok-1"}, {{"TAMRIX_BASE_URL", url}});
    EXPECT_EQ(r.exitCode, 7) << Show(r);  // a base URL is configuration, from any source
    const std::string shown = sim().BaseURL() + (c.suffix.starts_with("/") ? "/" : "");
    EXPECT_TRUE(Has(r.err, "error: invalid base URL from " + source + ": \"" + shown + "\" has a " + c.what +
                               "; a gateway base URL has neither a query nor a fragment\n"))
        << r.err;
    EXPECT_TRUE(Has(r.err, "hint:  give " + source + " as scheme, host and path only")) << r.err;
    EXPECT_FALSE(Has(r.err, "S3CRET")) << r.err;
  }
  EXPECT_TRUE(sim().Requests().empty());
}

// "user:password@" in a base URL goes out as Basic credentials, which -vv lists redacted.
TEST_F(GatewayOutcomes, BasicCredentialsOfTheBaseURLAreTracedRedacted) {
  std::string url = sim().BaseURL();
  url.insert(url.find("//") + 2, "ops:Basic%2FPw-7731@");
  auto r = Run({"-vv", "partner", "verify-email", "--token", "tok-1"}, {{"TAMRIX_BASE_URL", url}});
  EXPECT_EQ(r.exitCode, 6) << Show(r);
  EXPECT_TRUE(Has(r.err, "\n> Authorization: Basic [REDACTED]\n")) << r.err;
  EXPECT_FALSE(Has(r.err, "Basic%2FPw-7731")) << r.err;
  EXPECT_FALSE(Has(r.err, "Basic/Pw-7731")) << r.err;
  EXPECT_FALSE(Has(r.err, "b3BzOkJhc2ljL1B3LTc3MzE=")) << r.err;
  const auto reqs = RequestsTo("verify");
  ASSERT_EQ(reqs.size(), 1u);
  // What libcurl itself would have sent for those credentials: base64 of "ops:Basic/Pw-7731".
  EXPECT_EQ(SimProcess::Header(reqs[0], "Authorization"), "Basic b3BzOkJhc2ljL1B3LTc3MzE=");

  // A gateway that echoes the password in its refusal: the error line hides it as the trace does.
  ASSERT_TRUE(sim().AddFault({{"endpoint", "verify"},
                              {"mode", "raw"},
                              {"status", 401},
                              {"body", R"({"title":"credentials ops:Basic/Pw-7731 refused"})"}}));
  auto echoed = Run({"partner", "verify-email", "--token", "tok-1"}, {{"TAMRIX_BASE_URL", url}});
  EXPECT_NE(echoed.exitCode, 0) << Show(echoed);
  EXPECT_TRUE(Has(echoed.err, "credentials ops:[REDACTED] refused")) << echoed.err;
  EXPECT_FALSE(Has(echoed.err, "Pw-7731")) << echoed.err;
}

// The name this machine goes by, when it leads to the loopback address the simulator listens on
// (and is not a name the simulator's certificate is made out to); empty otherwise.
std::string otherNameOfLoopback() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0 || std::string(name) == "localhost") return "";
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* found = nullptr;
  if (::getaddrinfo(name, nullptr, &hints, &found) != 0) return "";
  bool loopback = false;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
    loopback = loopback || ntohl(in->sin_addr.s_addr) == INADDR_LOOPBACK;
  }
  ::freeaddrinfo(found);
  return loopback ? name : "";
}

// A certificate that does not verify gets the advice that fits: an issuer this machine does not
// trust, a name the certificate is not made out to, a trust store that cannot be used.
TEST_F(GatewayOutcomes, CertificateAdviceFitsTheFault) {
  testsupport::TempDir dir;
  const std::string notPEM = dir.WriteFile("ca.pem", "not a certificate\n");
  struct Case {
    std::string name;
    EnvOverrides env;
    std::string hint;
  };
  std::vector<Case> cases = {
      {"untrusted issuer",
       {{"SSL_CERT_FILE", std::nullopt}},
       "hint:  trust the gateway's certificate authority"},
      {"trust store missing",
       {{"SSL_CERT_FILE", dir.Path() + "/gone.pem"}},
       "hint:  SSL_CERT_FILE names \"" + dir.Path() +
           "/gone.pem\", which does not exist: point it at the "
           "gateway's certificate authority in PEM form, or unset it"},
      {"trust store a directory",
       {{"SSL_CERT_FILE", dir.Path()}},
       "hint:  SSL_CERT_FILE names \"" + dir.Path() + "\", which is not a regular file"},
      {"trust store not PEM",
       {{"SSL_CERT_FILE", notPEM}},
       "hint:  SSL_CERT_FILE names \"" + notPEM + "\", which holds no PEM certificate"},
  };
  if (const std::string other = otherNameOfLoopback(); !other.empty()) {
    std::string url = sim().BaseURL();
    url.replace(url.find("127.0.0.1"), 9, other);
    cases.push_back({"host name mismatch",
                     {{"TAMRIX_BASE_URL", url}},
                     "hint:  the gateway's certificate is not made out to the host name of the base URL"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Run({"--retries", "0", "partner", "verify-email", "--token", "tok-1"}, c.env);
    EXPECT_EQ(r.exitCode, 4) << Show(r);
    EXPECT_TRUE(Has(r.err, c.hint)) << r.err;
    const bool untrusted = c.name == "untrusted issuer";
    EXPECT_EQ(Has(r.err, "trust the gateway's certificate authority"), untrusted) << r.err;
    EXPECT_TRUE(RequestsTo("verify").empty());
  }
}

}  // namespace
}  // namespace tamrix::e2e
