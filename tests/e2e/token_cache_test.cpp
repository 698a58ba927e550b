// The token cache as an adversary meets it, through the real binary: a broken or planted file, a
// directory others can write to, a writer killed mid-way, a file that cannot be read, tokens that
// would split a header line, a process that dumps core while it holds the password.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "e2e/e2e_util.hpp"

namespace tamrix::e2e {
namespace {

// A token value that no output, error or leftover file may show.
constexpr const char* kCanary = "sim-at-CANARY0123456789abcdef";
// The chown cases and the setpriv run below use this uid. The expected error texts spell out "uid
// 65534", so a change here means changing those strings too.
constexpr uid_t kOtherUid = 65534;  // nobody

// Checks the effective uid. Only root can give a file or directory to another owner, and root
// reads files whatever their mode, so the root-only cases and the unreadable-file test branch on
// this.
bool IsRoot() {
  return ::geteuid() == 0;
}

// Adds helpers for the token cache directory and for planting raw files in it to the
// simulator-backed case.
class TokenCache : public SimCase {
 protected:
  std::string Dir() const { return home.CacheDir() + "/tamrix"; }

  // Runs a non-interactive sign-in as the simulator admin, with the password taken from the
  // environment. The entries in `extra` are merged after the password, so a caller can override
  // TAMRIX_PASSWORD as well as add variables.
  RunResult Login(const EnvOverrides& extra = {}) const {
    EnvOverrides env = {{"TAMRIX_PASSWORD", kSimAdminPassword}};
    for (const auto& [k, v] : extra) env[k] = v;
    return Run({"--no-prompt", "admin", "auth", "login", "--username", kSimAdmin}, env);
  }

  // The commands that read or change the cache: each must refuse what the cases below set up.
  std::vector<std::pair<std::string, Words>> StoreCommands() const {
    // Four commands, each of which touches the store. The logout and document rows use username
    // "a", which matches the "dev/a" entries planted by the broken-file cases.
    return {{"login", {"--no-prompt", "admin", "auth", "login", "--username", kSimAdmin}},
            {"whoami", {"admin", "auth", "whoami"}},
            {"logout", {"admin", "auth", "logout", "--username", "a"}},
            {"documents create",
             {"admin", "documents", "create", "--username", "a", "--document-number", "D-1", "--tax-id",
              "T-1", "--document-type", "BusinessRegistration"}}};
  }

  // The regular files under the cache directory whose content holds `needle`.
  std::vector<std::string> FilesHolding(const std::string& needle) const {
    // Walks all of home.CacheDir(), not just Dir(), so a leftover anywhere under the cache root is
    // counted.
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(home.CacheDir())) {
      // Only regular files are read. Opening a planted FIFO for reading would block the test.
      if (!e.is_regular_file()) continue;
      // A file that cannot be read is treated as empty content, so it never matches.
      if (Has(ReadOr(e.path().string()).value_or(""), needle)) out.push_back(e.path().string());
    }
    return out;
  }

  // Makes the directory 0700 and writes the file 0600, then chmods it to `mode`. Because chmod is
  // not filtered by the umask, modes such as 0644 or 0 are set exactly. An ASSERT failure here
  // only returns from this helper, not from the test.
  void WriteRaw(const std::string& path, const std::string& content, mode_t mode = 0600) const {
    ASSERT_TRUE(util::MkdirAll(Dir(), 0700));
    ASSERT_TRUE(util::WriteFileAtomic(path, content, 0600));
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  }
};

// Each case places the canary inside malformed JSON. Every store command must exit 8 with a parse
// error that names the file, must never quote the canary, and must leave the bytes untouched.
TEST_F(TokenCache, BrokenFileIsNeverQuoted) {
  const std::string canary = kCanary;
  const struct {
    const char* name;
    std::string content;
  } cases[] = {
      {"truncated inside the token", R"({"entries":{"dev/a":{"accessToken":")" + canary},
      {"bad escape after the token", R"({"entries":{"dev/a":{"accessToken":")" + canary + R"(\q"}}})"},
      {"invalid UTF-8 in the token", R"({"entries":{"dev/a":{"accessToken":")" + canary + "\xff\"}}}"},
      {"token where the expiry goes",
       R"({"entries":{"dev/a":{"env":"dev","username":"a","accessToken":"x","expiresAt":")" + canary +
           R"("}}})"},
      {"token as a member name", R"({"entries":{"dev/a":{")" + canary + R"(" 1}}})"},
  };
  for (const auto& c : cases) {
    // The file is written once per case, not once per command. The check at the end of the loop
    // therefore also shows that no earlier command rewrote or repaired it.
    WriteRaw(TokensPath(), c.content);
    for (const auto& [what, args] : StoreCommands()) {
      SCOPED_TRACE(std::string(c.name) + ", " + what);
      auto r = Run(args, {{"TAMRIX_PASSWORD", kSimAdminPassword}});
      EXPECT_EQ(r.exitCode, 8) << Show(r);
      EXPECT_TRUE(Has(r.err, "error: parse " + TokensPath() + ": ")) << r.err;
      // Searching for just "CANARY" catches any quoted fragment that still contains the word, not
      // only the whole token.
      EXPECT_FALSE(Has(r.out + r.err, "CANARY")) << Show(r);
      EXPECT_EQ(ReadOr(TokensPath()), c.content) << "the broken file was changed";
    }
  }
}

// Each case rebuilds a 0700 cache directory, applies one unsafe condition, and then expects all
// four store commands to refuse it with exit 8, the exact message and a hint.
TEST_F(TokenCache, UnsafeFilesAndDirectoriesAreRefused) {
  TempDir elsewhere;
  // The file sits outside the home with the content "{}". After every case it must still read
  // "{}", which proves no command wrote through a link.
  const std::string target = elsewhere.WriteFile("target.json", "{}");
  struct Case {
    const char* name;
    bool needsRoot;
    std::function<void()> setUp;
    // The error text that follows "error: ". The directory cases are also recognised by the prefix
    // of this text.
    std::string message;  // what the error says, after the path
  };
  const std::vector<Case> cases = {
      {"tokens.json links to another file", false,
       [&] { ASSERT_EQ(::symlink(target.c_str(), TokensPath().c_str()), 0); },
       "unsafe token file: " + TokensPath() + " is a symbolic link"},
      {"tokens.json is a dangling link", false,
       [&] { ASSERT_EQ(::symlink((elsewhere.Path() + "/planted").c_str(), TokensPath().c_str()), 0); },
       "unsafe token file: " + TokensPath() + " is a symbolic link"},
      {"tokens.json is a FIFO", false, [&] { ASSERT_EQ(::mkfifo(TokensPath().c_str(), 0600), 0); },
       "unsafe token file: " + TokensPath() + " is not a regular file"},
      {"tokens.json belongs to another user", true,
       [&] {
         WriteRaw(TokensPath(), "{}");
         // This works only as root, which is why the case is marked needsRoot.
         ASSERT_EQ(::chown(TokensPath().c_str(), kOtherUid, kOtherUid), 0);
       },
       "unsafe token file: " + TokensPath() + " belongs to uid 65534"},
      {"the cache directory is writable by everyone", false,
       [&] { ASSERT_EQ(::chmod(Dir().c_str(), 0777), 0); },
       "unsafe token cache directory: " + Dir() + " can be written by group or others (mode 0777)"},
      {"the cache directory is writable by its group", false,
       [&] { ASSERT_EQ(::chmod(Dir().c_str(), 0770), 0); },
       "unsafe token cache directory: " + Dir() + " can be written by group or others (mode 0770)"},
      {"the cache directory belongs to another user", true,
       [&] { ASSERT_EQ(::chown(Dir().c_str(), kOtherUid, kOtherUid), 0); },
       "unsafe token cache directory: " + Dir() + " belongs to uid 65534"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && !IsRoot()) continue;  // only root can give a file away
    // remove_all deletes a planted link itself, not its target. Rebuilding the directory keeps the
    // previous case's link, FIFO or mode from carrying over.
    std::filesystem::remove_all(Dir());
    ASSERT_TRUE(util::MkdirAll(Dir(), 0700));
    c.setUp();
    // A directory someone else controls is refused before anything is created in it or sent.
    const bool dirCase = c.message.starts_with("unsafe token cache directory");
    for (const auto& [what, args] : StoreCommands()) {
      SCOPED_TRACE(what);
      // Cleared before each command, so requests from the previous command are not counted against
      // this one.
      ASSERT_TRUE(sim().ClearRequests());
      auto r = Run(args, {{"TAMRIX_PASSWORD", kSimAdminPassword}});
      EXPECT_EQ(r.exitCode, 8) << Show(r);
      EXPECT_TRUE(Has(r.err, "error: " + c.message)) << r.err;
      // The hint line starts on a new line, with two spaces after "hint:".
      EXPECT_TRUE(Has(r.err, "\nhint:  ")) << r.err;
      // Searches for the "sim-at-" prefix, which the canary also carries, so any access token
      // written anywhere under the cache fails the check.
      EXPECT_TRUE(FilesHolding("sim-at-").empty()) << "a token was written";
      if (dirCase) {
        EXPECT_TRUE(sim().Requests().empty()) << "a request was sent: " << sim().Requests();
        // -1 means nothing exists at the lock path.
        EXPECT_EQ(ModeOf(TokensPath() + ".lock", true), -1) << "the lock file was created";
      }
    }
    EXPECT_EQ(ReadOr(target), "{}") << "the link's target was written";
  }
}

// The files a sign-in would write are checked before its request goes out: with any of them
// unusable the password is never sent and the gateway opens no session.
TEST_F(TokenCache, NoSignInIsSentWhileATokenFileOrItsLockIsUnusable) {
  TempDir elsewhere;
  const std::string target = elsewhere.WriteFile("target.json", "{}");
  const std::string lock = TokensPath() + ".lock";
  const struct {
    const char* name;
    // The setup returns the syscall result instead of asserting. ASSERT_* can only be used in
    // functions that return void, so the test body checks for 0 instead.
    std::function<int()> setUp;
    std::string message;
  } cases[] = {
      {"tokens.json is a link", [&] { return ::symlink(target.c_str(), TokensPath().c_str()); },
       TokensPath() + " is a symbolic link"},
      {"tokens.json is a FIFO", [&] { return ::mkfifo(TokensPath().c_str(), 0600); },
       TokensPath() + " is not a regular file"},
      {"the lock is a link", [&] { return ::symlink(target.c_str(), lock.c_str()); },
       lock + " is a symbolic link"},
      {"the lock is a FIFO", [&] { return ::mkfifo(lock.c_str(), 0600); }, lock + " is not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(Dir());
    ASSERT_TRUE(util::MkdirAll(Dir(), 0700));
    ASSERT_EQ(c.setUp(), 0);
    ASSERT_TRUE(sim().ClearRequests());
    auto r = Login();
    EXPECT_EQ(r.exitCode, 8) << Show(r);
    EXPECT_TRUE(Has(r.err, "error: unsafe token file: " + c.message)) << r.err;
    EXPECT_TRUE(Has(r.err, "hint:  tokens are only kept in a regular file of your own: move ")) << r.err;
    // No login request reached the simulator, so the password never left the process.
    EXPECT_TRUE(RequestsTo("login").empty()) << "the password was sent: " << sim().Requests();
    EXPECT_EQ(ReadOr(target), "{}");
  }
}

// A link planted in place of the lock file is neither followed nor its target created.
TEST_F(TokenCache, LockFileLinksAreRefused) {
  TempDir elsewhere;
  const std::string existing = elsewhere.WriteFile("existing", "keep");
  const struct {
    const char* name;
    std::string target;
  } cases[] = {
      {"a link to an existing file", existing},
      {"a dangling link", elsewhere.Path() + "/created"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(Dir());
    ASSERT_TRUE(util::MkdirAll(Dir(), 0700));
    // The lock path is planted as a link while tokens.json itself is absent, so the refusal has to
    // come from the lock check.
    ASSERT_EQ(::symlink(c.target.c_str(), (TokensPath() + ".lock").c_str()), 0);
    auto r = Login();
    EXPECT_EQ(r.exitCode, 8) << Show(r);
    EXPECT_TRUE(Has(r.err, "error: unsafe token file: " + TokensPath() + ".lock is a symbolic link\n"))
        << r.err;
    EXPECT_TRUE(Has(r.err, "hint:  tokens are only kept in a regular file of your own: move " + TokensPath() +
                               ".lock aside"))
        << r.err;
    EXPECT_EQ(ReadOr(existing), "keep");
    // An empty optional means the dangling link's target was never created by following the link.
    EXPECT_FALSE(ReadOr(elsewhere.Path() + "/created")) << "the link's target was created";
    EXPECT_TRUE(FilesHolding("sim-at-").empty()) << "a token was written";
  }
}

TEST_F(TokenCache, AFileOthersCouldReadIsPrivateAfterTheWrite) {
  // The file starts with one entry, prod/bob, and is then opened to mode 0644.
  WriteTokens({{{"env", "prod"}, {"username", "bob"}, {"accessToken", "at-bob"}}});
  ASSERT_EQ(::chmod(TokensPath().c_str(), 0644), 0);
  // The sign-in has to keep prod/bob, add the admin's dev entry, and leave the file at 0600.
  auto r = Login();
  ASSERT_EQ(r.exitCode, 0) << Show(r);
  EXPECT_EQ(ModeOf(TokensPath()), 0600);
  auto file = json::parse(ReadOr(TokensPath()).value_or(""), nullptr, false);
  EXPECT_TRUE(file["entries"].contains("prod/bob")) << file;
  EXPECT_TRUE(file["entries"].contains(std::string("dev/") + kSimAdmin)) << file;
}

// A stale temporary file holding the canary is planted first. Then eight sign-ins are each killed
// as soon as their request reaches the simulator. After one clean sign-in and a logout, no file
// may hold the canary, an access token or a refresh token.
TEST_F(TokenCache, KilledWritersLeaveNoTokenBehind) {
  // A temporary file of a writer killed before its rename, as earlier versions left them.
  WriteRaw(Dir() + "/.tokens.json.tmp-0123456789abcdef",
           json{{"entries", {{"dev/x", {{"accessToken", kCanary}}}}}}.dump());
  // Writers killed at the moment their sign-in was answered, when the token write begins.
  for (int i = 0; i < 8; ++i) {
    // The login count before this run. The kill fires only once a new login request has been
    // recorded.
    const size_t before = RequestsTo("login").size();
    RunOptions opts{.env = BaseEnv()};
    opts.env["TAMRIX_PASSWORD"] = kSimAdminPassword;
    opts.signalNumber = SIGKILL;
    opts.signalWhen = [&](const std::string&, const std::string&) {
      return RequestsTo("login").size() > before;
    };
    // The result is not checked, because the process dies at a point that varies from run to run.
    testsupport::RunTamrix({"--no-prompt", "admin", "auth", "login", "--username", kSimAdmin}, opts);
  }
  ASSERT_EQ(Login().exitCode, 0);
  auto out = Run({"admin", "auth", "logout", "--username", kSimAdmin});
  ASSERT_EQ(out.exitCode, 0) << Show(out);
  EXPECT_EQ(FilesHolding(kCanary), std::vector<std::string>{}) << "a stale temporary file survived";
  EXPECT_EQ(FilesHolding("sim-at-"), std::vector<std::string>{}) << "a token survived the logout";
  EXPECT_TRUE(FilesHolding("sim-rt-").empty()) << "a refresh token survived the logout";
}

// A cache file this user cannot read: a write would replace entries it never saw. Root reads
// every file, so as root the binary runs as another user that owns the home.
TEST_F(TokenCache, UnreadableFileIsLeftAsItIs) {
  WriteTokens({{{"env", "dev"}, {"username", "alice"}, {"accessToken", "at-alice"}},
               {{"env", "dev"}, {"username", "bob"}, {"accessToken", "at-bob"}}});
  const std::string before = ReadOr(TokensPath()).value_or("");
  // Mode 0 blocks reading for every user except root. That is why, as root, the binary runs below
  // as uid 65534.
  ASSERT_EQ(::chmod(TokensPath().c_str(), 0), 0);
  Words prefix;
  EnvOverrides env;
  if (IsRoot()) {
    // After the chown and the change of user, the binary runs as 65534. The CA is therefore copied
    // into the home, which that user owns, and pointed to through SSL_CERT_FILE.
    std::filesystem::copy_file(sim().CAFile(), home.Root() + "/ca.pem");
    env["SSL_CERT_FILE"] = home.Root() + "/ca.pem";
    auto chown = testsupport::Run({"chown", "-R", "65534:65534", home.Root()});
    ASSERT_EQ(chown.exitCode, 0) << Show(chown);
    // setpriv drops to 65534 with no supplementary groups, so mode 0 really denies the read.
    prefix = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--", TAMRIX_BIN};
  }
  const struct {
    const char* name;
    Words args;
  } writes[] = {
      {"login", {"--no-prompt", "admin", "auth", "login", "--username", kSimAdmin}},
      {"logout", {"admin", "auth", "logout", "--username", "alice"}},
  };
  for (const auto& c : writes) {
    SCOPED_TRACE(c.name);
    RunOptions opts{.env = BaseEnv()};
    for (const auto& [k, v] : env) opts.env[k] = v;
    opts.env["TAMRIX_PASSWORD"] = kSimAdminPassword;
    Words argv = prefix;
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // Without a prefix the binary runs directly. As root, the setpriv command line runs instead,
    // and TAMRIX_BIN is its last prefix word.
    auto r = prefix.empty() ? testsupport::RunTamrix(c.args, opts) : testsupport::Run(argv, opts);
    EXPECT_EQ(r.exitCode, 8) << Show(r);
    EXPECT_TRUE(Has(r.err, "error: token cache not changed: open " + TokensPath() + ": permission denied"))
        << r.err;
    EXPECT_TRUE(Has(r.err, "hint:  the file is left as it is")) << r.err;
    // The binary must not have changed the mode to get at the file.
    EXPECT_EQ(ModeOf(TokensPath()), 0);
    ::chmod(TokensPath().c_str(), 0600);
    EXPECT_EQ(ReadOr(TokensPath()), before) << "entries were lost";
    ::chmod(TokensPath().c_str(), 0);
  }
}

// Each answer carries a character that could split a header. The sign-in must end with 5, say why,
// never echo the injected text, and store nothing. A token planted in the cache with the same
// characters ends with 8, and no request is sent.
TEST_F(TokenCache, TokensThatWouldSplitAHeaderAreRefused) {
  const struct {
    const char* name;
    std::string body;
  } answers[] = {
      {"CR LF in the access token",
       R"({"accessToken":"at\r\nX-Evil: injected","expiresAt":"2030-01-01T00:00:00Z"})"},
      {"LF in the refresh token",
       R"({"accessToken":"at-fine","refreshToken":"rt\nX-Evil: injected","expiresAt":"2030-01-01T00:00:00Z"})"},
      {"NUL in the access token", R"({"accessToken":"at\u0000X-Evil","expiresAt":"2030-01-01T00:00:00Z"})"},
      {"blank in the access token", R"({"accessToken":"at X-Evil","expiresAt":"2030-01-01T00:00:00Z"})"},
  };
  for (const auto& c : answers) {
    SCOPED_TRACE(c.name);
    // A raw fault returns this exact body with status 200 in place of the real sign-in answer.
    ASSERT_TRUE(sim().AddFault({{"endpoint", "login"}, {"mode", "raw"}, {"status", 200}, {"body", c.body}}));
    auto r = Login();
    EXPECT_EQ(r.exitCode, 5) << Show(r);
    EXPECT_TRUE(Has(r.err, "holds a character a token cannot hold")) << r.err;
    EXPECT_FALSE(Has(r.out + r.err, "X-Evil")) << Show(r);
    // -1 means no token file was created.
    EXPECT_EQ(ModeOf(TokensPath()), -1) << "the token was stored";
  }

  // A token planted in the file never reaches the wire.
  WriteTokens({{{"env", "dev"}, {"username", "a"}, {"accessToken", "at\r\nX-Evil: injected"}}});
  auto docs = Run({"admin", "documents", "create", "--username", "a", "--document-number", "D-1", "--tax-id",
                   "T-1", "--document-type", "BusinessRegistration"});
  EXPECT_EQ(docs.exitCode, 8) << Show(docs);
  EXPECT_TRUE(Has(docs.err, "member \"accessToken\" holds a character that is not visible ASCII"))
      << docs.err;
  // The bad cached token was refused before the documents request went out.
  EXPECT_TRUE(RequestsTo("documents").empty()) << "the request was sent";
}

// SIGQUIT (or any crash) while the password and token are in memory writes no core file. The
// control, a shell killed the same way, shows that this machine writes core files at all.
TEST_F(TokenCache, NoCoreFileHoldsThePassword) {
  // If the pattern cannot be read, "|" is assumed, so the test skips instead of guessing.
  const std::string pattern = ReadOr("/proc/sys/kernel/core_pattern").value_or("|");
  // A pattern starting with "|" hands the core to a program, and one starting with "/" writes to a
  // fixed directory. Only a relative pattern puts the file in the working directory this test
  // watches.
  if (pattern.empty() || pattern[0] == '|' || pattern[0] == '/') {
    GTEST_SKIP() << "core files do not go to the working directory here (core_pattern " << pattern << ")";
  }
  TempDir cwd;
  // Lists entries in the working directory whose names start with "core".
  auto coreFiles = [&] {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(cwd.Path())) {
      if (e.path().filename().string().starts_with("core")) out.push_back(e.path().string());
    }
    return out;
  };
  // The shell raises its core limit and sends itself SIGQUIT. If that does not produce a core file
  // here, the real check would prove nothing, so the test skips.
  auto control =
      testsupport::Run({"sh", "-c", "ulimit -c unlimited 2>/dev/null && kill -QUIT $$"}, {.cwd = cwd.Path()});
  if (control.signal != SIGQUIT || coreFiles().empty()) GTEST_SKIP() << "this machine writes no core files";
  // The control's core files are removed so they are not blamed on the binary.
  for (const auto& f : coreFiles()) std::filesystem::remove(f);

  // Delaying the sign-in answer by 10 s keeps the binary waiting with the password in memory when
  // the signal arrives.
  ASSERT_TRUE(
      sim().AddFault({{"endpoint", "login"}, {"mode", "delay"}, {"delayMs", 10000}, {"status", 200}}));
  RunOptions opts{.env = BaseEnv(), .cwd = cwd.Path()};
  opts.env["TAMRIX_PASSWORD"] = kSimAdminPassword;
  opts.signalNumber = SIGQUIT;
  opts.signalWhen = [&](const std::string&, const std::string&) { return !RequestsTo("login").empty(); };
  // The shell raises the limit and then execs the binary, with "$0" set to TAMRIX_BIN. SIGQUIT
  // therefore reaches the binary itself, which inherits the unlimited core size.
  auto r = testsupport::Run({"sh", "-c", "ulimit -c unlimited && exec \"$0\" \"$@\"", TAMRIX_BIN,
                             "--no-prompt", "admin", "auth", "login", "--username", kSimAdmin},
                            opts);
  EXPECT_EQ(r.signal, SIGQUIT) << Show(r);
  EXPECT_EQ(coreFiles(), std::vector<std::string>{}) << "the process left a core file";
}

}  // namespace
}  // namespace tamrix::e2e
