// The files tamrix leaves behind, through the real binary: their modes whatever the umask, and
// what a full disk does to them (a small tmpfs mounted over the directory; needs the right to
// mount, else those cases are skipped with the reason).
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>

#include "e2e/e2e_util.hpp"

namespace tamrix::e2e {
namespace {

// Sets the umask of this process (and so of every child started meanwhile); restores it when
// destroyed.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : saved_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(saved_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t saved_;
};

class FileModes : public SimCase {};

TEST_F(FileModes, PrivateWhateverTheUmask) {
  for (mode_t mask : {0000, 0022, 0077}) {
    SCOPED_TRACE("umask " + std::to_string(mask));
    TempHome fresh;
    EnvOverrides env = fresh.Env();
    env["TAMRIX_BASE_URL"] = sim().BaseURL();
    env["SSL_CERT_FILE"] = sim().CAFile();
    {
      ScopedUmask umask(mask);
      auto set = testsupport::RunTamrix({"config", "set", "audit.enabled", "true"}, {.env = env});
      ASSERT_EQ(set.exitCode, 0) << Show(set);
      env["TAMRIX_PASSWORD"] = kSimAdminPassword;
      auto login = testsupport::RunTamrix({"--no-prompt", "admin", "auth", "login", "--username", kSimAdmin},
                                          {.env = env});
      ASSERT_EQ(login.exitCode, 0) << Show(login);
    }
    for (const std::string& dir : {fresh.ConfigDir(), fresh.CacheDir(), fresh.StateDir()}) {
      EXPECT_EQ(ModeOf(dir + "/tamrix"), 0700) << dir;
    }
    for (const std::string& file :
         {fresh.ConfigDir() + "/tamrix/config.yaml", fresh.ConfigDir() + "/tamrix/config.yaml.lock",
          fresh.CacheDir() + "/tamrix/tokens.json", fresh.CacheDir() + "/tamrix/tokens.json.lock",
          fresh.StateDir() + "/tamrix/audit.log"}) {
      EXPECT_EQ(ModeOf(file), 0600) << file;
    }
  }
}

// The names in a directory.
std::set<std::string> Names(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

class FullDisk : public SimCase {
 protected:
  void TearDown() override {
    for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
  }

  // Mounts a 64 KiB tmpfs over `dir` (created first); skips the test when mounting is not allowed.
  void MountSmall(const std::string& dir) {
    ASSERT_TRUE(util::MkdirAll(dir, 0700));
    if (::mount("tamrix-full", dir.c_str(), "tmpfs", 0, "size=64k,mode=0700") != 0) {
      GTEST_SKIP() << "cannot mount a tmpfs here (" << std::strerror(errno)
                   << "); run as root for the full-disk cases";
    }
    mounts_.push_back(dir);
  }

  // Fills the file system that holds `dir` until nothing more fits.
  static void Fill(const std::string& dir) {
    const int fd = ::open((dir + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    const std::string chunk(4096, 'x');
    while (::write(fd, chunk.data(), chunk.size()) > 0) {
    }
    EXPECT_EQ(errno, ENOSPC);
    ::close(fd);
  }

  std::vector<std::string> mounts_;
};

TEST_F(FullDisk, ConfigSetKeepsThePreviousFile) {
  MountSmall(home.ConfigDir());
  if (IsSkipped()) return;
  auto first = Run({"config", "set", "environments.dev.auth.username", "alice"});
  ASSERT_EQ(first.exitCode, 0) << Show(first);
  const auto before = ReadOr(ConfigPath());
  ASSERT_TRUE(before.has_value());
  const auto namesBefore = Names(home.ConfigDir() + "/tamrix");

  Fill(home.ConfigDir());
  auto full = Run({"config", "set", "environments.dev.auth.username", std::string(200, 'b')});
  EXPECT_NE(full.exitCode, 0) << Show(full);
  EXPECT_TRUE(Has(full.err, "no space left on device")) << full.err;
  EXPECT_EQ(ReadOr(ConfigPath()), before);
  EXPECT_EQ(Names(home.ConfigDir() + "/tamrix"), namesBefore) << "a temporary file was left behind";

  auto view = Run({"config", "get", "environments.dev.auth.username"});
  EXPECT_EQ(view.exitCode, 0) << Show(view);
  EXPECT_EQ(view.out, "alice\n");
}

TEST_F(FullDisk, TokenWriteKeepsThePreviousFile) {
  MountSmall(home.CacheDir());
  if (IsSkipped()) return;
  LoginAdmin();
  const auto before = ReadOr(TokensPath());
  ASSERT_TRUE(before.has_value());
  const auto namesBefore = Names(home.CacheDir() + "/tamrix");

  Fill(home.CacheDir());
  auto full = Run({"--no-prompt", "admin", "auth", "login", "--username", kSimAdmin},
                  {{"TAMRIX_PASSWORD", kSimAdminPassword}});
  EXPECT_EQ(full.exitCode, 8) << Show(full);
  EXPECT_TRUE(Has(full.err, "error: write token cache: ")) << full.err;
  EXPECT_TRUE(Has(full.err, "no space left on device")) << full.err;
  EXPECT_TRUE(Has(full.err, "hint:  the previous file is left as it was")) << full.err;
  EXPECT_EQ(ReadOr(TokensPath()), before);
  EXPECT_EQ(Names(home.CacheDir() + "/tamrix"), namesBefore) << "a temporary file was left behind";

  // The earlier sign-in still serves.
  auto whoami = Run({"--output", "plain", "admin", "auth", "whoami"});
  EXPECT_EQ(whoami.exitCode, 0) << Show(whoami);
  EXPECT_TRUE(Has(whoami.out, kSimAdmin)) << whoami.out;
}

// A line cut short by a full disk is taken off again, so the next line starts a line of its own
// and every line of the log stays a JSON object.
TEST_F(FullDisk, AuditLineCutShortIsTakenBack) {
  MountSmall(home.StateDir());
  if (IsSkipped()) return;
  EnableAudit();
  ASSERT_TRUE(util::MkdirAll(home.StateDir() + "/tamrix", 0700));
  // One earlier line, padded so that the file ends 20 bytes before a page boundary: the next
  // line can only be written in part once the disk is full.
  const std::string first =
      R"({"time":"2026-01-01T00:00:00Z","command":"earlier","env":"dev","outcome":"ok"})";
  const std::string earlier = first + std::string(4096 - 20 - first.size() - 1, ' ') + "\n";
  ASSERT_TRUE(util::WriteFileAtomic(AuditPath(), earlier, 0600));
  Fill(home.StateDir());

  auto cut = Run({"partner", "verify-email", "--token-stdin"}, {}, "tok-one\n");
  EXPECT_TRUE(Has(cut.err, "WARNING: audit log write failed")) << cut.err;
  EXPECT_TRUE(Has(cut.err, "the partial line was removed")) << cut.err;
  EXPECT_EQ(ReadOr(AuditPath()), earlier) << "a partial line stayed in the log";

  ASSERT_EQ(::unlink((home.StateDir() + "/filler").c_str()), 0);
  auto next = Run({"partner", "verify-email", "--token-stdin"}, {}, "tok-two\n");
  EXPECT_FALSE(Has(next.err, "audit")) << next.err;
  const auto lines = AuditLines();  // fails the test on a line that is not JSON
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1]["command"], "partner verify-email");
}

class AuditLog : public SimCase {};

// A line an earlier writer left unfinished (a crash, an older version) is ended first: the new
// line is a JSON object of its own.
TEST_F(AuditLog, NewLineNeverGluesOntoAnUnfinishedOne) {
  EnableAudit();
  ASSERT_TRUE(util::MkdirAll(home.StateDir() + "/tamrix", 0700));
  const std::string unfinished = R"({"time":"2026-01-01T00:00:00Z","command":"earl)";
  ASSERT_TRUE(util::WriteFileAtomic(AuditPath(), unfinished, 0600));
  auto r = Run({"partner", "verify-email", "--token-stdin"}, {}, "tok\n");
  EXPECT_FALSE(Has(r.err, "audit")) << r.err;
  const std::string log = ReadOr(AuditPath()).value_or("");
  ASSERT_TRUE(log.starts_with(unfinished + "\n")) << log;
  EXPECT_EQ(JSONLines(log.substr(unfinished.size() + 1)).size(), 1u) << log;
}

// A sign-in whose token could not be stored is refused before the password is sent: the cache
// directory is checked first, so the gateway sees nothing and the log records no call.
TEST_F(AuditLog, LoginWhoseTokenCannotBeStoredSendsNothing) {
  EnableAudit();
  ASSERT_TRUE(util::MkdirAll(home.CacheDir() + "/tamrix", 0700));
  ASSERT_EQ(::chmod((home.CacheDir() + "/tamrix").c_str(), 0777), 0);
  auto r = Run({"--no-prompt", "admin", "auth", "login", "--username", kSimAdmin},
               {{"TAMRIX_PASSWORD", kSimAdminPassword}});
  EXPECT_EQ(r.exitCode, 8) << Show(r);
  EXPECT_TRUE(sim().Requests().empty());
  EXPECT_TRUE(AuditLines().empty());
}

}  // namespace
}  // namespace tamrix::e2e
