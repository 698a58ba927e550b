// Opening and replacing files of our own where someone else may have put something in the way: a
// symbolic link, a FIFO, a directory. Nothing is followed, nothing blocks, the message names what
// is there.
#include "util/fs.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <stop_token>
#include <string>
#include <thread>

#include "support/process.hpp"

namespace tamrix::util {
namespace {

using testsupport::TempDir;

// What a test puts at a path before it is opened.
struct Planted {
  const char* name;
  std::function<void(const TempDir& dir, const std::string& path)> make;
  // The message is appended to the path to give the expected error text. Empty means both the open
  // and CheckRegularOrAbsent succeed.
  std::string message;  // after the path; empty: the open succeeds
};

// This builds a fresh list for each flags value. There are seven cases, and only the first two are
// expected to open.
std::vector<Planted> plantedCases() {
  return {
      {"nothing", [](const TempDir&, const std::string&) {}, ""},
      {"a regular file", [](const TempDir& d, const std::string&) { d.WriteFile("f", "old"); }, ""},
      {"a link to a regular file",
       [](const TempDir& d, const std::string& p) {
         // The link points at an existing file "target". It must be refused, not written through.
         ASSERT_EQ(::symlink(d.WriteFile("target", "keep").c_str(), p.c_str()), 0);
       },
       " is a symbolic link"},
      {"a dangling link",
       [](const TempDir& d, const std::string& p) {
         ASSERT_EQ(::symlink((d.Path() + "/created-through-the-link").c_str(), p.c_str()), 0);
       },
       " is a symbolic link"},
      {"a FIFO", [](const TempDir&, const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       " is not a regular file but a FIFO"},
      {"a directory", [](const TempDir&, const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0700), 0); },
       " is not a regular file but a directory"},
      {"a socket",
       [](const TempDir&, const std::string& p) {
         // Binding creates a socket file at the path, and that file stays after the descriptor is
         // closed.
         Fd s{::socket(AF_UNIX, SOCK_STREAM, 0)};
         sockaddr_un addr{};
         addr.sun_family = AF_UNIX;
         // sun_path has a fixed size, and the memcpy copies the path plus its terminating NUL, so
         // the path must be shorter than that size.
         ASSERT_LT(p.size(), sizeof addr.sun_path);
         std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
         ASSERT_EQ(::bind(s.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
       },
       " is not a regular file but a socket"},
  };
}

// The test runs every planted case under both flag sets, each in its own fresh TempDir, so no case
// sees what another left behind.
TEST(OpenRegularNoFollow, AcceptsOnlyARegularFileAndNeverBlocks) {
  // Write-only is the open a FIFO without a reader would block in; read-write the one that
  // would succeed on it.
  for (int flags : {O_WRONLY | O_APPEND | O_CREAT, O_RDWR | O_APPEND | O_CREAT}) {
    for (const auto& c : plantedCases()) {
      SCOPED_TRACE(std::string(c.name) + ", flags " + std::to_string(flags));
      TempDir dir;
      const std::string path = dir.Path() + "/f";
      c.make(dir, path);
      auto opened = OpenRegularNoFollow(path, flags);
      // The check sees the same planted thing as the open and must give the same message.
      auto checked = CheckRegularOrAbsent(path);
      if (c.message.empty()) {
        ASSERT_TRUE(opened) << opened.error().text();
        EXPECT_TRUE(checked) << checked.error().text();
        // A one-byte write proves the descriptor is usable. In the "nothing" case, O_CREAT made
        // the file.
        EXPECT_TRUE(WriteAll(opened->fd, "x"));
        continue;
      }
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error().text(), path + c.message);
      // IsNotRegularError is what tells these refusals apart from system errors, such as the
      // ENOENT case in the next test.
      EXPECT_TRUE(IsNotRegularError(opened.error()));
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().text(), path + c.message);
      EXPECT_TRUE(IsNotRegularError(checked.error()));
      EXPECT_FALSE(ReadFile(dir.Path() + "/created-through-the-link")) << "the link was followed";
    }
  }
}

// The parent directory is missing, so the open fails with the system's error text prefixed by
// "open". It is not a not-regular error, and to CheckRegularOrAbsent an absent file is acceptable.
TEST(OpenRegularNoFollow, FailureToOpenIsTheSystemsError) {
  TempDir dir;
  const std::string path = dir.Path() + "/missing/f";
  auto opened = OpenRegularNoFollow(path, O_RDONLY);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().text(), "open " + path + ": no such file or directory");
  EXPECT_FALSE(IsNotRegularError(opened.error()));
  EXPECT_TRUE(CheckRegularOrAbsent(path)) << "nothing there is fine";
}

// With Follow, the link stays and its target gets the new contents. With Replace, the link itself
// becomes a regular file and the target keeps "keep".
TEST(WriteFileAtomic, ReplacesOrFollowsALinkAsAsked) {
  for (Links links : {Links::Follow, Links::Replace}) {
    SCOPED_TRACE(links == Links::Follow ? "follow" : "replace");
    TempDir dir;
    const std::string target = dir.WriteFile("target", "keep", 0640);
    const std::string path = dir.Path() + "/page.1";
    ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
    ASSERT_TRUE(WriteFileAtomic(path, "new", 0644, links));
    struct stat st {};
    // lstat looks at the link itself, not at what it points to.
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    if (links == Links::Follow) {
      EXPECT_TRUE(S_ISLNK(st.st_mode));
      EXPECT_EQ(ReadFile(target).value_or(""), "new");
    } else {
      EXPECT_TRUE(S_ISREG(st.st_mode)) << "the link itself is replaced";
      EXPECT_EQ(ReadFile(path).value_or(""), "new");
      EXPECT_EQ(ReadFile(target).value_or(""), "keep") << "the link's target was written";
    }
  }
}

TEST(FileLock, ALinkInPlaceOfTheLockFileIsRefused) {
  TempDir dir;
  const std::string path = dir.Path() + "/tokens.json";
  const std::string elsewhere = dir.Path() + "/elsewhere";
  // The lock file's name is the path plus ".lock". A dangling link placed there must be refused
  // without creating its target.
  ASSERT_EQ(::symlink(elsewhere.c_str(), (path + ".lock").c_str()), 0);
  auto lock = FileLock::Acquire(path);
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().text(), path + ".lock is a symbolic link");
  EXPECT_FALSE(ReadFile(elsewhere)) << "the link's target was created";
}

TEST(LockExclusive, AStopRequestEndsTheWait) {
  TempDir dir;
  const std::string path = dir.WriteFile("audit.log", "");
  // holder and waiter open the file separately, so each has its own open file description, and
  // flock on one conflicts with the other.
  Fd holder{::open(path.c_str(), O_RDWR | O_CLOEXEC)};
  ASSERT_EQ(::flock(holder.fd, LOCK_EX), 0);
  Fd waiter{::open(path.c_str(), O_RDWR | O_CLOEXEC)};

  // With no stop token and a 60 ms budget, the wait gives up with EWOULDBLOCK. The message reports
  // the wait as "0s".
  auto busy = LockExclusive(waiter.fd, path, {}, std::chrono::milliseconds(60));
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().sysErrno(), EWOULDBLOCK);
  EXPECT_EQ(busy.error().text(),
            "another tamrix process holds " + path + " (waited 0s); try again when it has finished");

  // The budget is an hour, so only the stop requested after 50 ms can end this wait.
  std::stop_source stop;
  std::jthread canceler([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop.request_stop();
  });
  auto canceled = LockExclusive(waiter.fd, path, stop.get_token(), std::chrono::hours(1));
  ASSERT_FALSE(canceled);
  EXPECT_TRUE(errs::IsCanceled(canceled.error()));

  // Swapping in an empty Fd drops the holder's descriptor, so the final call finds the lock free
  // even though the stop was already requested.
  holder = Fd();
  EXPECT_TRUE(LockExclusive(waiter.fd, path, stop.get_token())) << "a free lock is taken even after a stop";
}

}  // namespace
}  // namespace tamrix::util
