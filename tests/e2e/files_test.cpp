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
    for (const std::string& file : {fresh.ConfigDir() + "/tamrix/config.yaml", fresh.ConfigDir() + "/tamrix/config.yaml.lock",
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
      GTEST_SKIP() << "cannot mount a tmpfs here (" << std::strerror(errno) << "); run as root for the full-disk cases";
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
  auto first = Run({"config", "set", "defaults.username", "alice"});
  ASSERT_EQ(first.exitCode, 0) << Show(first);
  const auto before = ReadOr(ConfigPath());
  ASSERT_TRUE(before.has_value());
  const auto namesBefore = Names(home.ConfigDir() + "/tamrix");

  Fill(home.ConfigDir());
  auto full = Run({"config", "set", "defaults.username", std::string(200, 'b')});
  EXPECT_NE(full.exitCode, 0) << Show(full);
  EXPECT_TRUE(Has(full.err, "no space left on device")) << full.err;
  EXPECT_EQ(ReadOr(ConfigPath()), before);
  EXPECT_EQ(Names(home.ConfigDir() + "/tamrix"), namesBefore) << "a temporary file was left behind";

  auto view = Run({"config", "get", "defaults.username"});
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
  EXPECT_NE(full.exitCode, 0) << Show(full);
  EXPECT_TRUE(Has(full.err, "no space left on device")) << full.err;
  EXPECT_EQ(ReadOr(TokensPath()), before);
  EXPECT_EQ(Names(home.CacheDir() + "/tamrix"), namesBefore) << "a temporary file was left behind";

  // The earlier sign-in still serves.
  auto whoami = Run({"--output", "plain", "admin", "auth", "whoami"});
  EXPECT_EQ(whoami.exitCode, 0) << Show(whoami);
  EXPECT_TRUE(Has(whoami.out, kSimAdmin)) << whoami.out;
}

}  // namespace
}  // namespace tamrix::e2e
