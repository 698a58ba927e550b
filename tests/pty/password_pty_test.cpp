// The password prompt in a process whose standard input is its controlling terminal: what the
// user sees, real Backspace and Ctrl+C/Ctrl+D keys, and the terminal modes afterwards.
#include <gtest/gtest.h>

#include "cli/password.hpp"
#include "pty/helpers/child.hpp"
#include "support/pty.hpp"

namespace tamrix {
namespace {

using namespace std::chrono_literals;
using testsupport::Pipe;
using testsupport::PtyProcess;

constexpr std::string_view kPrompt = "Password for admin@dev: ";

// A child that waits for `go`, reads a password from its terminal (prompt on standard error),
// reports it in hex and waits for `go` again before it exits, so the parent can look at the
// terminal before and after.
struct PasswordChild {
  Pipe go;
  bool fromStdin = false;

  errs::Result<PtyProcess> Start() {
    PtyProcess::Options opts;
    opts.env.push_back("TAMRIX_PASSWORD");  // unset: the terminal must be the source
    return PtyProcess::Fork(
        [this] {
          ptytest::StopOnSignals signals;
          ptytest::waitFor(go.r);
          auto r = cli::readPassword(fromStdin, "TAMRIX_PASSWORD", kPrompt, false, util::Stderr(), 0,
                                     signals.token());
          int code = r ? ptytest::report({}, r->view()) : ptytest::report(r.error());
          ptytest::waitFor(go.r);
          return code;
        },
        opts);
  }
  void Go() { ASSERT_EQ(::write(go.w, "g", 1), 1); }
};

// Waits until the child's terminal has echo switched off (the prompt's read has begun).
bool waitEchoOff(const PtyProcess& p) {
  auto deadline = std::chrono::steady_clock::now() + testsupport::kPtyTimeout;
  while (p.Modes().c_lflag & ECHO) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(PasswordOnTerminal, ReadsWhatWasTyped) {
  struct Case {
    const char* name;
    bool fromStdin;
    std::string keys;
    std::string want;
    bool prompt;  // the prompt shows and the input is not echoed
  };
  const Case cases[] = {
      // DEL is the terminal's own erase key; a backspace byte is edited out by the reader.
      {"prompt with Backspace and Ctrl+H editing", false, "x\x7fy\bs3cret\r", "s3cret", true},
      {"--password-stdin on a terminal: typed with echo, no prompt", true, "typed pw\r", "typed pw", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PasswordChild child;
    child.fromStdin = c.fromStdin;
    auto p = child.Start();
    ASSERT_TRUE(p) << p.error().text();
    const termios before = p->Modes();
    child.Go();
    if (c.prompt) {
      ASSERT_TRUE(p->WaitFor(kPrompt));
      ASSERT_TRUE(waitEchoOff(*p));
    }
    p->Write(c.keys);
    ASSERT_TRUE(p->WaitFor("result=" + ptytest::hex(c.want) + "\r\n")) << p->output();
    if (c.prompt) {
      EXPECT_EQ(p->output(), std::string(kPrompt) + "\r\nresult=" + ptytest::hex(c.want) + "\r\n")
          << "nothing typed is echoed; a newline follows the answer";
    } else {
      EXPECT_EQ(p->output().find(kPrompt), std::string::npos);
      EXPECT_NE(p->output().find(c.want), std::string::npos) << "echo stays on";
    }
    EXPECT_TRUE(testsupport::SameModes(p->Modes(), before));
    child.Go();
    EXPECT_EQ(p->Wait(), 0);
  }
}

TEST(PasswordOnTerminal, CtrlCAndCtrlDEndThePromptWithTheTerminalRestored) {
  struct Case {
    const char* name;
    std::string keys;
    std::string report;
    int exitCode;
  };
  const Case cases[] = {
      {"Ctrl+C interrupts at once", "half\x03", "error=interrupted", 130},
      {"Ctrl+D at once is end of input", "\x04", "error=read password: EOF", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PasswordChild child;
    auto p = child.Start();
    ASSERT_TRUE(p) << p.error().text();
    const termios before = p->Modes();
    child.Go();
    ASSERT_TRUE(p->WaitFor(kPrompt));
    ASSERT_TRUE(waitEchoOff(*p));
    p->Write(c.keys);
    ASSERT_TRUE(p->WaitFor(c.report + "\r\n")) << p->output();
    EXPECT_EQ(p->output(), std::string(kPrompt) + "\r\n" + c.report + "\r\n");
    EXPECT_TRUE(testsupport::SameModes(p->Modes(), before));
    child.Go();
    EXPECT_EQ(p->Wait(), c.exitCode);
  }
}

}  // namespace
}  // namespace tamrix
