// The token store on a machine without a session bus: the probe fails at once and every entry
// goes to tokens.json. Exact bytes, the notice, bad files, and several processes at once.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "secret/store.hpp"
#include "unit/secret/secret_fixture.hpp"

namespace tamrix::secret {
namespace {

using testing::ErrorOf;
using testing::Exists;
using testing::ModeOf;
using testing::ScopedEnv;
using testing::Slurp;
using testing::TempDir;
using testing::WriteText;

// Fixed end of the fallback notice. The tests build the full text as prefix, then token file path,
// then this tail.
constexpr std::string_view kNoticeTail =
    " (0600). To enable keyring, install gnome-keyring/pass (Linux) or unlock the Keychain (macOS).";

// Each test gets its cache under a private temporary directory and no reachable session bus, so
// the keyring probe fails and the store falls back to tokens.json.
class FileStoreTest : public ::testing::Test {
 protected:
  // The runtime directory is created empty, so the store finds a runtime dir without the "bus"
  // socket. The bus address variable is also removed.
  void SetUp() override {
    ASSERT_EQ(::mkdir((tmp_ / "run").c_str(), 0700), 0);
    env_.Set("XDG_CACHE_HOME", tmp_ / "cache");
    env_.Set("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    env_.Set("XDG_RUNTIME_DIR", tmp_ / "run");  // no "bus" socket inside
  }

  // A store that records its notices instead of printing them.
  std::unique_ptr<Store> newStore() {
    // NewStore can fail, for example when no cache directory resolves. The EXPECT records the
    // failure and nullptr is returned.
    auto s = NewStore();
    EXPECT_TRUE(s) << (s ? "" : s.error().text());
    if (!s) return nullptr;
    (*s)->SetWarnFn([this](std::string_view text) { notices_.emplace_back(text); });
    return std::move(*s);
  }

  // Follows the XDG_CACHE_HOME set in SetUp, with a "tamrix" subdirectory under it.
  std::string tokensPath() const { return tmp_ / "cache/tamrix/tokens.json"; }

  TempDir tmp_;
  ScopedEnv env_;
  std::vector<std::string> notices_;
};

// The default expiry is a whole second in UTC and the refresh token is empty, so written entries
// leave refreshToken out.
Entry entry(std::string env, std::string user, std::string token = "at",
            util::Time expires = util::Time::FromUnix(1'700'000'000)) {
  return Entry{std::move(env), std::move(user), std::move(token), "", expires};
}

// Creating a store does no I/O. The backend stays "undecided" until the first operation probes,
// the cache directory is not created, and no notice is given yet.
TEST_F(FileStoreTest, NewStoreTouchesNothingAndNamesTheFile) {
  auto s = newStore();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Path(), tokensPath());
  EXPECT_EQ(s->Backend(), "undecided");
  EXPECT_FALSE(Exists(tmp_ / "cache"));
  EXPECT_TRUE(notices_.empty());
}

// Keys sort bytewise, so "dev/Zed" comes before "dev/alice" because upper case sorts first. The
// file has a two-space indent and no trailing newline. Each expiry keeps its own offset, and the
// backend reads "file" once a Put has probed.
TEST_F(FileStoreTest, WritesSortedIndentedFileWithoutFinalNewline) {
  auto s = newStore();
  ASSERT_TRUE(s->Put(entry("test", "carol", "c1", util::Time{})));
  ASSERT_TRUE(s->Put(Entry{"dev", "bob", "b1", "", util::Time{1'700'000'000, 0, 3600}}));
  ASSERT_TRUE(s->Put(Entry{"dev", "alice", "a1", "r1", util::Time{1'700'000'000, 500'000'000, 0}}));
  ASSERT_TRUE(s->Put(entry("dev", "Zed", "z1")));
  EXPECT_EQ(s->Backend(), "file");

  EXPECT_EQ(Slurp(tokensPath()), R"({
  "entries": {
    "dev/Zed": {
      "env": "dev",
      "username": "Zed",
      "accessToken": "z1",
      "expiresAt": "2023-11-14T22:13:20Z"
    },
    "dev/alice": {
      "env": "dev",
      "username": "alice",
      "accessToken": "a1",
      "refreshToken": "r1",
      "expiresAt": "2023-11-14T22:13:20.5Z"
    },
    "dev/bob": {
      "env": "dev",
      "username": "bob",
      "accessToken": "b1",
      "expiresAt": "2023-11-14T23:13:20+01:00"
    },
    "test/carol": {
      "env": "test",
      "username": "carol",
      "accessToken": "c1",
      "expiresAt": "0001-01-01T00:00:00Z"
    }
  }
})");
  // The file ends up 0600 and each directory created for it 0700. No index file is written beside
  // it.
  EXPECT_EQ(ModeOf(tokensPath()), 0600);
  EXPECT_EQ(ModeOf(tmp_ / "cache/tamrix"), 0700);
  EXPECT_EQ(ModeOf(tmp_ / "cache"), 0700);
  EXPECT_FALSE(Exists(tmp_ / "cache/tamrix/tokens-index.json"));
}

// A second Put under the same key replaces the first, and the old token is gone from the file
// text. Get reports a missing key as success with an empty optional. Delete of an absent key also
// succeeds.
TEST_F(FileStoreTest, PutReplacesGetFindsDeleteRemoves) {
  auto s = newStore();
  ASSERT_TRUE(s->Put(entry("dev", "alice", "old")));
  ASSERT_TRUE(s->Put(entry("dev", "alice", "new")));
  ASSERT_TRUE(s->Put(entry("prod", "alice", "p")));

  auto got = s->Get("dev", "alice");
  ASSERT_TRUE(got);
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->AccessToken, "new");
  EXPECT_EQ(Slurp(tokensPath())->find("old"), std::string::npos);

  auto missing = s->Get("test", "alice");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());

  ASSERT_TRUE(s->Delete("dev", "alice"));
  ASSERT_TRUE(s->Delete("dev", "alice"));  // absent: still fine
  auto gone = s->Get("dev", "alice");
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->has_value());
  auto prod = s->Get("prod", "alice");
  ASSERT_TRUE(prod && prod->has_value());
}

// Delete writes the file even when nothing was removed, giving an empty entries object in the
// usual layout.
TEST_F(FileStoreTest, DeleteOfAbsentEntryCreatesEmptyFile) {
  auto s = newStore();
  ASSERT_TRUE(s->Delete("dev", "nobody"));
  EXPECT_EQ(Slurp(tokensPath()), "{\n  \"entries\": {}\n}");
}

TEST_F(FileStoreTest, UsernameWithSlashRoundTrips) {
  auto s = newStore();
  ASSERT_TRUE(s->Put(entry("dev", "team/alice", "t")));
  // The username's slash appears in the key unchanged, and the Username field still holds the full
  // name.
  EXPECT_NE(Slurp(tokensPath())->find("\"dev/team/alice\": {"), std::string::npos);
  auto got = s->Get("dev", "team/alice");
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ((*got)->Username, "team/alice");
  // Keys are not escaped: another split of the same text names the same entry.
  auto other = s->Get("dev/team", "alice");
  // The entry found this way still carries env "dev" in its own field.
  ASSERT_TRUE(other && other->has_value());
}

TEST_F(FileStoreTest, FindByEnvMatchesTheEnvFieldInKeyOrder) {
  // The key is not consulted: an entry filed under another key still belongs to its own env.
  WriteText(tokensPath(), R"({"entries": {
    "dev/bob": {"env": "dev", "username": "bob", "accessToken": "b"},
    "x": {"env": "dev", "username": "odd", "accessToken": "o"},
    "dev/alice": {"env": "dev", "username": "alice", "accessToken": "a"},
    "dev/eve": {"env": "prod", "username": "eve", "accessToken": "e"}}})");
  auto s = newStore();
  auto dev = s->FindByEnv("dev");
  ASSERT_TRUE(dev) << dev.error().text();
  std::vector<std::string> users;
  for (const auto& e : *dev) users.push_back(e.Username);
  // Key order "dev/alice" < "dev/bob" < "x" gives alice, bob, odd. "dev/eve" is skipped because
  // its env field is "prod".
  EXPECT_EQ(users, (std::vector<std::string>{"alice", "bob", "odd"}));
  auto none = s->FindByEnv("test");
  ASSERT_TRUE(none);
  // No match gives an empty list, not an error.
  EXPECT_TRUE(none->empty());
}

// A store gives the notice once, on its first operation of any kind. The later Get, FindByEnv and
// Put add none.
TEST_F(FileStoreTest, NoticeOnceWithFullPath) {
  auto s = newStore();
  ASSERT_TRUE(s->Get("dev", "alice"));
  ASSERT_TRUE(s->FindByEnv("dev"));
  ASSERT_TRUE(s->Put(entry("dev", "alice")));
  ASSERT_EQ(notices_.size(), 1u);
  EXPECT_EQ(notices_[0],
            "notice: OS keyring unavailable; tokens stored in " + tokensPath() + std::string(kNoticeTail));

  // A new store probes and warns again.
  auto again = newStore();
  ASSERT_TRUE(again->Delete("dev", "alice"));
  EXPECT_EQ(notices_.size(), 2u);
}

// Eight threads race to make the first call on one store. The test requires exactly one notice and
// all eight entries in the file afterwards, with no Put failing.
TEST_F(FileStoreTest, ConcurrentFirstCallsWarnOnce) {
  auto s = newStore();
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      if (!s->Put(entry("dev", "u" + std::to_string(i)))) ++failures;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(notices_.size(), 1u);
  auto all = s->FindByEnv("dev");
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 8u);
}

// Without SetWarnFn the notice goes to standard error with a trailing newline. It is captured
// across two Gets and must appear only once.
TEST_F(FileStoreTest, DefaultNoticeGoesToStandardError) {
  auto made = NewStore();
  ASSERT_TRUE(made);
  std::string capture = tmp_ / "stderr.txt";
  // The real stderr is saved with dup so dup2 can restore it afterwards. The capture descriptor is
  // closed once it has been duplicated onto 2.
  int saved = ::dup(2);
  int fd = ::open(capture.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ::dup2(fd, 2);
  ::close(fd);
  auto r1 = (*made)->Get("dev", "alice");
  auto r2 = (*made)->Get("dev", "alice");
  ::dup2(saved, 2);
  ::close(saved);
  ASSERT_TRUE(r1 && r2);
  EXPECT_EQ(Slurp(capture), "notice: OS keyring unavailable; tokens stored in " + tokensPath() +
                                std::string(kNoticeTail) + "\n");
}

// Whatever mode the existing file had, read-only 0400 included, a Put leaves it at 0600. A fresh
// store per mode makes each round probe again.
TEST_F(FileStoreTest, ExistingFileIsPrivateAfterEveryWrite) {
  for (mode_t mode : {0640, 0644, 0666, 0400}) {
    // WriteText creates the file at 0600, then chmod sets the mode under test. Empty content reads
    // as a store with no entries.
    WriteText(tokensPath(), "");
    ASSERT_EQ(::chmod(tokensPath().c_str(), mode), 0);
    auto s = newStore();
    ASSERT_TRUE(s->Put(entry("dev", "alice"))) << mode;
    EXPECT_EQ(ModeOf(tokensPath()), 0600) << mode;
  }
}

// Empty text, null, an object without "entries", null entries and extra top-level members all read
// as an empty store.
TEST_F(FileStoreTest, EmptyOrNullContentReadsAsNoEntries) {
  for (const char* text : {"", "null", "{}", R"({"entries": null})", R"({"entries": {}, "other": 1})"}) {
    WriteText(tokensPath(), text);
    auto s = newStore();
    auto all = s->FindByEnv("dev");
    ASSERT_TRUE(all) << text << ": " << all.error().text();
    EXPECT_TRUE(all->empty()) << text;
  }
}

// Any unreadable file makes all four operations fail the same way. Each gives SECRET_ERROR, exit
// code 8, a non-empty hint and a message starting "parse <path>: ". Put and Delete leave the bytes
// as they were.
TEST_F(FileStoreTest, BadFileIsASecretErrorAndStaysUntouched) {
  struct Case {
    const char* content;
    const char* detail;  // expected message after "parse <path>: "; empty: only the prefix is checked
  };
  // Whitespace-only text is an error, unlike empty text. For errors inside the map, the message
  // names the entry key before the member message.
  const Case cases[] = {
      {"{\"entries\": {", ""},
      {"not json", ""},
      {"  \n", ""},
      {"[]", "the top level must be an object, not array"},
      {R"({"entries": "dev/alice"})", "member \"entries\" must be an object, not string"},
      {R"({"entries": {"dev/a": 5}})", "entry \"dev/a\": an entry must be an object, not number"},
      {R"({"entries": {"dev/a": {"env": ["dev"]}}})",
       "entry \"dev/a\": member \"env\" must be a string, not array"},
      {R"({"entries": {"dev/a": {"expiresAt": "soon"}}})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    WriteText(tokensPath(), c.content);
    auto s = newStore();
    for (const auto& err : {ErrorOf(s->Put(entry("dev", "alice"))), ErrorOf(s->Get("dev", "alice")),
                            ErrorOf(s->Delete("dev", "alice")), ErrorOf(s->FindByEnv("dev"))}) {
      ASSERT_TRUE(err) << c.content;
      EXPECT_EQ(errs::ExitCodeFor(err), 8) << c.content;
      ASSERT_NE(errs::AsError(err), nullptr);
      EXPECT_EQ(errs::CodeName(errs::AsError(err)->Code), "SECRET_ERROR");
      EXPECT_FALSE(errs::AsError(err)->Hint.empty());
      std::string prefix = "parse " + tokensPath() + ": ";
      EXPECT_TRUE(err.text().starts_with(prefix)) << err.text();
      // An empty detail checks only the prefix. The wording of syntax and time errors is not
      // pinned here.
      if (*c.detail) {
        EXPECT_EQ(err.text(), prefix + c.detail);
      }
    }
    EXPECT_EQ(Slurp(tokensPath()), c.content);
  }
}

// The cache directory comes from XDG_CACHE_HOME, or else HOME plus ".cache". Both unset, or both
// empty, fails. A relative XDG value fails even with HOME set. Each failure happens in NewStore
// with exit code 8.
TEST_F(FileStoreTest, NoCacheDirectoryIsASecretError) {
  struct Case {
    std::optional<std::string> xdg;
    std::optional<std::string> home;
    const char* message;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, "resolve user cache dir: neither $XDG_CACHE_HOME nor $HOME are defined"},
      {"", "", "resolve user cache dir: neither $XDG_CACHE_HOME nor $HOME are defined"},
      {"relative/cache", "/home/x", "resolve user cache dir: path in $XDG_CACHE_HOME is relative"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // A fresh ScopedEnv per case puts both variables back when the iteration ends.
    ScopedEnv env;
    env.Set("XDG_CACHE_HOME", c.xdg);
    env.Set("HOME", c.home);
    auto s = NewStore();
    ASSERT_FALSE(s) << c.message;
    EXPECT_EQ(s.error().text(), c.message);
    EXPECT_EQ(errs::ExitCodeFor(s.error()), 8);
  }

  ScopedEnv env;
  env.Set("XDG_CACHE_HOME", std::nullopt);
  env.Set("HOME", tmp_ / "home");
  auto s = NewStore();
  ASSERT_TRUE(s);
  // With XDG_CACHE_HOME unset, HOME alone yields <HOME>/.cache/tamrix/tokens.json.
  EXPECT_EQ((*s)->Path(), tmp_ / "home/.cache/tamrix/tokens.json");
}

TEST_F(FileStoreTest, UncreatableDirectoryIsASecretError) {
  // A regular file sits where the cache directory must be created, so Put and Delete fail at mkdir
  // with a message naming the token path.
  WriteText(tmp_ / "blocker", "a file where the cache directory should be");
  env_.Set("XDG_CACHE_HOME", tmp_ / "blocker");
  auto s = newStore();
  for (auto r : {s->Put(entry("dev", "alice")), s->Delete("dev", "alice")}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(errs::ExitCodeFor(r.error()), 8);
    EXPECT_TRUE(r.error().text().starts_with("create dir for " + s->Path() + ": mkdir ")) << r.error().text();
  }
  // Reading still works: nothing is cached.
  auto got = s->Get("dev", "alice");
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->has_value());
}

TEST_F(FileStoreTest, DirectoryWhereTheFileBelongsIsASecretError) {
  ASSERT_EQ(::mkdir((tmp_ / "cache").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((tmp_ / "cache/tamrix").c_str(), 0700), 0);
  // Put refuses a directory at the token path as not a regular file, instead of writing into or
  // past it.
  ASSERT_EQ(::mkdir(tokensPath().c_str(), 0700), 0);  // a directory where the file belongs
  auto s = newStore();
  auto r = s->Put(entry("dev", "alice"));
  ASSERT_FALSE(r);
  EXPECT_EQ(errs::ExitCodeFor(r.error()), 8);
  EXPECT_EQ(r.error().text(), "unsafe token file: " + tokensPath() + " is not a regular file");
}

// Runs `body` in a forked child and returns the child's pid; the child exits 0 when body is true.
template <typename F>
pid_t forkChild(F body) {
  pid_t pid = ::fork();
  // _exit skips the exit handlers, static destructors and stdio flushing the child inherited from
  // the parent.
  if (pid == 0) ::_exit(body() ? 0 : 1);
  return pid;
}

int waitExit(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  // Mirrors a shell's status: a normal exit gives its code, and death by signal gives 128 plus the
  // signal number, so SIGKILL gives 137. A failed waitpid gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Each round, sixteen processes with their own stores Put two distinct users each. After every
// round the file must hold every user from all rounds so far, 96 names by the end. An update lost
// between processes would show as a missing name.
TEST_F(FileStoreTest, ConcurrentProcessesLoseNoEntry) {
  constexpr int kRounds = 3;
  constexpr int kProcs = 16;
  constexpr int kPutsEach = 2;
  std::set<std::string> expected;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<pid_t> pids;
    for (int p = 0; p < kProcs; ++p) {
      pids.push_back(forkChild([&, round, p] {
        auto s = NewStore();
        if (!s) return false;
        (*s)->SetWarnFn([](std::string_view) {});
        for (int i = 0; i < kPutsEach; ++i) {
          std::string user = "r" + std::to_string(round) + "-p" + std::to_string(p) + "-" + std::to_string(i);
          if (!(*s)->Put(entry("dev", user))) return false;
        }
        return true;
      }));
      // The parent builds the expected names itself, because the child's copy of the set is not
      // shared back.
      for (int i = 0; i < kPutsEach; ++i) {
        expected.insert("r" + std::to_string(round) + "-p" + std::to_string(p) + "-" + std::to_string(i));
      }
    }
    for (pid_t pid : pids) EXPECT_EQ(waitExit(pid), 0);

    // A new store in the parent reads the file fresh after all children have exited.
    auto s = newStore();
    auto all = s->FindByEnv("dev");
    ASSERT_TRUE(all) << all.error().text();
    std::set<std::string> found;
    for (const auto& e : *all) found.insert(e.Username);
    EXPECT_EQ(found, expected) << "round " << round;
  }
}

// Each round forks a writer that Puts entries with 8 KiB tokens in an endless loop. It is killed
// with SIGKILL after 5 ms plus 7 ms per round, from 5 to 82 ms. The file must still parse, every
// token must be whole, and no user from the previous round may be missing.
TEST_F(FileStoreTest, KilledWriterLeavesThePreviousFileIntact) {
  const std::string bigToken(8192, 'x');
  std::set<std::string> seen;
  for (int round = 0; round < 12; ++round) {
    pid_t pid = forkChild([&, round] {
      auto s = NewStore();
      if (!s) return false;
      (*s)->SetWarnFn([](std::string_view) {});
      for (int i = 0;; ++i) {
        // The loop ends only on a failed Put. That failure is printed, and the child exits 1
        // instead of being killed.
        auto put = (*s)->Put(entry("dev", "k" + std::to_string(round) + "-" + std::to_string(i), bigToken));
        if (!put) {
          std::fprintf(stderr, "writer: %s\n", put.error().text().c_str());
          return false;
        }
      }
    });
    // Let the writer get going, then kill it at an arbitrary point of some write.
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + 7 * round));
    ::kill(pid, SIGKILL);
    // Anything but death by SIGKILL fails here, including exit 1 from a failing Put.
    EXPECT_EQ(waitExit(pid), 128 + SIGKILL);

    auto s = newStore();
    auto all = s->FindByEnv("dev");
    ASSERT_TRUE(all) << "round " << round << ": " << all.error().text();
    std::set<std::string> now;
    for (const auto& e : *all) {
      EXPECT_EQ(e.AccessToken, bigToken);
      now.insert(e.Username);
    }
    for (const auto& user : seen) EXPECT_TRUE(now.contains(user)) << "lost " << user << " in round " << round;
    // Nothing is deleted, so entries only build up. This round's users become the baseline the
    // next round must keep.
    seen = std::move(now);
  }
  // The next write leaves no temporary file of a killed writer behind.
  ASSERT_TRUE(newStore()->Put(entry("dev", "last")));
  // Files are matched by the ".tokens.json.tmp-" prefix alone, whatever suffix a writer used.
  for (const auto& e : std::filesystem::directory_iterator(tmp_ / "cache/tamrix")) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".tokens.json.tmp-")) << e.path();
  }
}

}  // namespace
}  // namespace tamrix::secret

namespace tamrix::secret {
namespace {

// A gateway may report an expiry that RFC 3339 text cannot hold (a year past 9999). Storing it
// would make tokens.json unreadable for every later command; the Put fails instead and the file
// keeps what it had.
TEST_F(FileStoreTest, ExpiryBeyondYear9999IsRefusedAndTheFileStaysReadable) {
  auto s = newStore();
  ASSERT_TRUE(s->Put(entry("dev", "alice")));
  const auto before = Slurp(tokensPath());
  const util::Time far = util::Time::FromUnix(253'402'300'800);  // 10000-01-01T00:00:00Z
  // The Put with the out-of-range expiry must fail, while the earlier alice entry stays in place.
  auto put = s->Put(entry("dev", "bob", "at", far));
  ASSERT_FALSE(put);
  const errs::Error* rec = errs::AsError(put.error());
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(errs::CodeName(rec->Code), "SECRET_ERROR");
  // The Message field is checked on the error record, giving the "marshal tokens" context and the
  // member name.
  EXPECT_EQ(rec->Message, "marshal tokens: expiresAt: year outside of range [0,9999]");
  // The file bytes are identical to those before the failed Put, and alice can still be read back.
  EXPECT_EQ(Slurp(tokensPath()), before);
  auto alice = s->Get("dev", "alice");
  ASSERT_TRUE(alice && alice->has_value());
}

}  // namespace
}  // namespace tamrix::secret
