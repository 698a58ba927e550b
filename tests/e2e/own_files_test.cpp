// The files tamrix opens of its own accord, and the secrets its environment brings, as an adversary
// meets them through the real binary: a FIFO, a symbolic link or a directory where the audit log
// goes (before the command starts, and planted while its request is on the way), a lock on the log
// that another process holds, and a password or token in /proc/<pid>/environ while the command
// runs.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "e2e/e2e_util.hpp"

namespace tamrix::e2e {
namespace {

// tamrix makes itself non-dumpable, so only root may look at its open files and environment in
// /proc; the cases that do are skipped for other users.
bool MayInspectTamrix() {
  return ::geteuid() == 0;
}

// The tamrix processes this test started that are still running.
std::vector<pid_t> RunningTamrix() {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // "<pid> (<command>) <state> <parent> ...": the command name may hold blanks and parentheses.
    const std::string stat = ReadOr(e.path().string() + "/stat").value_or("");
    const auto open = stat.find('(');
    const auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    if (stat.substr(open + 1, close - open - 1) != "tamrix") continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == ::getpid()) {
      out.push_back(static_cast<pid_t>(std::stoi(name)));
    }
  }
  return out;
}

// Whether process `pid` has the file at `path` open.
bool HasOpen(pid_t pid, const std::string& path) {
  std::error_code ec;
  const auto wanted = std::filesystem::canonical(path, ec);
  if (ec) return false;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code linkError;
    if (std::filesystem::read_symlink(e.path(), linkError) == wanted) return true;
  }
  return false;
}

// A FIFO whose pipe is full: whoever writes to it next waits until someone reads, which nobody
// does. The test keeps it open for as long as the object lives.
class FullFIFO {
 public:
  explicit FullFIFO(const std::string& path) {
    if (::mkfifo(path.c_str(), 0600) != 0) return;
    fd_.fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    const std::string chunk(4096, 'x');
    while (fd_.fd >= 0 && ::write(fd_.fd, chunk.data(), chunk.size()) > 0) {
    }
  }
  bool ok() const { return fd_.fd >= 0; }

 private:
  util::Fd fd_;
};

class AuditLogPath : public SimCase {
 protected:
  std::string Planted() const { return files.Path() + "/audit.log"; }

  // Something other than a regular file at `path`; `keep` holds what has to stay open meanwhile.
  struct Plant {
    const char* name;
    std::function<void(const std::string& path, std::unique_ptr<FullFIFO>& keep)> make;
    std::string what;  // the message after the path
  };
  std::vector<Plant> Plants() const {
    return {
        {"a FIFO with a full pipe",
         [](const std::string& p, std::unique_ptr<FullFIFO>& keep) {
           keep = std::make_unique<FullFIFO>(p);
           ASSERT_TRUE(keep->ok());
         },
         " is not a regular file but a FIFO"},
        {"a link to another file",
         [this](const std::string& p, std::unique_ptr<FullFIFO>&) {
           ASSERT_EQ(::symlink(Target().c_str(), p.c_str()), 0);
         },
         " is a symbolic link"},
        {"a directory",
         [](const std::string& p, std::unique_ptr<FullFIFO>&) { ASSERT_EQ(::mkdir(p.c_str(), 0700), 0); },
         " is not a regular file but a directory"},
    };
  }
  // The file a planted link points at; it must never change.
  std::string Target() const { return files.Path() + "/target.log"; }

  void SetUp() override {
    SimCase::SetUp();
    files.WriteFile("target.log", "keep\n");
  }

  TempDir files;
};

// Refused when the command starts, before anything is sent, whether the path comes from the
// file, from its variable, or is the default; the hint's command gets past it.
TEST_F(AuditLogPath, SpecialFilesAreRefusedBeforeAnythingIsSent) {
  struct Source {
    const char* name;
    bool inFile;            // audit.path set in the configuration file to the planted path
    bool fromVariable;      // TAMRIX_AUDIT_PATH names the planted path (the file names another)
    std::string source;     // how the message names the path's source
    std::string hintStart;  // the hint's advice
  };
  const std::vector<Source> sources = {
      {"audit.path in the file", true, false, " (audit.path in " + ConfigPath() + ":3)",
       "hint:  the audit log must be a regular file: point audit.path at one (`tamrix config set audit.path "
       "FILE`), or switch the log off (`tamrix config set audit.enabled false`)\n"},
      {"TAMRIX_AUDIT_PATH", false, true, " (audit.path from TAMRIX_AUDIT_PATH)",
       "hint:  the audit log must be a regular file: unset TAMRIX_AUDIT_PATH or point it at one\n"},
      {"the default path", false, false, "", "hint:  the audit log must be a regular file: point audit.path"},
  };
  for (const auto& plant : Plants()) {
    for (const auto& src : sources) {
      SCOPED_TRACE(std::string(plant.name) + " / " + src.name);
      const std::string path = src.inFile || src.fromVariable ? Planted() : AuditPath();
      std::filesystem::remove_all(path);
      ASSERT_TRUE(util::MkdirAll(util::Dirname(path), 0700));
      std::unique_ptr<FullFIFO> keep;
      plant.make(path, keep);
      WriteConfig("audit:\n  enabled: true\n" +
                  (src.inFile ? "  path: " + Planted() + "\n"
                              : (src.fromVariable ? "  path: " + files.Path() + "/other.log\n" : "")));
      EnvOverrides env;
      if (src.fromVariable) env["TAMRIX_AUDIT_PATH"] = Planted();
      RunOptions opts{.env = BaseEnv()};
      for (const auto& [k, v] : env) opts.env[k] = v;
      opts.timeout = std::chrono::seconds(20);  // a hang guard
      auto r = testsupport::RunTamrix({"partner", "verify-email", "--token", "tok"}, opts);
      EXPECT_FALSE(r.timedOut) << "the command hung";
      EXPECT_EQ(r.exitCode, 1) << Show(r);
      EXPECT_TRUE(Has(r.err, "error: audit log " + path + plant.what + src.source + "\n")) << r.err;
      EXPECT_TRUE(Has(r.err, src.hintStart)) << r.err;
      EXPECT_TRUE(RequestsTo("verify").empty()) << "the request was sent";
      EXPECT_EQ(ReadOr(Target()), "keep\n") << "the link's target was written";

      if (src.inFile) {
        // The hint, followed: the configuration commands still run, and the next command audits.
        auto set = Run({"config", "set", "audit.path", files.Path() + "/fixed.log"});
        ASSERT_EQ(set.exitCode, 0) << Show(set);
        auto after = Run({"partner", "verify-email", "--token", "tok"});
        EXPECT_EQ(after.exitCode, 6) << Show(after);  // the simulator does not know the token
        EXPECT_EQ(JSONLines(ReadOr(files.Path() + "/fixed.log").value_or("")).size(), 1u);
        std::filesystem::remove(files.Path() + "/fixed.log");
      }
      ASSERT_TRUE(sim().ClearRequests());
      std::filesystem::remove_all(path);
    }
  }
}

// Planted while the request is on its way, after the start-up check: the line is not written
// there (nothing blocks, a link's target stays as it was), the command warns once and keeps its
// outcome, failed or not.
TEST_F(AuditLogPath, SpecialFilePlantedDuringTheCallIsNotWrittenTo) {
  WriteConfig("audit:\n  enabled: true\n  path: " + Planted() + "\n");
  struct Call {
    std::size_t plant;  // index into Plants()
    std::string endpoint;
    Words args;
    EnvOverrides env;
    int exitCode;
  };
  const std::vector<Call> calls = {
      {0, "verify", {"partner", "verify-email", "--token", "tok"}, {}, 6},  // an unknown token
      {1, "verify", {"partner", "verify-email", "--token", "tok"}, {}, 6},
      {2,
       "login",
       {"--no-prompt", "admin", "auth", "login", "--username", kSimAdmin},
       {{"TAMRIX_PASSWORD", kSimAdminPassword}},
       0},
  };
  const auto plants = Plants();
  for (const auto& call : calls) {
    const Plant& plant = plants.at(call.plant);
    SCOPED_TRACE(std::string(plant.name) + " / " + call.endpoint);
    std::filesystem::remove_all(Planted());
    ASSERT_TRUE(sim().ClearRequests());
    // Long enough for the plant to land while the request waits for its answer.
    ASSERT_TRUE(sim().AddFault({{"endpoint", call.endpoint}, {"mode", "delay"}, {"delayMs", 700}}));
    std::unique_ptr<FullFIFO> keep;
    RunOptions opts{.env = BaseEnv()};
    for (const auto& [k, v] : call.env) opts.env[k] = v;
    opts.timeout = std::chrono::seconds(20);  // a hang guard
    opts.signalNumber = 0;                    // nothing is sent: the callback plants
    opts.signalWhen = [&](const std::string&, const std::string&) {
      if (RequestsTo(call.endpoint).empty()) return false;
      plant.make(Planted(), keep);
      return true;
    };
    auto r = testsupport::RunTamrix(call.args, opts);
    EXPECT_FALSE(r.timedOut) << "the command hung";
    EXPECT_EQ(r.exitCode, call.exitCode) << Show(r);
    EXPECT_TRUE(Has(r.err, "WARNING: audit log write failed (" + Planted() + plant.what +
                               "); further audit errors suppressed.\n"))
        << r.err;
    EXPECT_EQ(ReadOr(Target()), "keep\n") << "the link's target was written";
  }
}

// Another process holds the log's lock and never lets go: Ctrl+C still ends the command at once,
// with exit 130.
TEST_F(AuditLogPath, InterruptWhileTheLogIsLockedEndsTheCommand) {
  if (!MayInspectTamrix()) GTEST_SKIP() << "needs root to see the open files of tamrix";
  EnableAudit();
  ASSERT_TRUE(util::MkdirAll(util::Dirname(AuditPath()), 0700));
  util::Fd holder{::open(AuditPath().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)};
  ASSERT_GE(holder.fd, 0);
  ASSERT_EQ(::flock(holder.fd, LOCK_EX), 0);

  RunOptions opts{.env = BaseEnv()};
  opts.timeout = std::chrono::seconds(20);  // a hang guard, past the lock's own 10 s bound
  bool waiting = false;
  opts.signalWhen = [&](const std::string&, const std::string&) {
    for (pid_t pid : RunningTamrix()) waiting = waiting || HasOpen(pid, AuditPath());
    return waiting;
  };
  auto r = testsupport::RunTamrix({"partner", "verify-email", "--token", "tok"}, opts);
  EXPECT_TRUE(waiting) << "the command never opened the log";
  EXPECT_FALSE(r.timedOut) << "the command hung";
  EXPECT_EQ(r.exitCode, 130) << Show(r);
  EXPECT_EQ(ReadOr(AuditPath()), "") << "a line was written without the lock";
}

// A password or token from the environment is gone from /proc/<pid>/environ by the time the
// request is on its way, whether the command reads it or not.
class SecretVariables : public SimCase {};

TEST_F(SecretVariables, GoneFromTheProcessEnvironmentBeforeTheRequest) {
  if (!MayInspectTamrix()) GTEST_SKIP() << "needs root to read the environment of tamrix";
  LoginAdmin();
  const std::string token = "ptok-ENVIRON-6f1c2a9e";
  struct Case {
    std::string endpoint;
    Words args;
  };
  const std::vector<Case> cases = {
      {"login", {"--no-prompt", "admin", "auth", "login", "--username", kSimAdmin}},
      {"verify", {"partner", "verify-email"}},
      // Neither variable is used here, and neither may stay.
      {"documents",
       {"admin", "documents", "create", "--username", kSimAdmin, "--document-number", "ENV-1", "--tax-id",
        "T", "--document-type", "IdCard"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    ASSERT_TRUE(sim().ClearRequests());
    ASSERT_TRUE(sim().AddFault({{"endpoint", c.endpoint}, {"mode", "delay"}, {"delayMs", 30000}}));
    RunOptions opts{.env = BaseEnv()};
    opts.env["TAMRIX_PASSWORD"] = kSimAdminPassword;
    opts.env["TAMRIX_PARTNER_TOKEN"] = token;
    opts.timeout = std::chrono::seconds(20);  // a hang guard, below the gateway's delay
    std::optional<std::string> seen;
    opts.signalWhen = [&](const std::string&, const std::string&) {
      if (RequestsTo(c.endpoint).empty()) return false;
      for (pid_t pid : RunningTamrix()) seen = ReadOr("/proc/" + std::to_string(pid) + "/environ");
      return true;  // then SIGINT ends the wait
    };
    auto r = testsupport::RunTamrix(c.args, opts);
    EXPECT_EQ(r.exitCode, 130) << Show(r);
    ASSERT_TRUE(seen.has_value()) << "the environment of the running command could not be read";
    ASSERT_TRUE(Has(*seen, "HOME=")) << "not the environment of the command";
    EXPECT_FALSE(Has(*seen, kSimAdminPassword)) << "the password is in /proc/<pid>/environ";
    EXPECT_FALSE(Has(*seen, token)) << "the token is in /proc/<pid>/environ";
  }
}

}  // namespace
}  // namespace tamrix::e2e
