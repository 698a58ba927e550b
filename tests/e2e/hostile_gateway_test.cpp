// What a hostile or broken gateway, an odd file or a second tamrix process can do to the real
// binary: an answer that never ends, an accepted request whose answer breaks off, a body that
// drips, control characters in the gateway's texts, special files as input, a lock held by
// someone else. Each ends with a clear error, bounded memory and nothing done twice.
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "e2e/e2e_util.hpp"

namespace tamrix::e2e {
namespace {

using Clock = std::chrono::steady_clock;

// Another process holding a lock file (flock(1), as a second tamrix would hold it) for the
// object's lifetime.
class LockHolder {
 public:
  explicit LockHolder(std::string lock) : lock_(std::move(lock)) {
    thread_ = std::thread([this] {
      RunOptions opts{.timeout = std::chrono::seconds(120)};
      opts.signalNumber = SIGKILL;
      opts.signalWhen = [this](const std::string&, const std::string&) { return done_.load(); };
      // -o: the sleeping child does not inherit the lock, so killing flock releases it; nor does
      // it keep the output pipes open after that.
      testsupport::Run({"flock", "-o", lock_, "sh", "-c", "exec sleep 120 </dev/null >/dev/null 2>&1"}, opts);
    });
    // Held once a non-blocking attempt fails (exit 99).
    for (int i = 0; i < 500; ++i) {
      if (testsupport::Run({"flock", "-n", "-E", "99", lock_, "true"}).exitCode == 99) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "the lock was never taken: " << lock_;
  }
  ~LockHolder() {
    done_ = true;
    thread_.join();
  }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

 private:
  std::string lock_;
  std::atomic<bool> done_ = false;
  std::thread thread_;
};

// Whether a tamrix process has `path` open: it waits on that lock (a fixed delay is no sign under
// load, where the process may not have reached its first line yet).
bool TamrixHasOpen(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  for (const auto& proc : fs::directory_iterator("/proc", ec)) {
    std::string comm;
    std::ifstream(proc.path() / "comm") >> comm;
    if (comm != "tamrix") continue;
    for (const auto& fd : fs::directory_iterator(proc.path() / "fd", ec)) {
      if (fs::read_symlink(fd.path(), ec) == path) return true;
    }
  }
  return false;
}

class HostileGateway : public SimCase {
 protected:
  RunResult Login(const EnvOverrides& extra = {}) const {
    EnvOverrides env = {{"TAMRIX_PASSWORD", kSimAdminPassword}};
    for (const auto& [k, v] : extra) env[k] = v;
    return Run({"--no-prompt", "admin", "auth", "login", "--username", kSimAdmin}, env);
  }
  RunResult CreateDocument(const std::string& number, const Words& extra = {}) const {
    Words args = {"admin", "documents",       "create",         "--username", kSimAdmin, "--document-number",
                  number,  "--document-type", "TinCertificate", "--tax-id",   "T-1"};
    args.insert(args.end(), extra.begin(), extra.end());
    return Run(args);
  }
  void AddFault(const json& fault) const { ASSERT_TRUE(sim().AddFault(fault)); }
};

// An answer that never ends is cut at the cap, once: no retry fetches the flood again.
TEST_F(HostileGateway, EndlessAnswerEndsAtTheCapWithoutARetry) {
  for (int status : {200, 503}) {
    SCOPED_TRACE(status);
    ASSERT_TRUE(sim().Reset());
    AddFault({{"endpoint", "login"}, {"mode", "endless"}, {"status", status}, {"count", -1}});
    auto r = Login();
    EXPECT_EQ(r.exitCode, 5) << Show(r);
    EXPECT_TRUE(Has(r.err, "the answer is larger than 4 MiB")) << r.err;
    EXPECT_EQ(RequestsTo("login").size(), 1u);
    EXPECT_EQ(ModeOf(TokensPath()), -1) << "nothing may be stored";
  }
}

// The gateway carried the operation out, then the connection broke in the body: sending it again
// would create a second document, spend the single-use token, or register twice.
TEST_F(HostileGateway, AcceptedOperationsWhoseAnswerBreaksOffAreNotRepeated) {
  LoginAdmin();
  ASSERT_TRUE(sim().ClearRequests());
  AddFault({{"endpoint", "documents"}, {"mode", "cut"}, {"count", -1}});
  auto doc = CreateDocument("CUT-1");
  EXPECT_EQ(doc.exitCode, 5) << Show(doc);
  EXPECT_TRUE(Has(doc.err, "-> 201: the gateway accepted the request, but its answer was cut short"))
      << doc.err;
  EXPECT_TRUE(Has(doc.err, "hint:  the operation has most likely taken effect")) << doc.err;
  EXPECT_EQ(RequestsTo("documents").size(), 1u) << "the request was sent again";
  EXPECT_TRUE(Has(sim().Documents().dump(), "CUT-1")) << "the gateway did create it";

  AddFault({{"endpoint", "verify"}, {"mode", "cut"}, {"count", -1}});
  auto verify = Run({"partner", "verify-email", "--token-stdin"}, {}, "some-token\n");
  EXPECT_EQ(verify.exitCode, 5) << Show(verify);
  EXPECT_EQ(RequestsTo("verify").size(), 1u) << "the token was sent again";
}

// A body that arrives a byte at a time is ended by the per-request timeout, and since its 2xx
// status line arrived, it is not sent again.
TEST_F(HostileGateway, DrippingAnswerEndsAtTheTimeout) {
  WriteConfig("defaults:\n  timeout: 1s\n");
  AddFault({{"endpoint", "login"}, {"mode", "drip"}, {"delayMs", 500}, {"count", -1}});
  const auto start = Clock::now();
  auto r = Login();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  EXPECT_EQ(r.exitCode, 5) << Show(r);
  EXPECT_TRUE(Has(r.err, "the gateway accepted the request, but its answer was cut short")) << r.err;
  EXPECT_EQ(RequestsTo("login").size(), 1u);
  std::printf("[ figure   ] a dripping answer ended after %lld ms (timeout 1 s)\n",
              static_cast<long long>(took.count()));
}

// Text from the gateway reaches the terminal and the error stream with its control characters
// shown, never obeyed: no clipboard write (OSC 52), no screen clear, no title change, no C1 CSI.
TEST_F(HostileGateway, ControlCharactersInGatewayTextsAreShownNotObeyed) {
  const std::string hostile =
      "\x1b]52;c;SGVsbG8=\x07 \x1b[2J \x1b]0;pwned\x07 \xc2\x9b"
      "31m";
  const json problem = {{"title", "Bad"}, {"detail", hostile}, {"errors", {{"Field" + hostile, {hostile}}}}};
  AddFault({{"endpoint", "verify"}, {"mode", "raw"}, {"status", 400}, {"body", problem.dump()}});
  auto r = Run({"partner", "verify-email", "--token-stdin"}, {}, "tok\n");
  EXPECT_EQ(r.exitCode, 6) << Show(r);
  EXPECT_FALSE(Has(r.err, "\x1b")) << r.err;
  EXPECT_FALSE(Has(r.err, "\x07")) << r.err;
  EXPECT_FALSE(Has(r.err, "\xc2\x9b")) << r.err;
  EXPECT_TRUE(Has(r.err, "\\x1b]52;c;SGVsbG8=\\x07")) << r.err;

  // A created document whose fields carry them, in every output format.
  LoginAdmin();
  const json created = {{"verificationDocumentId", "id" + hostile},
                        {"documentNumber", "D" + hostile},
                        {"taxId", "T-1"},
                        {"documentType", "TinCertificate"}};
  for (const char* format : {"plain", "json", "table"}) {
    SCOPED_TRACE(format);
    AddFault({{"endpoint", "documents"}, {"mode", "raw"}, {"status", 201}, {"body", created.dump()}});
    auto out = CreateDocument("CTRL-1", {"--output", format});
    EXPECT_EQ(out.exitCode, 0) << Show(out);
    EXPECT_FALSE(Has(out.out, "\x1b")) << out.out;
    EXPECT_FALSE(Has(out.out, "\xc2\x9b")) << out.out;
    if (std::string(format) == "json") {
      EXPECT_TRUE(Has(out.out, "\\u009b31m")) << out.out;
      EXPECT_FALSE(json::parse(out.out, nullptr, false).is_discarded()) << out.out;
    }
  }
}

// CR and LF in the attachment's name would write part headers of their own.
TEST_F(HostileGateway, AttachmentNameCannotWritePartHeaders) {
  LoginAdmin();
  TempDir dir;
  const std::string path = dir.WriteFile("scan\r\nX-Injected: 1\r\n.pdf", "%PDF-1.4");
  auto r = CreateDocument("NAME-1", {"--file", path});
  ASSERT_EQ(r.exitCode, 0) << Show(r);
  auto reqs = RequestsTo("documents");
  ASSERT_EQ(reqs.size(), 1u);
  const std::string body = reqs[0].value("body", "");
  EXPECT_TRUE(Has(body, "filename=\"scan%0D%0AX-Injected: 1%0D%0A.pdf\"")) << body;
  EXPECT_FALSE(Has(body, "\r\nX-Injected")) << body;
}

// Headers that frame the message, and names that are not HTTP tokens, never reach the wire.
TEST_F(HostileGateway, HeadersThatWouldChangeTheRequestAreRefused) {
  const struct {
    std::string header;
    std::string err;
  } cases[] = {
      {"Host: evil.example", "Host is managed by the CLI; cannot be overridden"},
      {"Content-Length: 5", "Content-Length is managed by the CLI; cannot be overridden"},
      {"transfer-encoding: chunked", "transfer-encoding is managed by the CLI; cannot be overridden"},
      {"Connection: close", "Connection is managed by the CLI; cannot be overridden"},
      {"X(A): 1", "the name must be an HTTP token"},
      {"X-A b: 1", "the name must be an HTTP token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    auto r = Run({"--header", c.header, "partner", "verify-email", "--token-stdin"}, {}, "tok\n");
    EXPECT_EQ(r.exitCode, 2) << c.header << "\n" << Show(r);
    EXPECT_TRUE(Has(r.err, c.err)) << r.err;
  }
  EXPECT_TRUE(RequestsTo("verify").empty());
  auto fine = Run({"--header", "X-Tenant: t1", "partner", "verify-email", "--token-stdin"}, {}, "tok\n");
  EXPECT_EQ(RequestsTo("verify").size(), 1u) << Show(fine);
}

// A FIFO (no writer: opening it used to block for ever), a device and a directory, as each file
// a command reads, are refused at once with an error that names the path.
TEST_F(HostileGateway, SpecialFilesAreRefusedWithoutBlocking) {
  TempDir dir;
  const std::string fifo = dir.Path() + "/input.yaml";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& special : {fifo, std::string("/dev/zero"), dir.Path()}) {
    const struct {
      const char* what;
      Words args;
      int exit;
    } uses[] = {
        {"--from-file", {"partner", "register", "--from-file", special, "--password-stdin"}, 2},
        {"--config", {"--config", special, "config", "view"}, 7},
    };
    for (const auto& u : uses) {
      SCOPED_TRACE(std::string(u.what) + " " + special);
      auto r = Run(u.args, {}, "pw\n");
      EXPECT_FALSE(r.timedOut) << "blocked";
      EXPECT_EQ(r.exitCode, u.exit) << Show(r);
      EXPECT_TRUE(Has(r.err, special + " is not a regular file but ")) << r.err;
    }
  }
  EXPECT_TRUE(sim().Requests().empty());
}

// A lock that another process holds: SIGINT and SIGTERM end the wait at once, and without them
// it gives up after 10 s with an error that says who holds it.
TEST_F(HostileGateway, HeldLocksEndOnASignalOrAfterTheirBound) {
  ASSERT_TRUE(util::MkdirAll(home.CacheDir() + "/tamrix", 0700));
  ASSERT_TRUE(util::MkdirAll(home.ConfigDir() + "/tamrix", 0700));
  const std::string tokensLock = TokensPath() + ".lock";
  const std::string configLock = ConfigPath() + ".lock";
  const struct {
    const char* name;
    std::string lock;
    Words args;
    bool afterLogin;  // the wait begins once the sign-in was answered
  } cases[] = {
      {"login waits for the token file",
       tokensLock,
       {"--no-prompt", "admin", "auth", "login", "--username", kSimAdmin},
       true},
      {"config set waits for the configuration file",
       configLock,
       {"config", "set", "defaults.output", "json"},
       false},
  };
  for (const auto& c : cases) {
    for (int sig : {SIGINT, SIGTERM}) {
      SCOPED_TRACE(std::string(c.name) + ", signal " + std::to_string(sig));
      ASSERT_TRUE(sim().ClearRequests());
      LockHolder holder(c.lock);
      RunOptions opts{.env = BaseEnv()};
      opts.env["TAMRIX_PASSWORD"] = kSimAdminPassword;
      opts.signalNumber = sig;
      Clock::time_point signalled{};
      opts.signalWhen = [&](const std::string&, const std::string&) {
        const bool ready = c.afterLogin ? !RequestsTo("login").empty() : TamrixHasOpen(c.lock);
        if (ready) signalled = Clock::now();
        return ready;
      };
      auto r = testsupport::RunTamrix(c.args, opts);
      const auto latency = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - signalled);
      EXPECT_EQ(r.exitCode, 130) << Show(r);
      EXPECT_TRUE(Has(r.err, "error: interrupted")) << r.err;
      std::printf("[ figure   ] %s: ended %lld ms after the signal\n", c.name,
                  static_cast<long long>(latency.count()));
    }
  }

  // Without a signal the wait gives up after its bound.
  LockHolder holder(configLock);
  auto r = Run({"config", "set", "defaults.output", "json"});
  EXPECT_EQ(r.exitCode, 7) << Show(r);
  EXPECT_TRUE(Has(r.err, "another tamrix process holds " + configLock + " (waited 10s)")) << r.err;
}

}  // namespace
}  // namespace tamrix::e2e
