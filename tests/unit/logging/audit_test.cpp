/*
 * Exercises the audit logger end to end. EncodeAuditLine is checked against exact JSON text. The
 * logger made by NewAuditLogger is checked for where it puts its file, the modes it gives the
 * directory and the file, what it refuses, and how Append behaves under a stop request and under
 * concurrent threads and processes. The AuditTest fixture gives each test a fresh temporary
 * directory, which TearDown removes; its helpers build paths inside it, read a file back as lines
 * and report permission bits. The free functions Enabled, Path and Append are used on a shared
 * pointer, including an empty one, alongside the member calls.
 */
#include "logging/audit.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/scoped_env.hpp"
#include "util/fs.hpp"

namespace tamrix::logging {
namespace {

namespace fs = std::filesystem;

using testsupport::ScopedEnv;

class AuditTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the six X characters in place, so tmpl.data() must point at writable
    // storage; the rewritten string then becomes dir_.
    std::string tmpl = (fs::temp_directory_path() / "tamrix-audit-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Logger paths are compared against this string as text, so the join here and the logger's own
  // join must give the same spelling.
  std::string path(const std::string& rel) const { return (dir_ / rel).string(); }

  // Newlines are stripped; a missing file yields an empty vector, because the stream fails on open
  // and getline never succeeds.
  static std::vector<std::string> lines(const std::string& file) {
    std::ifstream in(file);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }

  // Keeps the permission, setuid, setgid and sticky bits (07777) and drops the file-type bits, so
  // the result compares with 0700 or 0600 directly; a failed stat is reported with its path and
  // leaves the zeroed mode, giving 0.
  static mode_t modeOf(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }

  fs::path dir_;
};

// The offset is in seconds, as the zone case passes 2 * 3600; the defaults give a whole second
// with no offset.
util::Time at(int64_t sec, int32_t nsec = 0, int32_t offset = 0) {
  return util::Time{sec, nsec, offset};
}

TEST(AuditLineTest, Format) {
  constexpr int64_t t0 = 1779711982;  // 2026-05-25T12:26:22Z
  struct Case {
    const char* name;
    AuditEvent ev;
    std::string want;
  };
  // time, command, env and outcome appear even when empty, and the other members only when set; a
  // status of zero is left out but -1 is written. The fraction loses trailing zeros, so
  // 500'000'000 ns prints as .5 and 120'000 ns as .00012. An offset of 2 * 3600 prints the same Z
  // time, so the offset does not shift the instant written. Invalid UTF-8 becomes the replacement
  // character.
  const Case cases[] = {
      {"only the members written always",
       {.Time = at(t0)},
       R"({"time":"2026-05-25T12:26:22Z","command":"","env":"","outcome":""})"},
      {"every member, in order",
       {.Time = at(t0, 500'000'000),
        .Command = "admin auth login",
        .Env = "dev",
        .Username = "alice",
        .Method = "POST",
        .URL = "/api/v1/identity/open/auth/token/login",
        .HTTPStatus = 401,
        .RequestID = "r-1",
        .Outcome = "error",
        .ErrorCode = "AUTH_ERROR"},
       R"({"time":"2026-05-25T12:26:22.5Z","command":"admin auth login","env":"dev","username":"alice",)"
       R"("method":"POST","url":"/api/v1/identity/open/auth/token/login","httpStatus":401,)"
       R"("requestId":"r-1","outcome":"error","errorCode":"AUTH_ERROR"})"},
      {"a batch step names its partner and document after the outcome",
       {.Time = at(t0),
        .Command = "admin onboard",
        .Env = "test",
        .Method = "POST",
        .URL = "/api/v1/identity/open/auth/signup/partner",
        .HTTPStatus = 201,
        .RequestID = "r-2",
        .Outcome = "ok",
        .TaxID = "4400000000001",
        .DocumentNumber = "BR-2026-001"},
       R"({"time":"2026-05-25T12:26:22Z","command":"admin onboard","env":"test",)"
       R"("method":"POST","url":"/api/v1/identity/open/auth/signup/partner","httpStatus":201,)"
       R"("requestId":"r-2","outcome":"ok","taxId":"4400000000001","documentNumber":"BR-2026-001"})"},
      {"all nine fraction digits",
       {.Time = at(t0, 123'456'789), .Outcome = "ok"},
       R"({"time":"2026-05-25T12:26:22.123456789Z","command":"","env":"","outcome":"ok"})"},
      {"trailing fraction zeros trimmed",
       {.Time = at(t0, 120'000), .Outcome = "ok"},
       R"({"time":"2026-05-25T12:26:22.00012Z","command":"","env":"","outcome":"ok"})"},
      {"zone offset converted to UTC",
       {.Time = at(t0, 0, 2 * 3600), .Outcome = "ok"},
       R"({"time":"2026-05-25T12:26:22Z","command":"","env":"","outcome":"ok"})"},
      {"markup characters unescaped",
       {.Time = at(t0), .Username = "a&b<c>"},
       R"({"time":"2026-05-25T12:26:22Z","command":"","env":"","username":"a&b<c>","outcome":""})"},
      {"quote, backslash and controls escaped",
       {.Time = at(t0), .Username = "a\"b\\c\nd\x01"},
       R"({"time":"2026-05-25T12:26:22Z","command":"","env":"","username":"a\"b\\c\nd\u0001","outcome":""})"},
      {"invalid UTF-8 replaced",
       {.Time = at(t0), .Username = "a\xff"},
       "{\"time\":\"2026-05-25T12:26:22Z\",\"command\":\"\",\"env\":\"\",\"username\":\"a\xef\xbf\xbd\","
       "\"outcome\":\"\"}"},
      {"non-ASCII kept",
       {.Time = at(t0), .Username = "Đorđe"},
       R"({"time":"2026-05-25T12:26:22Z","command":"","env":"","username":"Đorđe","outcome":""})"},
      {"negative status is still written",
       {.Time = at(t0), .HTTPStatus = -1},
       R"({"time":"2026-05-25T12:26:22Z","command":"","env":"","httpStatus":-1,"outcome":""})"},
  };
  // Every encoded event ends in exactly one newline, which is appended here to the expected text.
  for (const auto& c : cases) EXPECT_EQ(EncodeAuditLine(c.ev), c.want + "\n") << c.name;
}

TEST_F(AuditTest, AppendCreatesPrivateFileAndAppendsLines) {
  // "logs" does not exist yet; making the logger creates it with mode 0700 but leaves the file to
  // the first Append.
  auto logger = NewAuditLogger(true, path("logs/audit.log"));
  ASSERT_TRUE(logger.has_value()) << logger.error().text();
  EXPECT_TRUE(Enabled(*logger));
  EXPECT_EQ(Path(*logger), path("logs/audit.log"));
  EXPECT_EQ(modeOf(path("logs")), 0700u);
  EXPECT_FALSE(fs::exists(path("logs/audit.log"))) << "file must not exist before the first event";

  // before and after bracket the first Append, whose event has no Time, so the stamped time must
  // fall between them.
  util::Time before = util::Time::Now();
  ASSERT_TRUE(Append(*logger, {.Command = "partner register", .Env = "test", .Outcome = "ok"}));
  util::Time after = util::Time::Now();
  ASSERT_TRUE(Append(
      *logger, {.Time = at(1779711982), .Command = "x", .Outcome = "error", .ErrorCode = "UNCLASSIFIED"}));
  // The file is created at the first write with mode 0600.
  EXPECT_EQ(modeOf(path("logs/audit.log")), 0600u);

  auto got = lines(path("logs/audit.log"));
  ASSERT_EQ(got.size(), 2u);
  auto first = nlohmann::json::parse(got[0]);
  auto stamped = util::ParseRFC3339(first["time"].get<std::string>());
  ASSERT_TRUE(stamped.has_value());
  // Written as two negations because only operator< is used on util::Time; together they say
  // before <= stamped <= after.
  EXPECT_FALSE(*stamped < before) << "a zero time is filled with the current time";
  EXPECT_FALSE(after < *stamped);
  EXPECT_TRUE(first["time"].get<std::string>().ends_with("Z"));
  // The second event carried its own time, which is written unchanged.
  EXPECT_EQ(
      got[1],
      R"({"time":"2026-05-25T12:26:22Z","command":"x","env":"","outcome":"error","errorCode":"UNCLASSIFIED"})");
}

TEST_F(AuditTest, ExistingFileKeepsModeAndContent) {
  const std::string file = path("audit.log");
  { std::ofstream(file) << "earlier line\n"; }
  // 0640 differs from the 0600 given to new files, so the check below can see that an existing
  // file's mode is kept.
  ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
  auto logger = NewAuditLogger(true, file);
  ASSERT_TRUE(logger.has_value());
  // Append is called as a member here, where the previous test used the free function.
  ASSERT_TRUE((*logger)->Append({.Time = at(0), .Outcome = "ok"}));
  EXPECT_EQ(modeOf(file), 0640u);
  // The earlier line stays first, so the file is opened for appending and not truncated.
  EXPECT_EQ(lines(file),
            (std::vector<std::string>{
                "earlier line", R"({"time":"1970-01-01T00:00:00Z","command":"","env":"","outcome":"ok"})"}));
}

TEST_F(AuditTest, DisabledOrAbsentLoggerTouchesNothing) {
  // A disabled logger is still returned as a value: its Path is empty and Append succeeds without
  // writing.
  auto logger = NewAuditLogger(false, path("never/audit.log"));
  ASSERT_TRUE(logger.has_value());
  EXPECT_FALSE(Enabled(*logger));
  EXPECT_EQ(Path(*logger), "");
  EXPECT_TRUE(Append(*logger, {.Command = "x"}));

  {
    // Disabled wins even when no default location could be found.
    ScopedEnv env(
        {{"XDG_STATE_HOME", std::nullopt}, {"HOME", std::nullopt}, {"XDG_CACHE_HOME", std::nullopt}});
    EXPECT_TRUE(NewAuditLogger(false, "").has_value());
  }
  // Neither the disabled logger nor the empty path created anything under "never".
  EXPECT_FALSE(fs::exists(path("never")));

  // The free functions treat an empty shared pointer like a disabled logger, so callers need no
  // null check before logging.
  std::shared_ptr<AuditLogger> absent;
  EXPECT_FALSE(Enabled(absent));
  EXPECT_EQ(Path(absent), "");
  EXPECT_TRUE(Append(absent, {.Command = "x"}));
}

TEST_F(AuditTest, DefaultLocation) {
  using V = std::optional<std::string>;
  const std::string d = dir_.string();
  struct Case {
    const char* name;
    V state, home, cache;
    std::string want;  // relative to the temporary directory; empty when creation fails
  };
  // Lookup order: XDG_STATE_HOME plus tamrix/audit.log, then HOME plus
  // .local/state/tamrix/audit.log, then XDG_CACHE_HOME plus tamrix/audit.log. The second and third
  // cases show that an empty value is passed over like an unset one. A relative XDG_CACHE_HOME is
  // rejected, which ends in the error.
  const Case cases[] = {
      {"XDG_STATE_HOME first", d + "/state", d + "/home", d + "/cache", "state/tamrix/audit.log"},
      {"then the home directory", "", d + "/home", d + "/cache", "home/.local/state/tamrix/audit.log"},
      {"then the cache directory", std::nullopt, "", d + "/cache", "cache/tamrix/audit.log"},
      {"a relative cache directory does not count", std::nullopt, std::nullopt, "cache", ""},
      {"nothing known", std::nullopt, std::nullopt, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env({{"XDG_STATE_HOME", c.state}, {"HOME", c.home}, {"XDG_CACHE_HOME", c.cache}});
    auto logger = NewAuditLogger(true, "");
    // An empty want marks a case where no usable directory was found; the logger is refused with a
    // fixed message.
    if (c.want.empty()) {
      ASSERT_FALSE(logger.has_value()) << c.name;
      EXPECT_EQ(logger.error().text(), "cannot resolve user state directory") << c.name;
      continue;
    }
    ASSERT_TRUE(logger.has_value()) << c.name << ": " << logger.error().text();
    EXPECT_EQ((*logger)->Path(), path(c.want)) << c.name;
    // Only the directory is made at this point, with 0700 as for an explicit path; the file waits
    // for the first event.
    const std::string logDir = util::Dirname(path(c.want));
    EXPECT_EQ(modeOf(logDir), 0700u) << c.name;
    EXPECT_FALSE(fs::exists(path(c.want))) << c.name;
  }
}

TEST_F(AuditTest, RelativePathsAreUsedAsGiven) {
  const fs::path cwd = fs::current_path();
  // Moves the process into the temporary directory so relative names resolve there; the old
  // directory is restored before the checks, which use the absolute names from path().
  ASSERT_EQ(::chdir(dir_.c_str()), 0);
  {
    // Unlike XDG_CACHE_HOME, a relative XDG_STATE_HOME is accepted, and Path keeps it relative.
    ScopedEnv env({{"XDG_STATE_HOME", "rel-state"}});
    auto byEnv = NewAuditLogger(true, "");
    auto byPath = NewAuditLogger(true, "audit.log");
    ASSERT_TRUE(byEnv.has_value());
    ASSERT_TRUE(byPath.has_value());
    EXPECT_EQ((*byEnv)->Path(), "rel-state/tamrix/audit.log");
    EXPECT_EQ((*byPath)->Path(), "audit.log");
    EXPECT_TRUE((*byPath)->Append({.Outcome = "ok"}));
  }
  ASSERT_EQ(::chdir(cwd.c_str()), 0);
  // The relative names resolved against the temporary directory, so the directory and the log
  // landed inside dir_.
  EXPECT_TRUE(fs::is_directory(path("rel-state/tamrix")));
  EXPECT_EQ(lines(path("audit.log")).size(), 1u);
}

TEST_F(AuditTest, OperatingSystemErrors) {
  { std::ofstream(path("file")) << "x"; }
  // "file" is a regular file, so file/sub cannot be made; the error names the component that
  // stopped mkdir and gives the errno text.
  auto blocked = NewAuditLogger(true, path("file/sub/audit.log"));
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().text(), "mkdir " + path("file") + ": not a directory");
}

// Something other than a regular file where the log goes: refused when the logger is made, and
// again by an append when it was put there afterwards. A link is never followed (its target,
// existing or not, stays as it was); a FIFO is never waited on.
TEST_F(AuditTest, OnlyARegularFileIsEverWritten) {
  { std::ofstream(path("target")) << "keep\n"; }
  // Each case plants a non-regular entry at the log path and gives the text expected after the
  // path in the error.
  const struct {
    const char* name;
    std::function<void(const std::string&)> plant;
    std::string what;
  } cases[] = {
      {"a directory", [](const std::string& p) { fs::create_directory(p); },
       " is not a regular file but a directory"},
      {"a FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       " is not a regular file but a FIFO"},
      {"a link to a file", [&](const std::string& p) { fs::create_symlink(path("target"), p); },
       " is a symbolic link"},
      {"a dangling link", [&](const std::string& p) { fs::create_symlink(path("created"), p); },
       " is a symbolic link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string log = path("audit.log");
    // First pass: the entry exists before the logger is made, so NewAuditLogger itself refuses.
    c.plant(log);
    auto refused = NewAuditLogger(true, log);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().text(), log + c.what);
    // The refusal is also classified, so callers can tell it from other errors.
    EXPECT_TRUE(util::IsNotRegularError(refused.error()));

    // Second pass: the logger is made on a clear path and the entry is planted afterwards, so
    // Append has to check again.
    fs::remove(log);
    auto logger = NewAuditLogger(true, log);
    ASSERT_TRUE(logger.has_value()) << logger.error().text();
    c.plant(log);
    auto r = (*logger)->Append({.Outcome = "ok"});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), log + c.what);
    fs::remove(log);
  }
  // The link target keeps its one line and the dangling link's target was never created, so
  // neither pass followed a link.
  EXPECT_EQ(lines(path("target")), std::vector<std::string>{"keep"});
  EXPECT_FALSE(fs::exists(path("created")));
}

// Another process holds the log's lock: a stop request ends the wait for it.
TEST_F(AuditTest, StopRequestEndsTheWaitForTheLock) {
  const std::string log = path("audit.log");
  { std::ofstream(log) << ""; }
  // A separate descriptor takes an exclusive flock. flock locks belong to the open file
  // description, so the logger's own open of the same file blocks on it even inside this process.
  util::Fd holder{::open(log.c_str(), O_RDWR | O_CLOEXEC)};
  ASSERT_EQ(::flock(holder.fd, LOCK_EX), 0);
  std::stop_source stop;
  // The stop token is given when the logger is made and is observed while Append waits for the
  // lock.
  auto logger = NewAuditLogger(true, log, stop.get_token());
  ASSERT_TRUE(logger.has_value()) << logger.error().text();
  // The 50 ms delay lets Append start waiting before the stop arrives; a jthread joins on
  // destruction, so the canceler is finished before the test returns.
  std::jthread canceler([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop.request_stop();
  });
  auto r = (*logger)->Append({.Outcome = "ok"});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(errs::IsCanceled(r.error()));
  // The canceled append wrote nothing.
  EXPECT_EQ(lines(log).size(), 0u);
}

// Checks that every line of `file` is a whole event written by `writers` writers with `each` events
// apiece, none lost.
void expectWholeLines(const std::string& file, int writers, int each, std::size_t filler) {
  std::ifstream in(file);
  std::vector<int> counts(static_cast<std::size_t>(writers), 0);
  int total = 0;
  for (std::string l; std::getline(in, l); ++total) {
    // With exceptions off, a parse failure returns a discarded value instead of throwing, so a
    // torn line fails the assertion and shows its first 80 characters.
    auto j = nlohmann::json::parse(l, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << "torn line: " << l.substr(0, 80);
    // A line can parse and still be wrong; the username length catches a line that lost bytes
    // inside the filler.
    ASSERT_EQ(j["username"].get<std::string>().size(), filler);
    // The command carries the writer's index, so lines are tallied per writer; stoi throws on a
    // command that is not a number.
    int w = std::stoi(j["command"].get<std::string>());
    ASSERT_TRUE(w >= 0 && w < writers);
    ++counts[static_cast<std::size_t>(w)];
  }
  // total catches lines lost or duplicated overall, and the per-writer counts catch one writer's
  // lines standing in for another's.
  EXPECT_EQ(total, writers * each);
  for (int c : counts) EXPECT_EQ(c, each);
}

TEST_F(AuditTest, ConcurrentThreadsWriteWholeLines) {
  constexpr int kThreads = 8, kEach = 200;
  const std::string filler(3000, 'u');  // long lines make torn writes likely if they could happen
  auto logger = NewAuditLogger(true, path("audit.log"));
  ASSERT_TRUE(logger.has_value());
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop variable changes; logger and filler are captured by
    // reference and outlive the joins.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // All threads share one logger object.
        EXPECT_TRUE((*logger)->Append({.Command = std::to_string(t), .Username = filler, .Outcome = "ok"}));
      }
    });
  }
  for (auto& th : threads) th.join();
  expectWholeLines(path("audit.log"), kThreads, kEach, filler.size());
}

TEST_F(AuditTest, ConcurrentProcessesWriteWholeLines) {
  constexpr int kProcs = 4, kEach = 200;
  const std::string filler(3000, 'p');
  std::vector<pid_t> pids;
  for (int p = 0; p < kProcs; ++p) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Each child makes its own logger, so the processes share only the file, and whatever keeps
      // lines whole must work between processes, not only inside one.
      auto logger = NewAuditLogger(true, path("audit.log"));
      // A failed logger or any failed Append becomes exit status 1, since a child cannot report
      // through gtest. _exit skips destructors and atexit handlers copied from the parent test
      // process.
      int failures = logger ? 0 : 1;
      for (int i = 0; logger && i < kEach; ++i) {
        if (!(*logger)->Append({.Command = std::to_string(p), .Username = filler, .Outcome = "ok"}))
          ++failures;
      }
      ::_exit(failures == 0 ? 0 : 1);
    }
    pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // Only a normal exit with status 0 counts as success.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  expectWholeLines(path("audit.log"), kProcs, kEach, filler.size());
}

}  // namespace
}  // namespace tamrix::logging
