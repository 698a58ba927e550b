// The token store against a real gnome-keyring on a private session bus (run through
// scripts/with-keyring), plus the ways the Secret Service can fail to be there: no bus, a locked
// collection, a bus socket that never speaks and a service that never answers. Those run in child
// processes of this binary (the DISABLED_ suites, started with --gtest_also_run_disabled_tests),
// since a connection stuck inside the D-Bus library stays stuck for the life of its process.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "secret/store.hpp"
#include "unit/secret/secret_fixture.hpp"
#include "util/strings.hpp"

extern char** environ;

namespace tamrix::secret {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::Exists;
using testing::ScopedEnv;
using testing::Slurp;
using testing::TempDir;

struct RunResult {
  int exit = -1;  // exit status, 128+signal when killed, -1 when it had to be killed at the limit
  std::string output;
};

// Runs argv (looked up in PATH) with the environment changed by `env` (nullopt unsets), output
// and errors collected; kills it after `limit`.
RunResult run(const std::vector<std::string>& argv,
              const std::map<std::string, std::optional<std::string>>& env = {},
              std::chrono::seconds limit = 60s) {
  TempDir dir;
  std::string outPath = dir / "out";
  std::vector<std::string> envStrings;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv(*e);
    if (!env.contains(kv.substr(0, kv.find('=')))) envStrings.push_back(kv);
  }
  for (const auto& [name, value] : env) {
    if (value) envStrings.push_back(name + "=" + *value);
  }
  std::vector<char*> cargv, cenv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (const auto& e : envStrings) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);

  pid_t pid = ::fork();
  if (pid == 0) {
    int fd = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    ::execvpe(cargv[0], cargv.data(), cenv.data());
    ::_exit(127);
  }
  RunResult r;
  auto deadline = Clock::now() + limit;
  int status = 0;
  for (;;) {
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    if (Clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  r.output = Slurp(outPath).value_or("");
  return r;
}

// Runs one DISABLED_ child test of this binary, optionally inside a fresh keyring session.
RunResult runChild(const std::string& test, bool freshKeyring,
                   const std::map<std::string, std::optional<std::string>>& env = {}) {
  std::vector<std::string> argv;
  if (freshKeyring) argv.push_back(TAMRIX_SOURCE_DIR "/scripts/with-keyring");
  argv.push_back("/proc/self/exe");
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) argv.back().assign(self, static_cast<size_t>(n));
  argv.push_back("--gtest_also_run_disabled_tests");
  argv.push_back("--gtest_filter=" + test);
  return run(argv, env);
}

// The lines GLib's default log handler wrote, "(process:PID): DOMAIN-LEVEL **: ...".
std::vector<std::string> glibMessages(const std::string& output) {
  std::vector<std::string> out;
  for (const auto& line : util::Split(output, '\n')) {
    if (line.starts_with("(process:") && line.find(" **: ") != std::string::npos) out.push_back(line);
  }
  return out;
}

// A child run passed when it exited 0 having run its one test (a filter that matches nothing
// also exits 0) and GLib had nothing to say.
void expectChildPassed(const RunResult& r) {
  EXPECT_EQ(r.exit, 0) << r.output;
  EXPECT_NE(r.output.find("[  PASSED  ] 1 test."), std::string::npos) << r.output;
  EXPECT_EQ(glibMessages(r.output), std::vector<std::string>{}) << r.output;
}

std::string trimmed(std::string s) {
  return std::string(util::TrimSpace(s));
}

std::string compactJSON(const Entry& e) {
  return *DumpJSON(EntryToJSON(e), -1);
}

Entry entry(std::string env, std::string user, std::string token = "at") {
  return Entry{std::move(env), std::move(user), std::move(token), "rt", util::Time::FromUnix(1'700'000'000)};
}

std::vector<std::string> usernames(const std::vector<Entry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.Username);
  return out;
}

bool libraryLoaded(std::string_view name) {
  std::ifstream maps("/proc/self/maps");
  std::stringstream all;
  all << maps.rdbuf();
  return all.str().find(name) != std::string::npos;
}

// Object paths of the items with service "tamrix", from the Secret Service itself.
std::vector<std::string> itemPaths() {
  auto r = run({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.secrets",
                "/org/freedesktop/secrets", "org.freedesktop.Secret.Service.SearchItems",
                "dict:string:string:service,tamrix"});
  EXPECT_EQ(r.exit, 0) << r.output;
  std::vector<std::string> out;
  for (const auto& line : util::Split(r.output, '\n')) {
    auto at = line.find("object path \"");
    if (at != std::string::npos) out.push_back(line.substr(at + 13, line.rfind('"') - at - 13));
  }
  return out;
}

// The reply body of Properties.Get for one item property, as dbus-send prints it.
std::string itemProperty(const std::string& item, const std::string& name) {
  auto r =
      run({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.secrets", item,
           "org.freedesktop.DBus.Properties.Get", "string:org.freedesktop.Secret.Item", "string:" + name});
  EXPECT_EQ(r.exit, 0) << r.output;
  auto body = r.output.find('\n');
  return body == std::string::npos ? "" : std::string(util::TrimRight(r.output.substr(body + 1), "\n "));
}

// The quoted strings of a dbus-send reply, in order.
std::vector<std::string> stringsIn(const std::string& reply) {
  std::vector<std::string> out;
  for (const auto& line : util::Split(reply, '\n')) {
    auto at = line.find("string \"");
    if (at != std::string::npos) out.push_back(line.substr(at + 8, line.rfind('"') - at - 8));
  }
  return out;
}

class SecretServiceStore : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(util::Getenv("DBUS_SESSION_BUS_ADDRESS").empty()) << "run through scripts/with-keyring";
    run({"secret-tool", "clear", "service", "tamrix"});
    store_ = std::make_unique<Store>(tokensPath(), NewSecretServiceKeyring());
    store_->SetWarnFn([this](std::string_view text) { notices_.emplace_back(text); });
  }
  std::string tokensPath() const { return tmp_ / "cache/tamrix/tokens.json"; }
  std::string indexPath() const { return tmp_ / "cache/tamrix/tokens-index.json"; }

  TempDir tmp_;
  std::unique_ptr<Store> store_;
  std::vector<std::string> notices_;
};

TEST_F(SecretServiceStore, PutCreatesAnItemWithOnlyServiceAndUsername) {
  const Entry e = entry("dev", "alice");
  ASSERT_TRUE(store_->Put(e));
  EXPECT_EQ(store_->Backend(), "secret-service");
  EXPECT_TRUE(notices_.empty());

  auto lookup = run({"secret-tool", "lookup", "service", "tamrix", "username", "dev/alice"});
  EXPECT_EQ(lookup.exit, 0) << lookup.output;
  EXPECT_EQ(trimmed(lookup.output), compactJSON(e));

  // One item (the probe item is gone again) with the label and exactly the two attributes: no
  // schema attribute. (secret-tool hides "xdg:schema", so the attributes are read off the bus.)
  auto items = itemPaths();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(itemProperty(items[0], "Label"),
            "   variant       string \"Password for 'dev/alice' on 'tamrix'\"");
  EXPECT_EQ(stringsIn(itemProperty(items[0], "Attributes")),
            (std::vector<std::string>{"service", "tamrix", "username", "dev/alice"}));

  EXPECT_EQ(Slurp(indexPath()), "{\n  \"keys\": {\n    \"dev\": [\n      \"alice\"\n    ]\n  }\n}");
  EXPECT_FALSE(Exists(tokensPath()));
  EXPECT_EQ(store_->Path(), tokensPath());

  auto got = store_->Get("dev", "alice");
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ(compactJSON(**got), compactJSON(e));
}

TEST_F(SecretServiceStore, NewStoreUsesTheUserCacheDirectory) {
  auto s = NewStore();
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)->Path(), util::Getenv("XDG_CACHE_HOME") + "/tamrix/tokens.json");
  ASSERT_TRUE((*s)->Put(entry("test", "newstore")));
  EXPECT_EQ((*s)->Backend(), "secret-service");
  EXPECT_TRUE(Exists(util::Getenv("XDG_CACHE_HOME") + "/tamrix/tokens-index.json"));
  EXPECT_FALSE(Exists((*s)->Path()));
  ASSERT_TRUE((*s)->Delete("test", "newstore"));
}

TEST_F(SecretServiceStore, FindByEnvFollowsTheIndexAndSkipsItemsDeletedElsewhere) {
  for (const char* user : {"bob", "alice", "carol"}) ASSERT_TRUE(store_->Put(entry("dev", user)));
  ASSERT_TRUE(store_->Put(entry("prod", "dave")));
  auto dev = store_->FindByEnv("dev");
  ASSERT_TRUE(dev) << dev.error().text();
  EXPECT_EQ(usernames(*dev), (std::vector<std::string>{"bob", "alice", "carol"}));

  auto cleared = run({"secret-tool", "clear", "service", "tamrix", "username", "dev/alice"});
  ASSERT_EQ(cleared.exit, 0) << cleared.output;
  auto before = Slurp(indexPath());
  dev = store_->FindByEnv("dev");
  ASSERT_TRUE(dev) << dev.error().text();
  EXPECT_EQ(usernames(*dev), (std::vector<std::string>{"bob", "carol"}));
  EXPECT_EQ(Slurp(indexPath()), before);
}

TEST_F(SecretServiceStore, DeleteRemovesTheItemAndItsIndexEntry) {
  ASSERT_TRUE(store_->Put(entry("dev", "alice")));
  ASSERT_TRUE(store_->Delete("dev", "alice"));
  auto lookup = run({"secret-tool", "lookup", "service", "tamrix", "username", "dev/alice"});
  EXPECT_NE(lookup.exit, 0);
  EXPECT_EQ(trimmed(lookup.output), "");
  EXPECT_EQ(Slurp(indexPath()), "{\n  \"keys\": {}\n}");
  auto got = store_->Get("dev", "alice");
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->has_value());
  EXPECT_TRUE(store_->Delete("dev", "alice"));  // absent is fine
}

TEST_F(SecretServiceStore, UsernameWithSlash) {
  ASSERT_TRUE(store_->Put(entry("dev", "team/alice")));
  auto lookup = run({"secret-tool", "lookup", "service", "tamrix", "username", "dev/team/alice"});
  EXPECT_EQ(lookup.exit, 0) << lookup.output;
  auto dev = store_->FindByEnv("dev");
  ASSERT_TRUE(dev);
  EXPECT_EQ(usernames(*dev), (std::vector<std::string>{"team/alice"}));
}

TEST_F(SecretServiceStore, ItemsWrittenByOtherProgramsAreReadOrRejected) {
  auto store = [](const char* user, const char* secret) {
    return run({"sh", "-c",
                std::string("printf '%s' '") + secret +
                    "' | secret-tool store --label=other service tamrix username " + user});
  };
  ASSERT_EQ(store("dev/zed",
                  R"({"env":"dev","username":"zed","accessToken":"z","expiresAt":"2030-01-02T03:04:05Z"})")
                .exit,
            0);
  ASSERT_EQ(store("dev/bad", "not json").exit, 0);

  auto zed = store_->Get("dev", "zed");
  ASSERT_TRUE(zed && zed->has_value()) << (zed ? "" : zed.error().text());
  EXPECT_EQ((*zed)->AccessToken, "z");
  EXPECT_EQ(util::FormatRFC3339Nano((*zed)->ExpiresAt), "2030-01-02T03:04:05Z");

  auto bad = store_->Get("dev", "bad");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("decode keyring entry: ")) << bad.error().text();
  EXPECT_EQ(errs::ExitCodeFor(bad.error()), 8);
}

TEST_F(SecretServiceStore, BackendsNeverMix) {
  Store fileOnly(tokensPath(), nullptr);
  fileOnly.SetWarnFn([](std::string_view) {});
  ASSERT_TRUE(fileOnly.Put(entry("dev", "infile")));
  ASSERT_TRUE(store_->Put(entry("dev", "inkeyring")));

  auto fromKeyring = store_->Get("dev", "infile");
  ASSERT_TRUE(fromKeyring);
  EXPECT_FALSE(fromKeyring->has_value());
  auto fromFile = fileOnly.Get("dev", "inkeyring");
  ASSERT_TRUE(fromFile);
  EXPECT_FALSE(fromFile->has_value());
}

// Sixteen processes sign in at once, each caching its own user: every item reaches the keyring and
// every user the index beside it, round after round.
TEST_F(SecretServiceStore, ConcurrentProcessesLoseNoEntry) {
  constexpr int kRounds = 2;
  constexpr int kProcs = 16;
  std::vector<std::string> expected;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::thread> children;
    std::vector<RunResult> results(kProcs);
    for (int p = 0; p < kProcs; ++p) {
      const std::string user = "r" + std::to_string(round) + "-p" + std::to_string(p);
      expected.push_back(user);
      children.emplace_back([&, p, user] {
        results[static_cast<size_t>(p)] =
            runChild("DISABLED_ConcurrentChild.PutsOneEntry", false,
                     {{"TAMRIX_TEST_TOKENS", tokensPath()}, {"TAMRIX_TEST_USER", user}});
      });
    }
    for (auto& t : children) t.join();
    for (const auto& r : results) expectChildPassed(r);

    auto dev = store_->FindByEnv("dev");
    ASSERT_TRUE(dev) << dev.error().text();
    std::vector<std::string> found = usernames(*dev);
    std::sort(found.begin(), found.end());
    std::vector<std::string> want = expected;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(found, want) << "round " << round;
    EXPECT_EQ(itemPaths().size(), expected.size()) << "round " << round;
  }
}

// Sixteen processes at once working on the same item: each one succeeds, without a word from GLib
// (libsecret 0.20.5's secret_service_clear returns its task twice when an item vanishes under
// it), and the keyring ends up as it should.
TEST_F(SecretServiceStore, ConcurrentProcessesOnTheSameItem) {
  constexpr int kProcs = 16;
  struct Case {
    const char* name;
    const char* child;
    bool putFirst;      // the item exists before the children start
    size_t itemsAfter;  // items of service "tamrix" afterwards
  };
  const Case cases[] = {
      {"all sign in as one user", "DISABLED_ConcurrentChild.PutsOneEntry", false, 1},
      {"all sign in again over an existing item", "DISABLED_ConcurrentChild.PutsOneEntry", true, 1},
      {"all sign out the same user", "DISABLED_ConcurrentChild.DeletesOneEntry", true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run({"secret-tool", "clear", "service", "tamrix"});
    if (c.putFirst) {
      ASSERT_TRUE(store_->Put(entry("dev", "shared")));
    }
    std::vector<std::thread> children;
    std::vector<RunResult> results(kProcs);
    for (int p = 0; p < kProcs; ++p) {
      children.emplace_back([&, p] {
        results[static_cast<size_t>(p)] =
            runChild(c.child, false, {{"TAMRIX_TEST_TOKENS", tokensPath()}, {"TAMRIX_TEST_USER", "shared"}});
      });
    }
    for (auto& t : children) t.join();
    for (const auto& r : results) expectChildPassed(r);
    EXPECT_EQ(itemPaths().size(), c.itemsAfter);
    auto got = store_->Get("dev", "shared");
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->has_value(), c.itemsAfter == 1);
  }
}

// ---- failure modes, each in its own process ----

TEST(SecretServiceFallback, NoBusMeansTheFileAtOnce) {
  auto r = runChild("DISABLED_FallbackChild.NoBus", false);
  expectChildPassed(r);
}

TEST(SecretServiceFallback, RuntimeDirectoryBusIsUsedWithoutTheVariable) {
  std::string addr = util::Getenv("DBUS_SESSION_BUS_ADDRESS");
  auto start = addr.find("unix:path=");
  if (start == std::string::npos) GTEST_SKIP() << "session bus is not a socket path: " << addr;
  std::string socket = addr.substr(start + 10, addr.find(',', start) - start - 10);
  TempDir runtime;
  ASSERT_EQ(::symlink(socket.c_str(), (runtime / "bus").c_str()), 0);
  auto r = runChild("DISABLED_FallbackChild.RuntimeDirBus", false,
                    {{"DBUS_SESSION_BUS_ADDRESS", std::nullopt}, {"XDG_RUNTIME_DIR", runtime.path()}});
  expectChildPassed(r);
}

TEST(SecretServiceFallback, LockedCollectionMeansTheFile) {
  auto r = runChild("DISABLED_FallbackChild.LockedCollection", true);
  expectChildPassed(r);
}

TEST(SecretServiceFallback, SilentBusSocketEndsWithinTheDeadline) {
  auto r = runChild("DISABLED_FallbackChild.SilentBusSocket", false);
  expectChildPassed(r);
}

TEST(SecretServiceFallback, ServiceThatNeverAnswersEndsWithinTheDeadline) {
  auto r = runChild("DISABLED_FallbackChild.StoppedService", true);
  expectChildPassed(r);
}

// One writer of the concurrency test: puts its user into the shared store.
TEST(DISABLED_ConcurrentChild, PutsOneEntry) {
  const std::string tokens = util::Getenv("TAMRIX_TEST_TOKENS");
  const std::string user = util::Getenv("TAMRIX_TEST_USER");
  ASSERT_FALSE(tokens.empty() || user.empty());
  Store store(tokens, NewSecretServiceKeyring());
  store.SetWarnFn([](std::string_view text) { ADD_FAILURE() << "fell back: " << text; });
  auto put = store.Put(entry("dev", user));
  ASSERT_TRUE(put) << put.error().text();
  EXPECT_EQ(store.Backend(), "secret-service");
}

// One deleter of the concurrency test: removes its user from the shared store.
TEST(DISABLED_ConcurrentChild, DeletesOneEntry) {
  const std::string tokens = util::Getenv("TAMRIX_TEST_TOKENS");
  const std::string user = util::Getenv("TAMRIX_TEST_USER");
  ASSERT_FALSE(tokens.empty() || user.empty());
  Store store(tokens, NewSecretServiceKeyring());
  store.SetWarnFn([](std::string_view text) { ADD_FAILURE() << "fell back: " << text; });
  auto del = store.Delete("dev", user);
  ASSERT_TRUE(del) << del.error().text();
  EXPECT_EQ(store.Backend(), "secret-service");
}

// The children. Each starts with no D-Bus library loaded and may change its own environment.
class DISABLED_FallbackChild : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = std::make_unique<Store>(tmp_ / "cache/tamrix/tokens.json", NewSecretServiceKeyring());
    store_->SetWarnFn([this](std::string_view text) { notices_.emplace_back(text); });
  }

  // The first operation; how long it took is printed and recorded in the test report, not asserted
  // (a hang ends in CTest's timeout).
  void timedPut() {
    auto start = Clock::now();
    auto r = store_->Put(entry("dev", "alice"));
    reportLatency(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start));
    EXPECT_TRUE(r) << r.error().text();
  }

  static void reportLatency(std::chrono::milliseconds took) {
    std::printf("first store operation: %lld ms\n", static_cast<long long>(took.count()));
    RecordProperty("first_operation_ms", std::to_string(took.count()));
  }

  void expectFileBackend() {
    EXPECT_EQ(store_->Backend(), "file");
    EXPECT_EQ(notices_.size(), 1u);
    auto got = store_->Get("dev", "alice");
    ASSERT_TRUE(got && got->has_value());
    EXPECT_TRUE(Exists(store_->Path()));
    EXPECT_FALSE(Exists(tmp_ / "cache/tamrix/tokens-index.json"));
  }

  TempDir tmp_;
  ScopedEnv env_;
  std::unique_ptr<Store> store_;
  std::vector<std::string> notices_;
};

TEST_F(DISABLED_FallbackChild, NoBus) {
  env_.Set("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  env_.Set("XDG_RUNTIME_DIR", tmp_.path());
  // Without a bus the file backend is chosen at once: nothing waits for a probe.
  auto start = Clock::now();
  auto got = store_->Get("dev", "alice");
  reportLatency(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start));
  ASSERT_TRUE(got);
  EXPECT_EQ(store_->Backend(), "file");
  EXPECT_EQ(notices_.size(), 1u);

  // An autolaunch address is no bus either: nothing may start one.
  env_.Set("DBUS_SESSION_BUS_ADDRESS", "autolaunch:");
  Store again(tmp_ / "other/tokens.json", NewSecretServiceKeyring());
  again.SetWarnFn([](std::string_view) {});
  ASSERT_TRUE(again.Put(entry("dev", "alice")));
  EXPECT_EQ(again.Backend(), "file");

  EXPECT_FALSE(libraryLoaded("libsecret-1")) << "the D-Bus libraries were loaded without a bus";
  EXPECT_FALSE(libraryLoaded("libglib-2.0"));
}

TEST_F(DISABLED_FallbackChild, RuntimeDirBus) {
  ASSERT_TRUE(util::Getenv("DBUS_SESSION_BUS_ADDRESS").empty());
  ASSERT_TRUE(store_->Put(entry("dev", "runtime")));
  EXPECT_EQ(store_->Backend(), "secret-service");
  EXPECT_EQ(util::Getenv("DBUS_SESSION_BUS_ADDRESS"),
            "unix:path=" + util::Getenv("XDG_RUNTIME_DIR") + "/bus");
  ASSERT_TRUE(store_->Delete("dev", "runtime"));
}

TEST_F(DISABLED_FallbackChild, LockedCollection) {
  auto lock = run({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.secrets",
                   "/org/freedesktop/secrets", "org.freedesktop.Secret.Service.Lock",
                   "array:objpath:/org/freedesktop/secrets/collection/login"});
  ASSERT_EQ(lock.exit, 0) << lock.output;
  auto probe = NewSecretServiceKeyring()->Probe();
  ASSERT_FALSE(probe);
  EXPECT_NE(probe.error().text().find("locked"), std::string::npos) << probe.error().text();

  timedPut();
  expectFileBackend();
  auto search = run({"secret-tool", "search", "--all", "service", "tamrix"});
  EXPECT_EQ(search.output.find("attribute"), std::string::npos) << search.output;
}

TEST_F(DISABLED_FallbackChild, SilentBusSocket) {
  // Accepts connections (the kernel queues them) but never says a word.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = tmp_ / "silent.sock";
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  std::copy(path.begin(), path.end(), addr.sun_path);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 16), 0);
  env_.Set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + path);

  timedPut();  // ends after the 2.5 s probe deadline
  expectFileBackend();
  auto probe = NewSecretServiceKeyring()->Probe();
  ASSERT_FALSE(probe);
  EXPECT_EQ(probe.error().text(), "the Secret Service did not answer within 2.5s");
  // Returning from here ends the process although helper threads are still stuck.
}

TEST_F(DISABLED_FallbackChild, StoppedService) {
  auto owner =
      run({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
           "org.freedesktop.DBus.GetConnectionUnixProcessID", "string:org.freedesktop.secrets"});
  ASSERT_EQ(owner.exit, 0) << owner.output;
  auto at = owner.output.find("uint32 ");
  ASSERT_NE(at, std::string::npos) << owner.output;
  pid_t daemon = static_cast<pid_t>(std::stol(owner.output.substr(at + 7)));
  ASSERT_GT(daemon, 1);
  // The name stays owned on the bus, but nothing answers the calls.
  ASSERT_EQ(::kill(daemon, SIGSTOP), 0);
  struct KillAtEnd {
    pid_t pid;
    ~KillAtEnd() { ::kill(pid, SIGKILL); }
  } killer{daemon};

  timedPut();
  expectFileBackend();
}

}  // namespace
}  // namespace tamrix::secret
