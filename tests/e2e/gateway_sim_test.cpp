// The gateway simulator itself, driven by the curl program (and, where the way the bytes arrive
// matters, by a socket of the test's own): the four operations, the request record and control
// API, every fault mode, HTTPS with the generated CA, and shut-down.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "support/sim.hpp"
#include "util/fs.hpp"
#include "util/strings.hpp"
#include "util/timeutil.hpp"

extern char** environ;

namespace tamrix {
namespace {

using ::testing::HasSubstr;
using testsupport::kSimAdmin;
using testsupport::kSimAdminPassword;
using testsupport::kSimViewer;
using testsupport::kSimViewerPassword;
using testsupport::SimOptions;
using testsupport::SimProcess;
using json = nlohmann::json;

constexpr const char* kLogin = "/api/v1/identity/open/auth/token/login";
constexpr const char* kDocuments = "/api/v1/identity/protected/verification-documents";
constexpr const char* kSignup = "/api/v1/identity/open/auth/signup/partner";
constexpr const char* kVerify = "/api/v1/identity/open/auth/partner/verify-email";

// What one curl run gave.
struct CurlResult {
  int exitCode = -1;  // curl's own exit code (52 empty reply, 18 partial body, 60 bad certificate)
  int status = 0;
  std::string headers;  // the raw header block
  std::string body;

  // First value of header `name` (ignoring letter case), or empty.
  std::string Header(std::string_view name) const {
    for (const auto& line : util::Split(headers, '\n')) {
      auto colon = line.find(':');
      if (colon != std::string::npos && util::EqualFold(line.substr(0, colon), name)) {
        return std::string(util::TrimSpace(line.substr(colon + 1)));
      }
    }
    return {};
  }
  json JSON() const { return json::parse(body, nullptr, false); }
};

// Runs curl with `args` (no shell), keeping headers and body in files of `dir`; returns its pid.
pid_t StartCurl(const std::string& dir, std::vector<std::string> args) {
  std::vector<std::string> full{
      "/usr/bin/curl", "-s", "-S",          "--max-time", "30", "-D", dir + "/curl.h", "-o",
      dir + "/curl.b", "-w", "%{http_code}"};
  full.insert(full.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : full) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, (dir + "/curl.status").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  EXPECT_EQ(rc, 0) << "cannot start curl";
  return rc == 0 ? pid : -1;
}

CurlResult WaitCurl(const std::string& dir, pid_t pid) {
  CurlResult r;
  int status = 0;
  if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) r.exitCode = WEXITSTATUS(status);
  auto read = [](const std::string& path) {
    auto text = util::ReadFile(path);
    return text ? *text : std::string();
  };
  r.status = std::atoi(read(dir + "/curl.status").c_str());
  // With a redirect or 100-continue, keep only the last header block.
  r.headers = read(dir + "/curl.h");
  if (auto last = r.headers.rfind("HTTP/", r.headers.size() > 4 ? r.headers.size() - 4 : 0);
      last != std::string::npos) {
    r.headers = r.headers.substr(last);
  }
  r.body = read(dir + "/curl.b");
  return r;
}

// A plain HTTP/1.1 connection of the test's own to the API port, for what curl does not show:
// how the bytes of an answer arrive, and an answer that never ends.
class RawConnection {
 public:
  explicit RawConnection(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ADD_FAILURE() << "cannot connect to port " << port << ": " << std::strerror(errno);
      Close();
    }
  }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;
  ~RawConnection() { Close(); }

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  bool Send(std::string_view data) {
    while (fd_ >= 0 && !data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return fd_ >= 0;
  }

  // Waits up to `wait` for bytes and keeps them; returns how many came, 0 when the simulator
  // closed the connection, -1 when nothing came in time.
  long Receive(std::chrono::milliseconds wait) {
    if (fd_ < 0) return 0;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return -1;
    char buf[256 * 1024];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n > 0) in_.append(buf, static_cast<std::size_t>(n));
    return n < 0 ? 0 : static_cast<long>(n);
  }

  // Receives until `done` holds, the connection ends, or nothing came for 10 s (a hang guard);
  // returns whether `done` holds.
  bool ReceiveUntil(const std::function<bool()>& done) {
    while (!done()) {
      if (Receive(std::chrono::seconds(10)) <= 0) return done();
    }
    return true;
  }

  // The header block without the blank line after it; empty until it is complete.
  std::string Head() const {
    auto end = in_.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : in_.substr(0, end);
  }
  // The bytes after the header block (as they came: chunk framing included).
  std::string_view Body() const {
    auto end = in_.find("\r\n\r\n");
    return end == std::string::npos ? std::string_view() : std::string_view(in_).substr(end + 4);
  }
  // The status code of the answer, 0 before the status line is complete.
  int Status() const {
    return in_.size() > 12 && in_.find("\r\n") != std::string::npos ? std::atoi(in_.c_str() + 9) : 0;
  }
  // First value of header `name` (ignoring letter case), or empty.
  std::string Header(std::string_view name) const {
    CurlResult r;
    r.headers = Head();
    return r.Header(name);
  }

 private:
  int fd_ = -1;
  std::string in_;
};

std::string LoginRequestText(const std::string& user, const std::string& password) {
  std::string body = json{{"Username", user}, {"Password", password}}.dump();
  return fmt::format(
      "POST {} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Content-Length: {}\r\n\r\n{}",
      kLogin, body.size(), body);
}

// The data of the complete chunks at the start of a chunked body.
std::string Dechunk(std::string_view raw) {
  std::string out;
  for (;;) {
    auto eol = raw.find("\r\n");
    if (eol == std::string_view::npos) break;
    std::size_t size = std::strtoul(std::string(raw.substr(0, eol)).c_str(), nullptr, 16);
    if (size == 0 || raw.size() < eol + 2 + size + 2) break;
    out.append(raw.substr(eol + 2, size));
    raw.remove_prefix(eol + 2 + size + 2);
  }
  return out;
}

// The simulator on plain HTTP with the default accounts, and curl pointed at it.
class GatewaySimTest : public ::testing::Test {
 protected:
  void SetUp() override { StartSim({}); }

  void StartSim(SimOptions opts) {
    sim_.reset();
    auto s = SimProcess::Start(std::move(opts));
    ASSERT_TRUE(s) << s.error().text();
    sim_.emplace(std::move(*s));
  }

  CurlResult Curl(std::vector<std::string> args) {
    return WaitCurl(sim_->Dir(), StartCurl(sim_->Dir(), std::move(args)));
  }

  std::string URL(std::string_view path) const { return sim_->BaseURL() + std::string(path); }

  CurlResult Login(const std::string& user, const std::string& password) {
    return Curl({"-X", "POST", URL(kLogin), "-H", "Content-Type: application/json", "-d",
                 json{{"Username", user}, {"Password", password}}.dump()});
  }

  std::string Token(const std::string& user = kSimAdmin, const std::string& password = kSimAdminPassword) {
    auto r = Login(user, password);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.JSON().value("accessToken", "");
  }

  // A document upload with the form fields `fields` ("Name=value" as curl's -F takes them).
  CurlResult CreateDocument(const std::string& token, const std::vector<std::string>& fields) {
    std::vector<std::string> args{"-X", "POST", URL(kDocuments)};
    if (!token.empty()) args.insert(args.end(), {"-H", "Authorization: Bearer " + token});
    for (const auto& f : fields) args.insert(args.end(), {"-F", f});
    return Curl(args);
  }

  static json Partner(const std::string& taxId, const std::string& documentNumber) {
    return json{{"CompanyName", "Acme d.o.o."},
                {"Email", "office@acme.example"},
                {"TaxId", taxId},
                {"CountryCode", "BA"},
                {"Jurisdiction", "BA"},
                {"UserName", "acme"},
                {"Password", "Partner-pass1"},
                {"UserEmail", "it@acme.example"},
                {"Name", "Ana"},
                {"Surname", "Kovač"},
                {"PhoneNumber", "+38761000000"},
                {"Address", "Main 1"},
                {"WebsiteUrl", "https://acme.example"},
                {"DocumentNumber", documentNumber}};
  }

  CurlResult Signup(const json& body) {
    return Curl({"-X", "POST", URL(kSignup), "-H", "Content-Type: application/json", "-d", body.dump()});
  }

  // GET /_sim/partners: the registered partners, oldest first (null when the call fails).
  json Partners() {
    auto answer = sim_->Control("GET", "/_sim/partners");
    EXPECT_TRUE(answer && answer->status == 200);
    return answer ? json::parse(answer->body, nullptr, false) : json();
  }

  // PATCH verify-email with `query` written into the URL as given.
  CurlResult Verify(const std::string& query) { return Curl({"-X", "PATCH", URL(kVerify) + query}); }

  std::optional<SimProcess> sim_;
};

// Percent-encodes every byte outside the unreserved set.
std::string QueryEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

TEST_F(GatewaySimTest, LoginAnswers) {
  struct Case {
    std::string name, body;
    int status;
    json wantBody;  // compared whole when not null
  };
  const json unauthorized{{"title", "Unauthorized"}, {"detail", "Invalid username or password."}};
  const std::vector<Case> cases{
      {"wrong password", json{{"Username", kSimAdmin}, {"Password", "nope"}}.dump(), 401, unauthorized},
      {"unknown user", json{{"Username", "ghost"}, {"Password", kSimAdminPassword}}.dump(), 401,
       unauthorized},
      {"user name in other case", json{{"Username", "SYSADMIN"}, {"Password", kSimAdminPassword}}.dump(), 401,
       unauthorized},
      {"missing password",
       json{{"Username", kSimAdmin}}.dump(),
       400,
       {{"title", "Bad Request"}, {"errors", {{"Password", {"The Password field is required."}}}}}},
      {"empty fields",
       json{{"Username", ""}, {"Password", ""}}.dump(),
       400,
       {{"title", "Bad Request"},
        {"errors",
         {{"Password", {"The Password field is required."}},
          {"Username", {"The Username field is required."}}}}}},
      {"not JSON", "{\"Username\":", 400, nullptr},
      {"JSON but not an object", "[1,2]", 400, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Curl({"-X", "POST", URL(kLogin), "-H", "Content-Type: application/json", "-d", c.body});
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.wantBody.is_null()) {
      EXPECT_EQ(r.JSON(), c.wantBody);
    } else {
      EXPECT_EQ(r.JSON().value("title", ""), "Bad Request");
      EXPECT_TRUE(r.JSON().contains("errors")) << r.body;
    }
  }
}

TEST_F(GatewaySimTest, LoginIssuesTokensThatExpireAfterTheTTL) {
  StartSim({.tokenTTL = "2m"});
  util::Time before = util::Time::Now();
  auto r = Login(kSimAdmin, kSimAdminPassword);
  ASSERT_EQ(r.status, 200) << r.body;
  json j = r.JSON();
  EXPECT_EQ(j.value("emailConfirmationSent", true), false);
  EXPECT_FALSE(j.value("accessToken", "").empty());
  EXPECT_FALSE(j.value("refreshToken", "").empty());
  ASSERT_TRUE(util::EndsWith(j.value("expiresAt", ""), "Z")) << j.dump();
  auto expires = util::ParseRFC3339(j.value("expiresAt", ""));
  ASSERT_TRUE(expires) << j.dump();
  // Whole seconds, two minutes on: after one minute and a half from before the call, and not
  // beyond two minutes from now.
  EXPECT_LT(before.Add(std::chrono::seconds(90)), *expires);
  EXPECT_LT(*expires, util::Time::Now().Add(std::chrono::seconds(121)));
  EXPECT_NE(Login(kSimAdmin, kSimAdminPassword).JSON().value("accessToken", ""), j.value("accessToken", ""));
}

TEST_F(GatewaySimTest, DocumentAuthorization) {
  std::string admin = Token();
  std::string viewer = Token(kSimViewer, kSimViewerPassword);
  const std::vector<std::string> fields{"DocumentNumber=DOC-1", "TaxId=4200000000001", "DocumentType=IdCard"};
  struct Case {
    std::string name;
    std::vector<std::string> headers;
    int status;
  };
  const std::vector<Case> cases{
      {"no Authorization", {}, 401},
      {"unknown token", {"Authorization: Bearer sim-at-forged"}, 401},
      {"other scheme", {"Authorization: Basic " + admin}, 401},
      {"account without the privilege", {"Authorization: Bearer " + viewer}, 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{"-X", "POST", URL(kDocuments)};
    for (const auto& h : c.headers) args.insert(args.end(), {"-H", h});
    for (const auto& f : fields) args.insert(args.end(), {"-F", f});
    auto r = Curl(args);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_FALSE(r.JSON().value("detail", "").empty()) << r.body;
  }
  EXPECT_EQ(sim_->Documents().size(), 0u);
  EXPECT_EQ(CreateDocument(admin, fields).status, 201);
  // The scheme name is not case-sensitive.
  EXPECT_EQ(Curl({"-X", "POST", URL(kDocuments), "-H", "Authorization: bearer " + admin, "-F",
                  "DocumentNumber=DOC-2", "-F", "TaxId=1", "-F", "DocumentType=IdCard"})
                .status,
            201);
}

TEST_F(GatewaySimTest, DocumentValidation) {
  std::string token = Token();
  struct Case {
    std::string name;
    std::vector<std::string> fields;
    std::vector<std::string> errorKeys;
  };
  const std::vector<Case> cases{
      {"nothing", {"Other=1"}, {"DocumentNumber", "DocumentType", "TaxId"}},
      {"blank tax id", {"DocumentNumber=D", "TaxId=  ", "DocumentType=IdCard"}, {"TaxId"}},
      {"unknown type", {"DocumentNumber=D", "TaxId=1", "DocumentType=Passport"}, {"DocumentType"}},
      {"type in lower case", {"DocumentNumber=D", "TaxId=1", "DocumentType=idcard"}, {"DocumentType"}},
      {"bad expiry",
       {"DocumentNumber=D", "TaxId=1", "DocumentType=IdCard", "ValidUntil=next year"},
       {"ValidUntil"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = CreateDocument(token, c.fields);
    EXPECT_EQ(r.status, 400) << r.body;
    std::vector<std::string> keys;
    const json errors = r.JSON().value("errors", json::object());
    for (const auto& [k, v] : errors.items()) keys.push_back(k);
    EXPECT_EQ(keys, c.errorKeys) << r.body;
  }
  auto notForm = Curl({"-X", "POST", URL(kDocuments), "-H", "Authorization: Bearer " + token, "-H",
                       "Content-Type: application/json", "-d", R"({"DocumentNumber":"D"})"});
  EXPECT_EQ(notForm.status, 415) << notForm.body;
  auto broken = Curl({"-X", "POST", URL(kDocuments), "-H", "Authorization: Bearer " + token, "-H",
                      "Content-Type: multipart/form-data; boundary=xyz", "-d", "--xyz\r\nno end"});
  EXPECT_EQ(broken.status, 400) << broken.body;
  EXPECT_EQ(sim_->Documents().size(), 0u);
}

TEST_F(GatewaySimTest, DocumentCreationRecordsTheFileAndRefusesADuplicateNumber) {
  std::string token = Token();
  std::string file = sim_->Dir() + "/scan.pdf";
  ASSERT_TRUE(util::WriteFileAtomic(file, std::string("%PDF-1.4\n\xff\xfe binary", 18)));
  auto r = CreateDocument(
      token, {"DocumentNumber=DOC-77", "TaxId=4200000000001", "DocumentType=TinCertificate",
              "ValidUntil=2031-05-01T12:30:00+02:00", "File=@" + file + ";type=application/pdf"});
  ASSERT_EQ(r.status, 201) << r.body;
  json doc = r.JSON();
  std::string id = doc.value("verificationDocumentId", "");
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(doc, (json{{"verificationDocumentId", id},
                       {"documentNumber", "DOC-77"},
                       {"taxId", "4200000000001"},
                       {"documentType", "TinCertificate"},
                       {"validUntil", "2031-05-01T10:30:00Z"},
                       {"status", "Active"}}));
  EXPECT_EQ(r.Header("Location"), std::string(kDocuments) + "/" + id);

  auto docs = sim_->Documents();
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0]["file"], (json{{"name", "scan.pdf"}, {"contentType", "application/pdf"}, {"size", 18}}));
  EXPECT_EQ(docs[0]["createdBy"], kSimAdmin);

  auto plain = CreateDocument(token, {"DocumentNumber=DOC-78", "TaxId=1", "DocumentType=BankStatement"});
  ASSERT_EQ(plain.status, 201) << plain.body;
  EXPECT_TRUE(plain.JSON()["validUntil"].is_null());
  EXPECT_TRUE(sim_->Documents()[1]["file"].is_null());

  // A file name with backslash-escaped quote and backslash, and a part without Content-Type.
  const std::string form =
      "--b0undary\r\nContent-Disposition: form-data; name=\"DocumentNumber\"\r\n\r\nDOC-79\r\n"
      "--b0undary\r\nContent-Disposition: form-data; name=\"TaxId\"\r\n\r\n1\r\n"
      "--b0undary\r\nContent-Disposition: form-data; name=\"DocumentType\"\r\n\r\nIdCard\r\n"
      "--b0undary\r\nContent-Disposition: form-data; name=\"File\"; filename=\"a\\\"b\\\\c\"\r\n\r\nxyz\r\n"
      "--b0undary--\r\n";
  ASSERT_TRUE(util::WriteFileAtomic(sim_->Dir() + "/form", form));
  auto handmade = Curl({"-X", "POST", URL(kDocuments), "-H", "Authorization: Bearer " + token, "-H",
                        "Content-Type: multipart/form-data; boundary=b0undary", "--data-binary",
                        "@" + sim_->Dir() + "/form"});
  ASSERT_EQ(handmade.status, 201) << handmade.body;
  EXPECT_EQ(sim_->Documents()[2]["file"], (json{{"name", "a\"b\\c"}, {"contentType", ""}, {"size", 3}}));

  auto dup = CreateDocument(token, {"DocumentNumber=DOC-77", "TaxId=9", "DocumentType=IdCard"});
  EXPECT_EQ(dup.status, 409);
  EXPECT_EQ(dup.JSON(), (json{{"title", "Conflict"},
                              {"detail", "A verification document with this number already exists."}}));
}

TEST_F(GatewaySimTest, ExpiredTokensAreRefused) {
  std::string token = Token();
  EXPECT_EQ(CreateDocument(token, {"DocumentNumber=A", "TaxId=1", "DocumentType=IdCard"}).status, 201);
  ASSERT_TRUE(sim_->ExpireTokens());
  auto r = CreateDocument(token, {"DocumentNumber=B", "TaxId=1", "DocumentType=IdCard"});
  EXPECT_EQ(r.status, 401) << r.body;
  EXPECT_THAT(r.JSON().value("detail", ""), HasSubstr("expired"));
  // A new sign-in works again.
  EXPECT_EQ(CreateDocument(Token(), {"DocumentNumber=B", "TaxId=1", "DocumentType=IdCard"}).status, 201);
}

// The control actions that take no body answer a POST sent without one and without a length, as
// `curl -X POST URL` sends it; both end the tokens issued so far.
TEST_F(GatewaySimTest, ControlActionsTakeAPostWithoutABody) {
  for (const char* path : {"/_sim/expire-tokens", "/_sim/reset"}) {
    SCOPED_TRACE(path);
    const std::string token = Token();
    RawConnection c(sim_->ControlPort());
    ASSERT_TRUE(
        c.Send(fmt::format("POST {} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", path)));
    ASSERT_TRUE(c.ReceiveUntil([&] { return c.Status() != 0; })) << "no answer";
    EXPECT_EQ(c.Status(), 204) << c.Head();
    EXPECT_EQ(CreateDocument(token, {"DocumentNumber=E1", "TaxId=1", "DocumentType=IdCard"}).status, 401);
  }
}

TEST_F(GatewaySimTest, PartnerSignup) {
  ASSERT_EQ(
      CreateDocument(Token(), {"DocumentNumber=DOC-1", "TaxId=4200000000001", "DocumentType=IdCard"}).status,
      201);

  json missing = Partner("4200000000001", "DOC-1");
  missing["Email"] = "";
  missing["Address"] = "   ";
  missing.erase("WebsiteUrl");
  auto bad = Signup(missing);
  EXPECT_EQ(bad.status, 400) << bad.body;
  EXPECT_EQ(bad.JSON()["errors"], (json{{"Address", {"The Address field is required."}},
                                        {"Email", {"The Email field is required."}},
                                        {"WebsiteUrl", {"The WebsiteUrl field is required."}}}));
  EXPECT_EQ(Signup(json::array()).status, 400);

  auto unknown = Signup(Partner("4200000000001", "DOC-404"));
  EXPECT_EQ(unknown.status, 422);
  EXPECT_EQ(unknown.JSON(), (json{{"title", "One or more validation errors occurred."},
                                  {"errors", {{"DocumentNumber", {"Verification document not found."}}}}}));
  EXPECT_EQ(sim_->Outbox().size(), 0u);

  auto ok = Signup(Partner("4200000000001", "DOC-1"));
  EXPECT_EQ(ok.status, 204) << ok.body;
  EXPECT_EQ(ok.body, "");
  auto outbox = sim_->Outbox();
  ASSERT_EQ(outbox.size(), 1u);
  EXPECT_EQ(outbox[0]["email"], "office@acme.example");
  EXPECT_EQ(outbox[0]["company"], "Acme d.o.o.");
  std::string token = outbox[0].value("token", "");
  for (char c : std::string("+/=")) EXPECT_NE(token.find(c), std::string::npos) << token;

  auto again = Signup(Partner("4200000000001", "DOC-1"));
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.JSON().value("title", ""), "Conflict");
  EXPECT_EQ(sim_->Outbox().size(), 1u);
}

TEST_F(GatewaySimTest, VerificationTokensWorkOnce) {
  ASSERT_EQ(CreateDocument(Token(), {"DocumentNumber=D1", "TaxId=1", "DocumentType=IdCard"}).status, 201);
  ASSERT_EQ(Signup(Partner("T-1", "D1")).status, 204);
  ASSERT_EQ(Signup(Partner("T-2", "D1")).status, 204);
  auto outbox = sim_->Outbox();
  ASSERT_EQ(outbox.size(), 2u);
  std::string first = outbox[0]["token"], second = outbox[1]["token"];

  const json invalid{{"title", "Bad Request"}, {"detail", "Invalid or expired verification token."}};
  struct Step {
    std::string name, query;
    int status;
  };
  const std::vector<Step> steps{
      // Unescaped, "+" reads as a blank, so the token does not match.
      {"token not escaped", "?token=" + first, 400},
      {"escaped token", "?token=" + QueryEscape(first), 204},
      {"same token again", "?token=" + QueryEscape(first), 400},
      {"no token", "", 400},
      {"unknown token", "?token=abc", 400},
      {"the other partner's token", "?token=" + QueryEscape(second), 204},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    auto r = Verify(s.query);
    EXPECT_EQ(r.status, s.status) << r.body;
    if (s.status == 400) {
      EXPECT_EQ(r.JSON(), invalid);
    } else {
      EXPECT_EQ(r.body, "");
    }
  }
}

TEST_F(GatewaySimTest, PartnersListsEveryRegistrationWithoutThePassword) {
  ASSERT_EQ(CreateDocument(Token(), {"DocumentNumber=D1", "TaxId=1", "DocumentType=IdCard"}).status, 201);
  EXPECT_EQ(Partners(), json::array());
  json second = Partner("T-2", "D1");
  second["CompanyName"] = "Beta d.o.o.";
  second["Email"] = "office@beta.example";
  ASSERT_EQ(Signup(Partner("T-1", "D1")).status, 204);
  ASSERT_EQ(Signup(second).status, 204);
  // Refused registrations are not listed: a duplicate tax id, an unknown document, missing fields.
  EXPECT_EQ(Signup(Partner("T-1", "D1")).status, 409);
  EXPECT_EQ(Signup(Partner("T-3", "D-404")).status, 422);
  EXPECT_EQ(Signup(json{{"TaxId", "T-4"}}).status, 400);
  ASSERT_EQ(Verify("?token=" + QueryEscape(sim_->Outbox()[1].value("token", ""))).status, 204);

  auto answer = sim_->Control("GET", "/_sim/partners");
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(answer->body.find("Partner-pass1"), std::string::npos) << answer->body;
  EXPECT_EQ(answer->body.find("assword"), std::string::npos) << answer->body;
  json partners = Partners();
  ASSERT_EQ(partners.size(), 2u) << partners.dump();
  for (auto& p : partners) {
    EXPECT_TRUE(util::ParseRFC3339(p.value("registeredAt", ""))) << p.dump();
    p.erase("registeredAt");
  }
  json want = json::array();
  for (const auto& [body, verified] : {std::pair{Partner("T-1", "D1"), false}, std::pair{second, true}}) {
    json entry;
    for (const auto& [key, value] : body.items()) {
      if (key == "Password") continue;
      std::string name = key;
      name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
      entry[name] = value;
    }
    entry["emailVerified"] = verified;
    want.push_back(entry);
  }
  EXPECT_EQ(partners, want);
  EXPECT_EQ(partners[0].value("taxId", ""), "T-1");  // oldest first

  ASSERT_TRUE(sim_->Reset());
  EXPECT_EQ(Partners(), json::array());
}

TEST_F(GatewaySimTest, RateLimitAnswers429AndChangesNothing) {
  StartSim({.extraArgs = {"--rate-limit", "3"}});
  ASSERT_EQ(CreateDocument(Token(), {"DocumentNumber=D1", "TaxId=1", "DocumentType=IdCard"}).status, 201);
  // Registrations as fast as curl runs, until one comes within the same second as three others.
  CurlResult refused;
  int registered = 0;
  for (int i = 0; i < 50 && refused.status == 0; ++i) {
    auto r = Signup(Partner("T-" + std::to_string(i), "D1"));
    if (r.status == 429) {
      refused = r;
    } else {
      ASSERT_EQ(r.status, 204) << r.body;
      ++registered;
    }
  }
  ASSERT_EQ(refused.status, 429) << "fifty requests in a row never went past three a second";
  EXPECT_EQ(refused.Header("Retry-After"), "1");
  EXPECT_EQ(refused.JSON(), (json{{"title", "Too Many Requests"},
                                  {"detail", "More than 3 requests in one second; retry after 1 s."}}));
  // The refused registration did not happen; it is in the record, marked.
  EXPECT_EQ(Partners().size(), static_cast<std::size_t>(registered));
  EXPECT_EQ(sim_->Outbox().size(), static_cast<std::size_t>(registered));
  auto record = sim_->Requests();
  ASSERT_FALSE(record.empty());
  EXPECT_EQ(record.back().value("fault", ""), "rate-limit");
  EXPECT_EQ(record.back().value("endpoint", ""), "signup");
  // Every refusal came when three requests had been carried out within the second before it,
  // and no carried-out request had three others within its second (the record's clock is not the
  // limit's, so 50 ms either side are not judged).
  std::vector<util::Time> admitted;
  auto nanosBetween = [](const util::Time& a, const util::Time& b) {
    return (a.sec - b.sec) * 1'000'000'000 + (a.nsec - b.nsec);
  };
  for (const auto& r : record) {
    auto at = util::ParseRFC3339(r.value("receivedAt", ""));
    ASSERT_TRUE(at) << r.dump();
    const bool wasRefused = r.value("fault", "") == "rate-limit";
    const int64_t window = wasRefused ? 1'050'000'000 : 950'000'000;
    int recent = 0;
    for (const auto& a : admitted) recent += nanosBetween(*at, a) < window ? 1 : 0;
    if (wasRefused) {
      EXPECT_GE(recent, 3) << r.dump();
    } else {
      EXPECT_LT(recent, 3) << r.dump();
      admitted.push_back(*at);
    }
  }

  // A refused request uses up no fault: when the next one is refused as well, the fault queued
  // before it answers the first request carried out after the wait.
  ASSERT_TRUE(sim_->AddFault({{"endpoint", "signup"}, {"mode", "status"}, {"status", 418}}));
  const bool refusedAgain = Signup(Partner("T-again", "D1")).status == 429;
  CurlResult after;
  for (int i = 0; i < 40; ++i) {
    after = Signup(Partner("T-after", "D1"));
    if (after.status != 429) break;
    usleep(100 * 1000);
  }
  if (refusedAgain) {
    EXPECT_EQ(after.status, 418) << after.body;
  }
  // After the wait requests are carried out again.
  CurlResult ok;
  for (int i = 0; i < 40; ++i) {
    ok = Signup(Partner("T-later", "D1"));
    if (ok.status != 429) break;
    usleep(100 * 1000);
  }
  EXPECT_EQ(ok.status, 204) << ok.body;
  // The control port is never limited.
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(sim_->Control("GET", "/_sim/partners"));
}

TEST_F(GatewaySimTest, UnknownPathsAndMethods) {
  auto notFound = Curl({"-X", "POST", URL("/api/v1/identity/open/auth/token/refresh"), "-d", "{}"});
  EXPECT_EQ(notFound.status, 404);
  EXPECT_EQ(notFound.JSON().value("title", ""), "Not Found");
  auto wrongMethod = Curl({"-X", "POST", URL(kVerify) + "?token=x"});
  EXPECT_EQ(wrongMethod.status, 405);
  EXPECT_EQ(wrongMethod.Header("Allow"), "PATCH");
}

TEST_F(GatewaySimTest, RequestRecord) {
  std::string binary("\x01\xff\xfe{}", 5);
  std::string file = sim_->Dir() + "/blob";
  ASSERT_TRUE(util::WriteFileAtomic(file, binary));
  Curl({"-X", "POST", URL(kLogin) + "?a=%2B1&b", "-H", "X-Request-Id: rid-1", "-H", "X-Multi: one", "-H",
        "X-Multi: two", "-H", "Accept-Encoding: gzip", "--data-binary", "@" + file});
  Curl({"-X", "PATCH", URL(kVerify) + "?token=abc%3D"});
  Curl({"-X", "POST", URL(kDocuments), "-F", "DocumentNumber=1"});

  auto reqs = sim_->Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0]["method"], "POST");
  EXPECT_EQ(reqs[0]["path"], kLogin);
  EXPECT_EQ(reqs[0]["query"], "a=%2B1&b");
  EXPECT_EQ(reqs[0]["endpoint"], "login");
  EXPECT_EQ(reqs[0]["bodySize"], 5);
  EXPECT_EQ(reqs[0]["body"], "\x01\xEF\xBF\xBD\xEF\xBF\xBD{}");  // invalid bytes replaced
  EXPECT_EQ(SimProcess::Header(reqs[0], "x-request-id"), "rid-1");
  EXPECT_EQ(SimProcess::Header(reqs[0], "X-Multi"), "one, two");
  EXPECT_EQ(SimProcess::Header(reqs[0], "Accept-Encoding"), "gzip");
  EXPECT_EQ(SimProcess::Header(reqs[0], "Authorization"), "");
  EXPECT_FALSE(reqs[0].contains("fault"));
  EXPECT_EQ(reqs[1]["endpoint"], "verify");
  EXPECT_EQ(reqs[1]["query"], "token=abc%3D");
  // A multipart body is recorded as sent, with its content type.
  EXPECT_EQ(reqs[2]["endpoint"], "documents");
  EXPECT_THAT(SimProcess::Header(reqs[2], "Content-Type"), HasSubstr("multipart/form-data; boundary="));
  EXPECT_THAT(reqs[2].value("body", ""), HasSubstr("name=\"DocumentNumber\"\r\n\r\n1\r\n"));

  ASSERT_TRUE(sim_->ClearRequests());
  EXPECT_EQ(sim_->Requests(), json::array());
}

TEST_F(GatewaySimTest, AnsweringFaultModes) {
  struct Case {
    std::string name;
    json fault;
    int status;
    std::string contentType;  // prefix of the answer's Content-Type
    std::function<void(const CurlResult&)> check;
  };
  const std::vector<Case> cases{
      {"status default",
       {{"mode", "status"}},
       503,
       "application/json",
       [](const CurlResult& r) {
         EXPECT_EQ(r.JSON(), (json{{"title", "Service Unavailable"}, {"detail", "Injected fault."}}));
       }},
      {"status with body",
       {{"mode", "status"}, {"status", 500}, {"body", "{\"error\":\"boom\"}"}},
       500,
       "application/json",
       [](const CurlResult& r) { EXPECT_EQ(r.body, "{\"error\":\"boom\"}"); }},
      {"redirect default",
       {{"mode", "redirect"}},
       302,
       "",
       [](const CurlResult& r) { EXPECT_EQ(r.Header("Location"), std::string(kLogin) + "?q=s3cret"); }},
      {"redirect elsewhere",
       {{"mode", "redirect"}, {"status", 307}, {"headers", {{"Location", "http://other.invalid/x"}}}},
       307,
       "",
       [](const CurlResult& r) { EXPECT_EQ(r.Header("Location"), "http://other.invalid/x"); }},
      {"html default",
       {{"mode", "html"}},
       502,
       "text/html",
       [](const CurlResult& r) { EXPECT_THAT(r.body, HasSubstr("<h1>502 Bad Gateway</h1>")); }},
      {"html with status",
       {{"mode", "html"}, {"status", 504}},
       504,
       "text/html",
       [](const CurlResult& r) { EXPECT_THAT(r.body, HasSubstr("504 Gateway Timeout")); }},
      {"echo",
       {{"mode", "echo"}},
       400,
       "application/json",
       [](const CurlResult& r) {
         EXPECT_EQ(r.JSON().value("detail", ""),
                   R"(echo: body={"Username":"u","Password":"pw-secret"} query=q=s3cret)");
       }},
      {"raw",
       {{"mode", "raw"},
        {"status", 200},
        {"headers", {{"Content-Type", "application/json"}, {"X-Custom", "1"}}},
        {"body", R"({"accessToken":"a","expiresAt":"2030-01-02 03:04:05"})"}},
       200,
       "application/json",
       [](const CurlResult& r) {
         EXPECT_EQ(r.body, R"({"accessToken":"a","expiresAt":"2030-01-02 03:04:05"})");
         EXPECT_EQ(r.Header("X-Custom"), "1");
       }},
      {"raw with its own content type",
       {{"mode", "raw"}, {"status", 201}, {"headers", {{"Content-Type", "text/plain"}}}, {"body", "hi"}},
       201,
       "text/plain",
       [](const CurlResult& r) { EXPECT_EQ(r.body, "hi"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json fault = c.fault;
    fault["endpoint"] = "login";
    ASSERT_TRUE(sim_->AddFault(fault));
    auto r =
        Curl({"-X", "POST", URL(kLogin) + "?q=s3cret", "-d", R"({"Username":"u","Password":"pw-secret"})"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_TRUE(util::StartsWith(r.Header("Content-Type"), c.contentType)) << r.Header("Content-Type");
    c.check(r);
    EXPECT_EQ(sim_->Requests().back()["fault"], c.fault["mode"]);
  }
  // Each entry was used once: the next login is answered normally.
  EXPECT_EQ(Login("u", "pw").status, 401);
}

TEST_F(GatewaySimTest, CloseAndTruncateBreakTheConnection) {
  ASSERT_TRUE(sim_->AddFault({{"endpoint", "login"}, {"mode", "close"}}));
  auto closed = Login(kSimAdmin, kSimAdminPassword);
  EXPECT_EQ(closed.exitCode, 52);  // empty reply from server
  EXPECT_EQ(closed.headers, "");

  ASSERT_TRUE(
      sim_->AddFault({{"endpoint", "login"}, {"mode", "truncate"}, {"body", "{\"accessToken\":\"abc"}}));
  auto cut = Login(kSimAdmin, kSimAdminPassword);
  EXPECT_EQ(cut.exitCode, 18);  // transfer closed with bytes outstanding
  EXPECT_EQ(cut.status, 200);
  EXPECT_EQ(cut.body, "{\"accessToken\":\"abc");
  EXPECT_GT(std::stoul("0" + cut.Header("Content-Length")), cut.body.size());

  auto reqs = sim_->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0]["fault"], "close");
  EXPECT_EQ(reqs[1]["fault"], "truncate");
  // The server keeps serving afterwards.
  EXPECT_EQ(Login(kSimAdmin, kSimAdminPassword).status, 200);

  // A client that would reuse its connection (and silently resend on a reused connection that
  // dies) still sees the close, because every answer ends its connection.
  ASSERT_TRUE(sim_->ClearRequests());
  ASSERT_TRUE(sim_->AddFault({{"endpoint", "login"}, {"mode", "close"}}));
  auto pair = Curl({"-X", "PATCH", URL(kVerify) + "?token=x", "--next", "-s", "-o", "/dev/null", "-X", "POST",
                    URL(kLogin), "-d", "{}"});
  EXPECT_EQ(pair.status, 400);
  EXPECT_EQ(pair.Header("Connection"), "close");
  EXPECT_EQ(pair.exitCode, 52);
  EXPECT_EQ(sim_->Requests().size(), 2u);
}

TEST_F(GatewaySimTest, DelayAnswersNormallyAfterwards) {
  ASSERT_TRUE(sim_->AddFault({{"endpoint", "login"}, {"mode", "delay"}, {"delayMs", 300}}));
  auto r = Login(kSimAdmin, kSimAdminPassword);
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_FALSE(r.JSON().value("accessToken", "").empty());
  EXPECT_EQ(sim_->Requests()[0]["fault"], "delay");
}

TEST_F(GatewaySimTest, EndlessAnswersStreamUntilTheClientHangsUp) {
  struct Case {
    std::string name;
    json fault;
    int status;
    std::string start;  // the body before the run of "a"
    std::size_t read;   // body bytes to read before hanging up
  };
  const std::vector<Case> cases{
      {"default", {{"mode", "endless"}}, 200, "{\"accessToken\":\"", 10u << 20},
      {"own status and start",
       {{"mode", "endless"}, {"status", 502}, {"body", "{\"detail\":\""}},
       502,
       "{\"detail\":\"",
       1u << 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(sim_->ClearRequests());
    json fault = c.fault;
    fault["endpoint"] = "login";
    ASSERT_TRUE(sim_->AddFault(fault));
    RawConnection conn(sim_->Port());
    ASSERT_TRUE(conn.Send(LoginRequestText(kSimAdmin, kSimAdminPassword)));
    // Each 64 KiB chunk carries a few bytes of framing; read a little beyond, then unwrap.
    ASSERT_TRUE(conn.ReceiveUntil([&] { return conn.Body().size() >= c.read + c.read / 1000; }))
        << "the stream ended after " << conn.Body().size() << " bytes\n"
        << conn.Head();
    EXPECT_EQ(conn.Status(), c.status);
    EXPECT_TRUE(util::StartsWith(conn.Header("Content-Type"), "application/json")) << conn.Head();
    EXPECT_EQ(conn.Header("Transfer-Encoding"), "chunked");
    EXPECT_EQ(conn.Header("Content-Length"), "");
    std::string body = Dechunk(conn.Body());
    ASSERT_GE(body.size(), c.read);
    EXPECT_TRUE(util::StartsWith(body, c.start)) << body.substr(0, 40);
    EXPECT_EQ(body.find_first_not_of('a', c.start.size()), std::string::npos);
    conn.Close();
    // Still serving, and the stream was recorded as a faulted login.
    EXPECT_EQ(Login(kSimAdmin, kSimAdminPassword).status, 200);
    auto reqs = sim_->Requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0]["fault"], "endless");
    EXPECT_FALSE(reqs[1].contains("fault"));
  }

  // A client that stops reading holds no one else up, and a stop ends the stream.
  ASSERT_TRUE(sim_->AddFault({{"endpoint", "login"}, {"mode", "endless"}}));
  RawConnection stalled(sim_->Port());
  ASSERT_TRUE(stalled.Send(LoginRequestText(kSimAdmin, kSimAdminPassword)));
  ASSERT_TRUE(stalled.ReceiveUntil([&] { return !stalled.Body().empty(); }));
  EXPECT_EQ(Login(kSimAdmin, kSimAdminPassword).status, 200);
  ASSERT_EQ(kill(sim_->Pid(), SIGTERM), 0);
  while (stalled.Receive(std::chrono::seconds(10)) > 0) {
  }
  EXPECT_EQ(stalled.Receive(std::chrono::milliseconds(0)), 0) << "the stream did not end with the simulator";
  EXPECT_EQ(sim_->Stop(), 0);
}

TEST_F(GatewaySimTest, CutCarriesTheOperationOutThenBreaksTheAnswerOff) {
  const std::string token = Token();
  const std::string email = "office@acme.example";
  auto outboxToken = [&] {
    auto outbox = sim_->Outbox();
    return outbox.empty() ? std::string() : outbox[0].value("token", "");
  };
  struct Case {
    std::string name;
    json fault;
    std::function<CurlResult()> request;
    int status;
    std::string start;                              // what the cut body starts with
    std::function<void(const CurlResult&)> effect;  // the operation took place
  };
  // In order: the sign-up needs the document, the verification the sign-up's token.
  const std::vector<Case> cases{
      {"documents",
       {{"endpoint", "documents"}},
       [&] {
         return CreateDocument(token, {"DocumentNumber=DOC-CUT", "TaxId=T-CUT", "DocumentType=IdCard"});
       },
       201,
       "{\"verificationDocumentId\":\"",
       [&](const CurlResult& r) {
         auto docs = sim_->Documents();
         ASSERT_EQ(docs.size(), 1u);
         EXPECT_EQ(docs[0]["documentNumber"], "DOC-CUT");
         EXPECT_EQ(r.Header("Location"),
                   std::string(kDocuments) + "/" + docs[0].value("verificationDocumentId", ""));
       }},
      {"signup",
       {{"endpoint", "signup"}},
       [&] { return Signup(Partner("T-CUT", "DOC-CUT")); },
       201,
       "{\"title\":\"Created\"",
       [&](const CurlResult&) {
         auto outbox = sim_->Outbox();
         ASSERT_EQ(outbox.size(), 1u);
         EXPECT_EQ(outbox[0]["email"], email);
         EXPECT_EQ(Signup(Partner("T-CUT", "DOC-CUT")).status, 409);
       }},
      {"verify",
       {{"endpoint", "verify"}},
       [&] { return Verify("?token=" + QueryEscape(outboxToken())); },
       200,
       "{\"title\":\"OK\"",
       [&](const CurlResult&) { EXPECT_EQ(Verify("?token=" + QueryEscape(outboxToken())).status, 400); }},
      {"login",
       {{"endpoint", "login"}},
       [&] { return Login(kSimAdmin, kSimAdminPassword); },
       200,
       "{\"accessToken\":\"sim-at-",
       [](const CurlResult&) {}},
      {"own status and body",
       {{"endpoint", "documents"}, {"status", 200}, {"body", "{\"verificationDocumentId\":\"x"}},
       [&] {
         return CreateDocument(token, {"DocumentNumber=DOC-CUT-2", "TaxId=T-CUT", "DocumentType=IdCard"});
       },
       200,
       "{\"verificationDocumentId\":\"x",
       [&](const CurlResult& r) {
         EXPECT_EQ(r.body, "{\"verificationDocumentId\":\"x");
         EXPECT_EQ(sim_->Documents().size(), 2u);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json fault = c.fault;
    fault["mode"] = "cut";
    ASSERT_TRUE(sim_->AddFault(fault));
    auto r = c.request();
    EXPECT_EQ(r.exitCode, 18);  // transfer closed with bytes outstanding
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(util::StartsWith(r.Header("Content-Type"), "application/json")) << r.headers;
    EXPECT_TRUE(util::StartsWith(r.body, c.start)) << r.body;
    EXPECT_GT(std::stoul("0" + r.Header("Content-Length")), r.body.size()) << r.headers;
    EXPECT_TRUE(r.JSON().is_discarded()) << "a whole body: " << r.body;
    EXPECT_EQ(sim_->Requests().back()["fault"], "cut");
    c.effect(r);
  }
}

TEST_F(GatewaySimTest, DripSendsTheWholeAnswerOneByteAtATime) {
  // With a long pause, the head and the first byte come, then nothing.
  ASSERT_TRUE(sim_->AddFault({{"endpoint", "login"}, {"mode", "drip"}, {"delayMs", 600000}}));
  RawConnection slow(sim_->Port());
  ASSERT_TRUE(slow.Send(LoginRequestText(kSimAdmin, kSimAdminPassword)));
  ASSERT_TRUE(slow.ReceiveUntil([&] { return !slow.Body().empty(); })) << slow.Head();
  EXPECT_EQ(slow.Status(), 200);
  EXPECT_GT(std::stoul("0" + slow.Header("Content-Length")), 100u) << slow.Head();
  EXPECT_EQ(std::string(slow.Body()), "{");
  EXPECT_EQ(slow.Receive(std::chrono::milliseconds(500)), -1) << "more came: " << slow.Body();
  slow.Close();

  // With a short one the answer is whole, and it is the gateway's own.
  const std::string token = Token();
  struct Case {
    std::string name, endpoint;
    std::function<CurlResult()> request;
    int status;
    std::function<void(const CurlResult&)> check;
  };
  const std::vector<Case> cases{
      {"login", "login", [&] { return Login(kSimAdmin, kSimAdminPassword); }, 200,
       [&](const CurlResult& r) {
         std::string fresh = r.JSON().value("accessToken", "");
         EXPECT_EQ(
             CreateDocument(fresh, {"DocumentNumber=DOC-D0", "TaxId=T-D", "DocumentType=IdCard"}).status,
             201);
       }},
      {"documents", "documents",
       [&] {
         return CreateDocument(token, {"DocumentNumber=DOC-D1", "TaxId=T-D", "DocumentType=IdCard"});
       },
       201, [&](const CurlResult& r) { EXPECT_EQ(r.JSON().value("documentNumber", ""), "DOC-D1"); }},
      {"signup (no body to drip)", "signup", [&] { return Signup(Partner("T-D", "DOC-D1")); }, 204,
       [&](const CurlResult&) { EXPECT_EQ(sim_->Outbox().size(), 1u); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(sim_->AddFault({{"endpoint", c.endpoint}, {"mode", "drip"}, {"delayMs", 2}}));
    auto r = c.request();
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!r.body.empty()) {
      EXPECT_EQ(r.Header("Content-Length"), std::to_string(r.body.size())) << r.headers;
      EXPECT_FALSE(r.JSON().is_discarded()) << r.body;
    }
    EXPECT_EQ(sim_->Requests().back()["fault"], "drip");
    c.check(r);
  }
}

TEST_F(GatewaySimTest, FaultCountsTargetsAndOrder) {
  ASSERT_TRUE(sim_->AddFault({{"endpoint", "signup"}, {"mode", "status"}, {"status", 500}, {"count", 2}}));
  ASSERT_TRUE(sim_->AddFault({{"endpoint", "any"}, {"mode", "status"}, {"status", 502}}));
  ASSERT_TRUE(sim_->AddFault({{"endpoint", "signup"}, {"mode", "html"}, {"status", 503}}));
  // login is not a signup: the "any" entry takes it.
  EXPECT_EQ(Login(kSimAdmin, kSimAdminPassword).status, 502);
  std::vector<int> got;
  for (int i = 0; i < 4; ++i) got.push_back(Signup(Partner("T", "none")).status);
  EXPECT_EQ(got, (std::vector<int>{500, 500, 503, 422}));

  ASSERT_TRUE(sim_->AddFault({{"endpoint", "verify"}, {"mode", "status"}, {"status", 429}, {"count", -1}}));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Verify("?token=x").status, 429);
  ASSERT_TRUE(sim_->ClearFaults());
  EXPECT_EQ(Verify("?token=x").status, 400);
  EXPECT_EQ(sim_->Requests().size(), 9u);
}

TEST_F(GatewaySimTest, ControlRejectsBadFaults) {
  const std::vector<std::string> bad{
      "not json",
      R"({"endpoint":"refresh","mode":"status"})",
      R"({"endpoint":"login","mode":"explode"})",
      R"({"endpoint":"login","mode":"status","count":0})",
      R"({"endpoint":"login","mode":"status","status":"503"})",
      R"({"endpoint":"login","mode":"delay","delayMs":-5})",
      R"({"endpoint":"login","mode":"drip","delayMs":-1})",
      R"({"endpoint":"login","mode":"raw","headers":{"X":1}})",
  };
  for (const auto& body : bad) {
    SCOPED_TRACE(body);
    auto r = sim_->Control("POST", "/_sim/faults", body);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->status, 400);
    EXPECT_FALSE(json::parse(r->body, nullptr, false).value("error", "").empty()) << r->body;
  }
  EXPECT_EQ(Login(kSimAdmin, kSimAdminPassword).status, 200);
}

TEST_F(GatewaySimTest, ResetKeepsOnlyTheAccounts) {
  std::string token = Token();
  ASSERT_EQ(CreateDocument(token, {"DocumentNumber=D1", "TaxId=1", "DocumentType=IdCard"}).status, 201);
  ASSERT_EQ(Signup(Partner("T-1", "D1")).status, 204);
  ASSERT_TRUE(sim_->AddFault({{"mode", "status"}, {"count", -1}}));
  ASSERT_TRUE(sim_->Reset());

  EXPECT_EQ(sim_->Requests(), json::array());
  EXPECT_EQ(sim_->Outbox(), json::array());
  EXPECT_EQ(sim_->Documents(), json::array());
  EXPECT_EQ(Partners(), json::array());
  EXPECT_EQ(CreateDocument(token, {"DocumentNumber=D1", "TaxId=1", "DocumentType=IdCard"}).status, 401);
  std::string fresh = Token();
  EXPECT_EQ(CreateDocument(fresh, {"DocumentNumber=D1", "TaxId=1", "DocumentType=IdCard"}).status, 201);
  EXPECT_EQ(Signup(Partner("T-1", "D1")).status, 204);
}

TEST_F(GatewaySimTest, HTTPSWithTheGeneratedCA) {
  StartSim({.https = true});
  ASSERT_TRUE(util::StartsWith(sim_->BaseURL(), "https://127.0.0.1:"));
  auto pem = util::ReadFile(sim_->CAFile());
  ASSERT_TRUE(pem);
  EXPECT_TRUE(util::StartsWith(*pem, "-----BEGIN CERTIFICATE-----"));

  for (std::string host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    std::string url = "https://" + host + ":" + std::to_string(sim_->Port()) + kLogin;
    auto r = Curl({"--cacert", sim_->CAFile(), "-X", "POST", url, "-d",
                   json{{"Username", kSimAdmin}, {"Password", kSimAdminPassword}}.dump()});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.status, 200) << r.body;
  }
  // Another simulator's CA does not vouch for this one: each start makes a new CA.
  SimOptions otherOpts;
  otherOpts.https = true;
  auto other = SimProcess::Start(otherOpts);
  ASSERT_TRUE(other) << other.error().text();
  auto untrusted = Curl({"--cacert", other->CAFile(), "-X", "POST", URL(kLogin), "-d", "{}"});
  EXPECT_EQ(untrusted.exitCode, 60);  // peer certificate cannot be authenticated
  EXPECT_EQ(sim_->Requests().size(), 2u);

  // The faults that break the connection work the same over TLS.
  ASSERT_TRUE(sim_->AddFault({{"mode", "close"}}));
  EXPECT_EQ(Curl({"--cacert", sim_->CAFile(), "-X", "POST", URL(kLogin), "-d", "{}"}).exitCode, 52);
  ASSERT_TRUE(sim_->AddFault({{"mode", "truncate"}}));
  EXPECT_EQ(Curl({"--cacert", sim_->CAFile(), "-X", "POST", URL(kLogin), "-d", "{}"}).exitCode, 18);
  ASSERT_TRUE(sim_->AddFault({{"mode", "cut"}}));
  auto cut = Curl({"--cacert", sim_->CAFile(), "-X", "POST", URL(kLogin), "-d",
                   json{{"Username", kSimAdmin}, {"Password", kSimAdminPassword}}.dump()});
  EXPECT_EQ(cut.exitCode, 18);
  EXPECT_EQ(cut.status, 200);
  ASSERT_TRUE(sim_->AddFault({{"mode", "drip"}, {"delayMs", 1}}));
  auto drip = Curl({"--cacert", sim_->CAFile(), "-X", "POST", URL(kLogin), "-d",
                    json{{"Username", kSimAdmin}, {"Password", kSimAdminPassword}}.dump()});
  EXPECT_EQ(drip.exitCode, 0);
  EXPECT_FALSE(drip.JSON().value("accessToken", "").empty()) << drip.body;
}

TEST_F(GatewaySimTest, AnnouncesItselfAndStopsCleanly) {
  EXPECT_EQ(sim_->Stdout(), "listening " + sim_->BaseURL() +
                                " control http://127.0.0.1:" + std::to_string(sim_->ControlPort()) + "\n");
  EXPECT_EQ(sim_->Stop(), 0);

  // SIGINT ends it as cleanly, even while an injected delay holds an answer back.
  StartSim({});
  ASSERT_TRUE(sim_->AddFault({{"mode", "delay"}, {"delayMs", 600000}}));
  pid_t curl = StartCurl(sim_->Dir(), {"-X", "POST", URL(kLogin), "-d", "{}"});
  for (int i = 0; i < 1000 && sim_->Requests().empty(); ++i) usleep(10000);
  ASSERT_EQ(kill(sim_->Pid(), SIGINT), 0);
  auto r = WaitCurl(sim_->Dir(), curl);
  EXPECT_EQ(r.status, 400);  // the delayed request was answered (the login body had no fields)
  EXPECT_EQ(sim_->Stop(), 0);
}

TEST(GatewaySimOptions, BadOptionsEndWithUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases{
      {{"--bogus"}, "unknown option --bogus"},
      {{"--token-ttl", "soon"}, "--token-ttl soon is not a positive duration"},
      {{"--token-ttl", "-5s"}, "--token-ttl -5s is not a positive duration"},
      {{"--admin", "nopassword"}, "--admin needs NAME:PASSWORD"},
      {{"--viewer", ":pw"}, "--viewer needs NAME:PASSWORD"},
      {{"--port", "70000"}, "--port 70000 is not a port number"},
      {{"--ca-out", "/tmp/x.pem"}, "--ca-out needs --https"},
      {{"--port"}, "option --port needs a value"},
      {{"--rate-limit", "0"}, "--rate-limit 0 is not a number of requests per second (1 or more)"},
      {{"--rate-limit", "5/s"}, "--rate-limit 5/s is not a number of requests per second"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto sim = SimProcess::Start({.extraArgs = c.args});
    ASSERT_FALSE(sim);
    EXPECT_THAT(sim.error().text(), HasSubstr("exit code 2"));
    EXPECT_THAT(sim.error().text(), HasSubstr(c.message));
    EXPECT_THAT(sim.error().text(), HasSubstr("usage: tamrix-gateway-sim"));
  }
}

}  // namespace
}  // namespace tamrix
