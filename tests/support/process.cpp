/*
 * Runs child programs for end-to-end tests and gives them throwaway directories. Run merges the
 * environment, resolves the program in PATH, opens close-on-exec pipes, forks, and the child
 * resets its signal state in execChild before execve. The parent then polls, appending standard
 * output and error and feeding standard input without blocking, until both output pipes close or
 * the deadline passes (then SIGKILL to the group and the child), and reaps the child with waitpid.
 * TempDir makes a mkdtemp directory and removes it recursively; TempHome lays out HOME and XDG
 * directories inside one.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <system_error>

extern char** environ;

namespace tamrix::testsupport {

namespace fs = std::filesystem;

namespace {

std::string tempRoot() {
  const char* t = std::getenv("TMPDIR");
  return t && *t ? t : "/tmp";
}

// Errors are swallowed: a directory that still cannot be removed after the chmod retry is left
// behind.
void removeTree(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (!ec) return;
  // Tests may leave read-only directories behind; make them writable and try again.
  for (auto it = fs::recursive_directory_iterator(path, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Only directories are made writable, because deleting an entry needs write and search
    // permission on the directory that holds it.
    if (it->is_directory(ec)) ::chmod(it->path().c_str(), 0700);
  }
  ::chmod(path.c_str(), 0700);
  fs::remove_all(path, ec);
}

// `name` itself when it holds a slash, else the first executable PATH entry (from `path`).
std::string resolveProgram(const std::string& name, const std::string& path) {
  // An empty PATH entry means the current directory. For "/usr/bin::/bin" the middle entry gives
  // "./name", and an unset PATH gives "" so the loop runs once with start 0 and tries "./name".
  if (name.find('/') != std::string::npos) return name;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  // Unresolved names go to execve as given; it then fails and the child exits with 127.
  return name;
}

// A missing variable and an empty value both give "".
std::string envValue(const std::vector<std::string>& env, const std::string& name) {
  for (const auto& e : env)
    if (e.starts_with(name + "=")) return e.substr(name.size() + 1);
  return {};
}

void setNonBlocking(int fd) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// Both ends are close-on-exec. dup2 onto 0, 1 and 2 yields copies without that flag, so only those
// survive execve. The destructor closes whatever is left on every early return.
struct Pipe {
  int r = -1, w = -1;
  bool open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    r = fds[0];
    w = fds[1];
    return true;
  }
  static void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  ~Pipe() {
    closeFd(r);
    closeFd(w);
  }
};

// In the child after fork: only async-signal-safe calls.
[[noreturn]] void execChild(int in, int out, int err, const char* cwd, const char* prog, char* const* argv,
                            char* const* envp) {
  ::setpgid(0, 0);
  // The mask and ignored dispositions survive execve. Run ignores SIGPIPE, so the child must
  // restore it, or the program would never die of a closed pipe.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGQUIT}) ::signal(s, SIG_DFL);
  ::dup2(in, 0);
  ::dup2(out, 1);
  ::dup2(err, 2);
  // 127 covers both a bad working directory and a failed exec.
  if (cwd && ::chdir(cwd) != 0) ::_exit(127);
  ::execve(prog, argv, envp);
  const char msg[] = "exec failed\n";
  (void)!::write(2, msg, sizeof msg - 1);
  ::_exit(127);
}

}  // namespace

TempDir::TempDir() {
  std::string tmpl = tempRoot() + "/tamrix-test-XXXXXX";
  // On failure path_ stays empty and the destructor deletes nothing.
  if (::mkdtemp(tmpl.data()) == nullptr) tmpl.clear();
  path_ = tmpl;
}

TempDir::~TempDir() {
  if (!path_.empty()) removeTree(path_);
}

// Errors creating parents or writing are not reported; the path is returned regardless.
std::string TempDir::WriteFile(const std::string& name, const std::string& data, mode_t mode) const {
  std::string full = path_ + "/" + name;
  std::error_code ec;
  fs::create_directories(fs::path(full).parent_path(), ec);
  {
    std::ofstream f(full, std::ios::binary | std::ios::trunc);
    f << data;
  }
  ::chmod(full.c_str(), mode);
  return full;
}

TempHome::TempHome() {
  ::mkdir(Home().c_str(), 0700);
  ::mkdir(RuntimeDir().c_str(), 0700);
}

EnvOverrides TempHome::Env() const {
  EnvOverrides env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    // Keys are the name up to '='; nullopt marks the variable for removal by MergedEnv.
    if (kv.starts_with("TAMRIX_")) env[std::string(kv.substr(0, kv.find('=')))] = std::nullopt;
  }
  for (const char* name : {"NO_COLOR", "DBUS_SESSION_BUS_ADDRESS", "SSL_CERT_FILE", "SSL_CERT_DIR"})
    env[name] = std::nullopt;
  env["HOME"] = Home();
  env["XDG_CONFIG_HOME"] = ConfigDir();
  env["XDG_CACHE_HOME"] = CacheDir();
  env["XDG_STATE_HOME"] = StateDir();
  env["XDG_RUNTIME_DIR"] = RuntimeDir();
  return env;
}

// Inherited entries come first, minus any name in `overrides`. Then overrides with values follow
// in map order; nullopt entries only suppress.
std::vector<std::string> MergedEnv(const EnvOverrides& overrides, bool clear) {
  std::vector<std::string> out;
  if (!clear) {
    for (char** e = environ; e && *e; ++e) {
      std::string kv(*e);
      if (!overrides.contains(kv.substr(0, kv.find('=')))) out.push_back(std::move(kv));
    }
  }
  for (const auto& [name, value] : overrides)
    if (value) out.push_back(name + "=" + *value);
  return out;
}

RunResult Run(const std::vector<std::string>& argv, const RunOptions& opts) {
  RunResult res;
  if (argv.empty()) {
    res.startError = "no program given";
    return res;
  }
  // A child that exits early must not kill the test with SIGPIPE while we feed its input.
  static std::once_flag ignorePipe;
  std::call_once(ignorePipe, [] { ::signal(SIGPIPE, SIG_IGN); });

  std::vector<std::string> env = MergedEnv(opts.env, opts.clearEnv);
  std::string prog = resolveProgram(argv[0], envValue(env, "PATH"));
  std::vector<char*> cargv, cenv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (const auto& e : env) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);

  Pipe in, out, err;
  // The input pipe is made only when no file is given.
  if (!out.open() || !err.open() || (opts.stdinFile.empty() && !in.open())) {
    res.startError = std::string("pipe: ") + std::strerror(errno);
    return res;
  }
  int inFd = in.r;
  if (!opts.stdinFile.empty()) {
    inFd = ::open(opts.stdinFile.c_str(), O_RDONLY | O_CLOEXEC);
    if (inFd < 0) {
      res.startError = "open " + opts.stdinFile + ": " + std::strerror(errno);
      return res;
    }
  }

  pid_t pid = ::fork();
  if (pid < 0) {
    res.startError = std::string("fork: ") + std::strerror(errno);
    if (inFd != in.r) ::close(inFd);
    return res;
  }
  if (pid == 0)
    execChild(inFd, out.w, err.w, opts.cwd.empty() ? nullptr : opts.cwd.c_str(), prog.c_str(), cargv.data(),
              cenv.data());

  // The parent must drop the child's ends, or the output pipes would never reach end of file while
  // it still holds a write end.
  if (inFd != in.r) ::close(inFd);
  Pipe::closeFd(in.r);
  Pipe::closeFd(out.w);
  Pipe::closeFd(err.w);

  std::string_view pending = opts.stdinData ? std::string_view(*opts.stdinData) : std::string_view();
  if (in.w >= 0) {
    setNonBlocking(in.w);
    // With no data, standard input is closed at once, so the child reads end of file immediately.
    if (pending.empty()) Pipe::closeFd(in.w);
  }
  setNonBlocking(out.r);
  setNonBlocking(err.r);

  auto deadline = std::chrono::steady_clock::now() + opts.timeout;
  // Without `signalWhen` there is nothing to send, so polling starts at the slower rate.
  bool signalled = !opts.signalWhen;
  while (out.r >= 0 || err.r >= 0) {
    if (!signalled && opts.signalWhen(res.out, res.err)) {
      signalled = true;
      for (int i = 0; i < opts.signalRepeat; ++i) {
        if (i) ::usleep(20000);
        ::kill(pid, opts.signalNumber);
      }
    }
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      res.timedOut = true;
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      break;
    }
    pollfd pfds[3] = {{out.r, POLLIN, 0}, {err.r, POLLIN, 0}, {in.w, POLLOUT, 0}};
    // 50 ms until the signal is sent, so `signalWhen` is asked often; 1 s after. poll ignores
    // entries whose fd is -1, such as a closed input.
    int rc = ::poll(pfds, 3, static_cast<int>(std::min<long long>(left.count(), signalled ? 1000 : 50)));
    if (rc < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      int& fd = i == 0 ? out.r : err.r;
      // POLLHUP with no data makes read return 0, which closes that end.
      if (fd < 0 || !(pfds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[8192];
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0)
        (i == 0 ? res.out : res.err).append(buf, static_cast<std::size_t>(n));
      else if (n == 0 || (errno != EAGAIN && errno != EINTR))
        Pipe::closeFd(fd);
    }
    if (in.w >= 0 && (pfds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t n = ::write(in.w, pending.data(), pending.size());
      if (n > 0) pending.remove_prefix(static_cast<std::size_t>(n));
      // With SIGPIPE ignored, a child that stopped reading gives EPIPE here, and the input is
      // simply dropped.
      if (pending.empty() || (n < 0 && errno != EAGAIN && errno != EINTR)) Pipe::closeFd(in.w);
    }
  }
  Pipe::closeFd(in.w);

  int status = 0;
  // Blocks until the child ends; after a timeout SIGKILL guarantees it does.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A signalled child leaves exitCode at -1 and sets `signal` instead.
  if (WIFEXITED(status)) res.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) res.signal = WTERMSIG(status);
  return res;
}

RunResult RunTamrix(const std::vector<std::string>& args, const RunOptions& opts) {
  std::vector<std::string> argv{TAMRIX_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  return Run(argv, opts);
}

}  // namespace tamrix::testsupport
