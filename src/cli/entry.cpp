#include "cli/entry.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <new>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "cli/command.hpp"
#include "cli/factory.hpp"
#include "cli/password.hpp"
#include "cli/root.hpp"
#include "errs/errs.hpp"
#include "output/output.hpp"
#include "tui/terminal.hpp"
#include "util/io.hpp"
#include "util/strings.hpp"
#include "util/wiping_alloc.hpp"
#include "version/version.hpp"

namespace tamrix::cli {

namespace {

// Blocks the signals the watcher handles in this thread and every thread started later, so that
// only the watcher receives them.
sigset_t blockInterrupts() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP}) sigaddset(&set, sig);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return set;
}

// Ends the process with `sig` as its default action would, once the terminal is as it was.
[[noreturn]] void dieOf(int sig) {
  tui::RestoreForSignal();
  ::signal(sig, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  ::raise(sig);
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);  // delivers it here and now
  std::_Exit(128 + sig);
}

// SIGINT, SIGTERM and SIGHUP (the terminal went away) cancel the invocation: the first one
// requests `stop`, the second `again` (which only a batch listens to); later ones are swallowed. SIGQUIT ends
// the process at once, after the terminal is restored (no core file: the process is not dumpable). SIGTSTP
// (Ctrl+Z at a prompt, or kill -TSTP) restores the terminal, stops the process, and on SIGCONT sets the
// prompt's or form's modes again and redraws, as full-screen terminal programs do. The thread is detached: it
// waits for ever and ends with the process.
void startSignalWatcher(sigset_t set, std::stop_source stop, std::stop_source again) {
  std::thread([set, stop, again]() mutable {
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      switch (sig) {
        case SIGQUIT:
          dieOf(SIGQUIT);
        case SIGTSTP:
          tui::RestoreForSignal();
          // Sent to this thread, the stop takes it before the call returns, so the modes are set
          // again only after SIGCONT. Sent to the process (kill), it may be taken by another
          // thread while this one runs on and sets the prompt's modes again before it stops.
          ::raise(SIGSTOP);
          tui::ReapplyAfterResume();
          break;
        default:
          if (!stop.request_stop()) again.request_stop();
      }
    }
  }).detach();
}

// Messages quote the gateway and files: their control characters are shown, not obeyed.
void printError(const errs::error& err) {
  std::string text = "error: " + output::ErrorText(err) + "\n";
  if (const errs::Error* rec = err.record(); rec && !rec->Hint.empty()) {
    text += "hint:  " + util::EscapeControls(rec->Hint) + "\n";
  }
  (void)util::Stderr().Write(text);
}

// A core file would hold whatever the command holds at that moment: the password, the token. As
// ssh-agent and gpg-agent do, the process is never dumped (nor attached to by another process of
// the same user); a debugger run as root still can.
// A standard descriptor the caller closed (`tamrix >&-`) is taken by /dev/null opened the other way
// round: no file opened later (the audit log, the token cache) gets its number and receives what
// was meant for the terminal, and every use of it still fails as on the closed descriptor.
void holdClosedStandardDescriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int held = open("/dev/null", (fd == STDIN_FILENO ? O_WRONLY : O_RDONLY) | O_CLOEXEC);
    if (held < 0 || held == fd) continue;
    (void)dup2(held, fd);
    (void)close(held);
  }
}

// One malloc arena for every thread. The gateway call runs on a worker thread; in an arena of
// its own, each allocation past the arena's top grows it by a page with an mprotect call, about
// 120 of them for one TLS request (libcurl's and OpenSSL's allocations). The main arena grows in
// steps of 128 KiB. The threads of a batch spend their time waiting on the network, not on the
// arena's lock.
void useOneMallocArena() {
  ::mallopt(M_ARENA_MAX, 1);
}

void forbidCoreDumps() {
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  const struct rlimit none {};
  ::setrlimit(RLIMIT_CORE, &none);
}

}  // namespace

int RunMain(int argc, char** argv) {
  holdClosedStandardDescriptors();
  useOneMallocArena();
  forbidCoreDumps();
  // A password or token handed over in the environment leaves it at once: other processes of
  // the user (or root) could read it in /proc/<pid>/environ while the command runs.
  takeSecretEnv();
  // A closed pipe on stdout or stderr is an ordinary write error (EPIPE), not a silent death.
  signal(SIGPIPE, SIG_IGN);
  sigset_t set = blockInterrupts();
  std::stop_source stop;
  std::stop_source again;
  startSignalWatcher(set, stop, again);

  const auto v = version::BuildValues();
  auto factory = NewFactory(stop.get_token(), util::IoStreams(), again.get_token());
  auto root = NewRoot(*factory, v.version, v.commit, v.date);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  ExecContext ctx(stop.get_token(), factory->io);

  // Failures are values; an exception that still gets here (out of memory, a library's own)
  // ends the command with an internal error instead of std::terminate and a core dump.
  errs::Result<void> result;
  try {
    result = root->Execute(ctx, args);
  } catch (const std::bad_alloc&) {
    result = errs::fail(errs::New(errs::CatInternal, "INTERNAL_ERROR", "internal error: out of memory"));
  } catch (const std::exception& ex) {
    result = errs::fail(
        errs::New(errs::CatInternal, "INTERNAL_ERROR", std::string("internal error: ") + ex.what()));
  } catch (...) {
    result = errs::fail(errs::New(errs::CatInternal, "INTERNAL_ERROR", "internal error: unknown exception"));
  }
  // A password or token handed over in the environment, or left in the frames of the calls
  // that used it, does not outlive the command.
  for (const char* name : kSecretEnvVars) scrubEnv(name);
  wipeSecretEnv();
  util::WipeStack();
  if (!result) {
    printError(result.error());
    return errs::ExitCodeFor(result.error());
  }
  return 0;
}

}  // namespace tamrix::cli
