/*
 * Runs the gateway simulator as a child process for tests. Start creates a temporary directory,
 * builds the command line, spawns the program with its output redirected into that directory, and
 * polls two port files until both are written, the child dies, or kStartTimeout passes. Each
 * control call opens a new loopback connection in Exchange, sends one HTTP/1.1 request with
 * "Connection: close" and reads until end of file. `call` and getJSON turn every failure into
 * ADD_FAILURE and a false or empty result. Stop sends SIGTERM and then SIGKILL, and the destructor
 * stops the child and deletes the directory.
 */
#include "support/sim.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <thread>
#include <utility>

#include "util/fs.hpp"
#include "util/strings.hpp"

// Passed to posix_spawn, so the simulator gets the test process's current environment, including
// setenv changes.
extern char** environ;

namespace tamrix::testsupport {

namespace {

using namespace std::chrono_literals;

// Limits the wait for both port files; Start's timeout message repeats the 15s by hand.
constexpr auto kStartTimeout = 15s;
// Applies separately to the SIGTERM wait and to the SIGKILL wait in Stop.
constexpr auto kStopTimeout = 10s;
// In seconds, as SO_RCVTIMEO and SO_SNDTIMEO need; a stalled recv then fails instead of hanging.
constexpr int kIOTimeoutSec = 30;  // generous; only detects a hung simulator

// Reads a port number file; 0 while it does not exist yet (it is written atomically).
int ReadPort(const std::string& path) {
  // A missing file gives 0. TrimSpace drops the newline, so "43127\n" gives 43127, and atoi
  // returns 0 for empty or non-numeric text, which keeps Start polling.
  auto text = util::ReadFile(path);
  if (!text) return 0;
  return std::atoi(std::string(util::TrimSpace(*text)).c_str());
}

std::string ReadOrEmpty(const std::string& path) {
  auto text = util::ReadFile(path);
  return text ? *text : std::string();
}

// Waits for `pid` to end within `timeout`; returns its wait status, or nullopt.
std::optional<int> WaitPid(pid_t pid, std::chrono::milliseconds timeout) {
  // Returns -1 as a status when waitpid fails with something other than EINTR. A 0 ms timeout
  // performs exactly one check.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (r < 0 && errno != EINTR) return -1;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
}

// A status that is neither exited nor signaled gives -1.
int ExitCodeOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

errs::Result<pid_t> Spawn(const std::vector<std::string>& args, const std::string& dir) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Standard input is /dev/null; output and error go to truncated files, mode 0600, in `dir`,
  // which Stdout and Stderr read back.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, (dir + "/sim.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, (dir + "/sim.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // The test process may block or ignore signals (terminal tests do); the simulator needs
  // SIGTERM and SIGINT delivered.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGINT);
  // SIGPIPE also returns to its default, so an ignored disposition in the test process does not
  // carry over.
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  // posix_spawn does not search PATH, so argv[0] must be a path. rc is the error number itself,
  // not set in errno.
  int rc = posix_spawn(&pid, argv[0], &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return errs::fail(util::OsError("start", args[0], rc));
  return pid;
}

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL makes a closed peer report EPIPE instead of raising SIGPIPE; a zero-byte send
    // counts as failure.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// One HTTP/1.1 exchange with "Connection: close": the answer is everything up to EOF.
errs::Result<ControlAnswer> Exchange(int port, std::string_view method, std::string_view path,
                                     std::string_view body) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errs::fail(errs::Errorf("control socket: {}", std::strerror(errno)));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  timeval tv{kIOTimeoutSec, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return errs::fail(errs::Errorf("connect to the control port {}: {}", port, std::strerror(errno)));
  }
  std::string request = std::string(method) + " " + std::string(path) +
                        " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n";
  if (!body.empty()) request += "Content-Type: application/json\r\n";
  request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  request += body;
  if (!SendAll(fd, request))
    return errs::fail(errs::Errorf("send to the control port: {}", std::strerror(errno)));

  std::string raw;
  char buf[16384];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errs::fail(errs::Errorf("read from the control port: {}", std::strerror(errno)));
    // End of file ends the answer because the simulator closes the connection after answering.
    if (n == 0) break;
    raw.append(buf, static_cast<std::size_t>(n));
  }
  auto headEnd = raw.find("\r\n\r\n");
  // For "HTTP/1.1 204 No Content\r\n\r\n" every check passes and atoi at offset 9 reads 204,
  // stopping at the space. The size check ensures the three status digits exist.
  if (!raw.starts_with("HTTP/1.") || raw.size() < 12 || headEnd == std::string::npos) {
    return errs::fail(errs::Errorf("malformed control answer: {}", util::Quote(raw.substr(0, 200))));
  }
  // Headers are discarded; the body is the raw bytes after the blank line.
  ControlAnswer answer{std::atoi(raw.c_str() + 9), raw.substr(headEnd + 4)};
  return answer;
}

}  // namespace

errs::Result<SimProcess> SimProcess::Start(SimOptions opts) {
  // mkdtemp replaces the XXXXXX in place, so the string must be writable; data() is writable since
  // C++17.
  std::string tmpl = (std::filesystem::temp_directory_path() / "tamrix-sim-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return errs::fail(util::OsError("mkdtemp", tmpl, errno));
  // From here on, an early return destroys `sim`, whose destructor stops any started child and
  // removes the directory.
  SimProcess sim;
  sim.dir_ = tmpl;
  std::vector<std::string> args{opts.binary, "--port-file", sim.dir_ + "/port", "--control-port-file",
                                sim.dir_ + "/control-port"};
  if (opts.https) {
    sim.caFile_ = sim.dir_ + "/ca.pem";
    args.insert(args.end(), {"--https", "--ca-out", sim.caFile_});
  }
  for (const auto& a : opts.admins) args.insert(args.end(), {"--admin", a.name + ":" + a.password});
  for (const auto& a : opts.viewers) args.insert(args.end(), {"--viewer", a.name + ":" + a.password});
  if (!opts.tokenTTL.empty()) args.insert(args.end(), {"--token-ttl", opts.tokenTTL});
  args.insert(args.end(), opts.extraArgs.begin(), opts.extraArgs.end());
  TRY_ASSIGN(sim.pid_, Spawn(args, sim.dir_));

  auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  // Because of ||, the control port file is read only once the API port is nonzero; the loop ends
  // when both are nonzero.
  while ((sim.port_ = ReadPort(sim.dir_ + "/port")) == 0 ||
         (sim.controlPort_ = ReadPort(sim.dir_ + "/control-port")) == 0) {
    if (auto status = WaitPid(sim.pid_, 0ms)) {
      // The child was already reaped, so pid_ is cleared and Stop does not signal a pid that may
      // be reused.
      sim.pid_ = -1;
      return errs::fail(errs::Errorf("the simulator ended with exit code {} before listening: {}",
                                     ExitCodeOf(*status), sim.Stderr()));
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return errs::fail(errs::Errorf("the simulator did not listen within 15s: {}", sim.Stderr()));
    }
    std::this_thread::sleep_for(5ms);
  }
  sim.baseURL_ = std::string(opts.https ? "https" : "http") + "://127.0.0.1:" + std::to_string(sim.port_);
  return sim;
}

// The moved-from object gets pid -1 and an empty directory, so its destructor neither stops the
// child nor deletes files.
SimProcess::SimProcess(SimProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      port_(other.port_),
      controlPort_(other.controlPort_),
      dir_(std::exchange(other.dir_, {})),
      baseURL_(std::move(other.baseURL_)),
      caFile_(std::move(other.caFile_)) {}

SimProcess::~SimProcess() {
  // Stopping before remove_all means the simulator no longer writes into the directory; the
  // error_code overload ignores removal failures.
  Stop();
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

int SimProcess::Stop() {
  if (pid_ <= 0) return -1;
  // pid_ is cleared first, so a second Stop returns -1. The result is also -1 if the SIGKILL wait
  // times out.
  pid_t pid = std::exchange(pid_, -1);
  kill(pid, SIGTERM);
  auto status = WaitPid(pid, kStopTimeout);
  if (!status) {
    kill(pid, SIGKILL);
    status = WaitPid(pid, kStopTimeout);
  }
  return status ? ExitCodeOf(*status) : -1;
}

std::string SimProcess::Stdout() const {
  // The whole file is read on each call; once the directory is removed, the result is empty.
  return ReadOrEmpty(dir_ + "/sim.out");
}
std::string SimProcess::Stderr() const {
  return ReadOrEmpty(dir_ + "/sim.err");
}

errs::Result<ControlAnswer> SimProcess::Control(std::string_view method, std::string_view path,
                                                std::string_view body) {
  return Exchange(controlPort_, method, path, body);
}

bool SimProcess::call(std::string_view method, std::string_view path, std::string_view body) {
  auto answer = Control(method, path, body);
  if (!answer) {
    ADD_FAILURE() << method << " " << path << ": " << answer.error().text();
    return false;
  }
  // Any status outside 200–299 is a failure, with the answer body added to the message.
  if (answer->status < 200 || answer->status > 299) {
    ADD_FAILURE() << method << " " << path << " -> " << answer->status << ": " << answer->body;
    return false;
  }
  return true;
}

nlohmann::json SimProcess::getJSON(std::string_view path) {
  auto answer = Control("GET", path);
  // Unlike `call`, only exactly 200 is accepted.
  if (!answer || answer->status != 200) {
    ADD_FAILURE() << "GET " << path << ": " << (answer ? answer->body : answer.error().text());
    return {};
  }
  // Parses without exceptions; invalid JSON comes back as a discarded value instead of throwing.
  auto j = nlohmann::json::parse(answer->body, nullptr, false);
  if (j.is_discarded()) {
    ADD_FAILURE() << "GET " << path << ": not JSON: " << answer->body;
    return {};
  }
  return j;
}

nlohmann::json SimProcess::Requests() {
  return getJSON("/_sim/requests");
}
bool SimProcess::ClearRequests() {
  return call("DELETE", "/_sim/requests");
}
nlohmann::json SimProcess::Outbox() {
  return getJSON("/_sim/outbox");
}
nlohmann::json SimProcess::Documents() {
  return getJSON("/_sim/documents");
}
bool SimProcess::AddFault(const nlohmann::json& fault) {
  return call("POST", "/_sim/faults", fault.dump());
}
bool SimProcess::ClearFaults() {
  return call("DELETE", "/_sim/faults");
}
bool SimProcess::Reset() {
  return call("POST", "/_sim/reset");
}
bool SimProcess::ExpireTokens() {
  return call("POST", "/_sim/expire-tokens");
}

std::string SimProcess::Header(const nlohmann::json& request, std::string_view name) {
  if (!request.is_object() || !request.contains("headers")) return {};
  // Returns the first header whose name matches ignoring case and whose value is a string; a
  // non-object record or one without "headers" gives an empty string.
  for (const auto& [k, v] : request.at("headers").items()) {
    if (util::EqualFold(k, name) && v.is_string()) return v.get<std::string>();
  }
  return {};
}

}  // namespace tamrix::testsupport
