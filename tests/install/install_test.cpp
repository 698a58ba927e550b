// The installed tree: `cmake --install` of this build into a scratch prefix (and once more under
// DESTDIR), the files each of its users looks for, and completion that bash, zsh and fish find on
// their own search paths with nothing sourced by hand:
//  - bash: bash-completion's loader, which looks in $XDG_DATA_DIRS/bash-completion/completions;
//  - fish: `complete -C`, with the prefix's vendor_completions.d on fish_complete_path through
//    XDG_DATA_DIRS;
//  - zsh: an interactive zsh on a pseudo-terminal (zsh/zpty) whose fpath holds the prefix's
//    vendor-completions directory, as Debian's zsh holds /usr/share/zsh/vendor-completions.
// Every shell runs the installed tamrix: the build directory is not on PATH.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "cli/factory.hpp"
#include "cli/man.hpp"
#include "cli/root.hpp"
#include "support/process.hpp"
#include "util/fs.hpp"

namespace tamrix {
namespace {

using ::testing::Eq;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testsupport::RunOptions;
using testsupport::RunResult;
using testsupport::TempDir;
using Words = std::vector<std::string>;

// cmake --install of this build into `prefix`, staged under `destdir` when that is not empty.
RunResult Install(const std::string& prefix, const std::string& destdir = {}) {
  RunOptions opts;
  if (destdir.empty()) {
    opts.env["DESTDIR"] = std::nullopt;
  } else {
    opts.env["DESTDIR"] = destdir;
  }
  opts.timeout = std::chrono::seconds(120);  // hang guard only
  return testsupport::Run({TAMRIX_CMAKE_COMMAND, "--install", TAMRIX_BUILD_DIR, "--prefix", prefix}, opts);
}

std::string Describe(const RunResult& r) {
  return "exit " + std::to_string(r.exitCode) + "\n" + r.startError + r.out + r.err;
}

class InstalledTree : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new TempDir();
    auto r = Install(Prefix());
    installFailure_ = r.exitCode == 0 ? "" : Describe(r);
  }
  static void TearDownTestSuite() {
    delete root_;
    root_ = nullptr;
  }
  void SetUp() override { ASSERT_EQ(installFailure_, "") << "cmake --install failed"; }

  static std::string Prefix() { return root_->Path() + "/prefix"; }
  static std::string Installed(const std::string& rel) { return Prefix() + "/" + rel; }

  // A user's environment in which only the installed tree provides tamrix.
  testsupport::EnvOverrides UserEnv() const {
    auto env = home_.Env();
    env["XDG_DATA_HOME"] = home_.Root() + "/data";
    env["XDG_DATA_DIRS"] = Prefix() + "/share:/usr/share";
    env["PATH"] = Prefix() + "/bin:/usr/bin:/bin";
    env["TERM"] = "dumb";
    env["BASH_COMPLETION_USER_DIR"] = std::nullopt;
    return env;
  }

  static inline TempDir* root_ = nullptr;
  static inline std::string installFailure_;
  testsupport::TempHome home_;
};

TEST_F(InstalledTree, PutsEachFileWhereItsUserLooks) {
  struct Case {
    std::string path;
    mode_t mode;
  };
  const std::vector<Case> cases = {
      {"bin/tamrix", 0755},
      {"bin/tamrix-gateway-sim", 0755},
      {"share/man/man1/tamrix.1.gz", 0644},
      {"share/man/man1/tamrix-admin-auth-login.1.gz", 0644},
      {"share/man/man1/tamrix-gateway-sim.1.gz", 0644},
      {"share/bash-completion/completions/tamrix", 0644},
      {"share/zsh/vendor-completions/_tamrix", 0644},
      {"share/fish/vendor_completions.d/tamrix.fish", 0644},
      {"share/doc/tamrix/copyright", 0644},
      {"share/doc/tamrix/changelog.gz", 0644},
      {"share/doc/tamrix/README.md", 0644},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    struct stat st {};
    ASSERT_EQ(::stat(Installed(c.path).c_str(), &st), 0) << "missing";
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, c.mode);
  }

  auto version = testsupport::Run({Installed("bin/tamrix"), "--version"}, {.env = UserEnv()});
  EXPECT_EQ(version.exitCode, 0) << Describe(version);
  EXPECT_EQ(version.out, std::string("tamrix ") + TAMRIX_VERSION_TEXT + "\n");
}

TEST_F(InstalledTree, CompletionFilesAreWhatTheInstalledBinaryWrites) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"bash", "share/bash-completion/completions/tamrix"},
      {"zsh", "share/zsh/vendor-completions/_tamrix"},
      {"fish", "share/fish/vendor_completions.d/tamrix.fish"},
  };
  for (const auto& [shell, path] : cases) {
    SCOPED_TRACE(shell);
    auto script = testsupport::Run({Installed("bin/tamrix"), "completion", shell}, {.env = UserEnv()});
    ASSERT_EQ(script.exitCode, 0) << Describe(script);
    auto file = util::ReadFile(Installed(path));
    ASSERT_TRUE(file) << file.error().text();
    EXPECT_EQ(*file, script.out);
  }
}

TEST_F(InstalledTree, ManPagesCoverTheCommandTreeAndNothingElse) {
  auto factory = cli::NewFactory(std::stop_token{}, util::IoStreams());
  auto root = cli::NewRoot(*factory, "v0.0.0-test", "test", "2026-01-01T00:00:00Z");
  std::set<std::string> want{"tamrix-gateway-sim.1.gz"};
  for (const auto& page : cli::ManPages(*root)) want.insert(page.name + ".1.gz");
  std::set<std::string> got;
  for (const auto& e : std::filesystem::directory_iterator(Installed("share/man/man1"))) {
    got.insert(e.path().filename().string());
  }
  EXPECT_EQ(got, want);
  EXPECT_TRUE(want.contains("tamrix-admin-documents-create.1.gz"));
  for (const auto& name : got)
    EXPECT_THAT(name, ::testing::Not(HasSubstr("__"))) << "a hidden command's page";
}

TEST_F(InstalledTree, ShellsFindCompletionOnTheirOwnSearchPaths) {
  // Prints COMPREPLY for "tamrix adm<TAB>" after bash-completion's loader looked tamrix up.
  const std::string bashDriver = R"BASH(
source /usr/share/bash-completion/bash_completion || exit 3
_completion_loader tamrix
loaded=$(complete -p tamrix) || { echo "bash-completion found no completion for tamrix" >&2; exit 4; }
fn=${loaded##*-F }; fn=${fn%% *}
COMP_WORDS=(tamrix adm); COMP_CWORD=1; COMP_LINE="tamrix adm"; COMP_POINT=${#COMP_LINE}
"$fn" tamrix adm tamrix
printf '%s\n' "${COMPREPLY[@]}"
)BASH";
  // Types "tamrix adm<TAB>" into an interactive zsh whose fpath holds the installed directory and
  // prints the screen once "admin " appears on it.
  const std::string zshDriver = R"ZSH(
zmodload zsh/zpty || exit 3
zpty z zsh -f -i
zpty -w z "PS1='> '; fpath=(${(q)1}/share/zsh/vendor-completions \$fpath); autoload -Uz compinit; compinit -u -D; print -r -- READ''Y"
zpty -r z out '*READY*'
zpty -n -w z 'tamrix adm'$'\t'
zpty -r z shown '*admin *'
print -r -- "$shown"
zpty -d z
)ZSH";
  struct Case {
    std::string shell;
    Words argv;
    ::testing::Matcher<std::string> out;
  };
  const std::vector<Case> cases = {
      {"bash", {"bash", "--norc", "--noprofile", "-c", bashDriver}, Eq("admin\n")},
      // fish reads its own and the system configuration (--no-config would also drop the
      // vendor directories); the user's is the empty temporary one.
      {"fish", {"fish", "-c", "complete -C'tamrix adm'"}, StartsWith("admin\t")},
      {"zsh", {"zsh", "-f", "-c", zshDriver, "driver", Prefix()}, HasSubstr("tamrix admin ")},
  };
  TempDir cwd;  // no file named like a candidate
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shell);
    RunOptions opts{.env = UserEnv()};
    opts.cwd = cwd.Path();
    opts.timeout = std::chrono::seconds(60);  // hang guard only
    auto r = testsupport::Run(c.argv, opts);
    ASSERT_FALSE(r.timedOut) << "no completion appeared:\n" << r.out << r.err;
    EXPECT_EQ(r.exitCode, 0) << Describe(r);
    EXPECT_THAT(r.out, c.out) << r.err;
  }
}

TEST(InstallUnderDestdir, StagesEverythingBelowItsRoot) {
  TempDir stage;
  const std::string prefix = "/opt/tamrix-destdir-check";
  auto r = Install(prefix, stage.Path());
  ASSERT_EQ(r.exitCode, 0) << Describe(r);
  for (const char* rel :
       {"/bin/tamrix", "/share/man/man1/tamrix.1.gz", "/share/zsh/vendor-completions/_tamrix"}) {
    EXPECT_TRUE(std::filesystem::is_regular_file(stage.Path() + prefix + rel)) << rel;
  }
  EXPECT_FALSE(std::filesystem::exists(prefix)) << "written outside DESTDIR";
}

}  // namespace
}  // namespace tamrix
