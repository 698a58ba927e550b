// Running a program as a child process and capturing what it does, for end-to-end tests.
//
//   testsupport::TempHome home;                         // fresh HOME and XDG_* directories
//   auto r = testsupport::RunTamrix({"config", "path"}, {.env = home.Env()});
//   EXPECT_EQ(r.exitCode, 0) << r.err;
//   EXPECT_EQ(r.out, home.ConfigDir() + "/tamrix/config.yaml\n");
//
// Run starts the program with execve (no shell), feeds its standard input, collects standard
// output and error separately, and waits for it to end or for the timeout (then SIGKILL; the
// result says so). It never throws; a failure to start shows up as `startError`.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tamrix::testsupport {

// Environment changes for a child: a value sets the variable, nullopt removes it.
using EnvOverrides = std::map<std::string, std::optional<std::string>>;

// A temporary directory, removed with everything in it when the object goes away.
class TempDir {
 public:
  TempDir();  // under $TMPDIR or /tmp
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path_; }
  // Writes `data` to Path()/name (mode 0600 unless given) and returns the full path.
  std::string WriteFile(const std::string& name, const std::string& data, mode_t mode = 0600) const;

 private:
  std::string path_;
};

// A fresh user environment: HOME and XDG_CONFIG_HOME / XDG_CACHE_HOME / XDG_STATE_HOME /
// XDG_RUNTIME_DIR in one temporary directory. The config, cache and state directories do not exist
// until the program creates them; the home and runtime directories do.
class TempHome {
 public:
  TempHome();
  const std::string& Root() const { return dir_.Path(); }
  std::string Home() const { return Root() + "/home"; }
  std::string ConfigDir() const { return Root() + "/config"; }
  std::string CacheDir() const { return Root() + "/cache"; }
  std::string StateDir() const { return Root() + "/state"; }
  std::string RuntimeDir() const { return Root() + "/runtime"; }
  // The variables above, plus every TAMRIX_* variable, NO_COLOR, DBUS_SESSION_BUS_ADDRESS and
  // SSL_CERT_FILE/SSL_CERT_DIR removed, so that the caller's environment cannot leak in.
  EnvOverrides Env() const;

 private:
  TempDir dir_;
};

struct RunOptions {
  EnvOverrides env{};                      // applied over the test's own environment
  bool clearEnv = false;                   // start from an empty environment instead (then `env` only)
  std::optional<std::string> stdinData{};  // written to a pipe, then closed
  std::string stdinFile{};                 // opened as standard input (a regular file, /dev/null...)
  // Neither set: standard input is an empty pipe (not a terminal, immediately at end of file).
  std::string cwd{};                                            // working directory; empty = the test's own
  std::chrono::milliseconds timeout{std::chrono::seconds(60)};  // a hang guard, not a time limit
  // Interrupting a running program: while it runs, `signalWhen` is asked about every 50 ms (with
  // the output so far); the first time it answers yes, `signalNumber` is sent `signalRepeat`
  // times, 20 ms apart. Wait for something the program shows (a request reaching the simulator,
  // a line on its error output), never for a fixed time.
  std::function<bool(const std::string& out, const std::string& err)> signalWhen{};
  int signalNumber = SIGINT;
  int signalRepeat = 1;
};

struct RunResult {
  int exitCode = -1;  // the exit status; -1 when killed by a signal or not started
  int signal = 0;     // the signal that ended the program, 0 when it exited
  bool timedOut = false;
  std::string out;
  std::string err;
  std::string startError;  // why the program could not be started; empty when it ran
};

// Runs `argv[0]` (a path, or a name looked up in PATH) with arguments `argv[1..]`.
RunResult Run(const std::vector<std::string>& argv, const RunOptions& opts = {});
// Runs the tamrix binary of this build with `args`.
RunResult RunTamrix(const std::vector<std::string>& args, const RunOptions& opts = {});

// The environment of this process with `overrides` applied ("NAME=value" entries).
std::vector<std::string> MergedEnv(const EnvOverrides& overrides, bool clear = false);

}  // namespace tamrix::testsupport
