// The spinner in a process whose standard streams are a real terminal: keys come from the
// controlling terminal (default input), signals reach the process, and the terminal modes are
// checked from the outside.
#include <gtest/gtest.h>

#include "pty/helpers/child.hpp"
#include "support/pty.hpp"
#include "tui/spinner.hpp"

namespace tamrix {
namespace {

using namespace std::chrono_literals;
using testsupport::Pipe;
using testsupport::PtyProcess;

// A child that waits for `go`, runs WithSpinner on standard error with an operation that blocks
// until `release` gets a byte (and then returns `opErr`, or the cancellation error when
// `observeStop` and a stop was requested), reports, and waits for `go` again before it exits so
// the parent can look at the terminal first.
struct SpinnerChild {
  Pipe go;
  Pipe release;
  bool observeStop = false;
  bool stderrToPipe = false;
  Pipe errPipe;

  errs::Result<PtyProcess> Start(std::string label) {
    return PtyProcess::Fork([this, label] {
      ptytest::StopOnSignals signals;
      if (stderrToPipe) ::dup2(errPipe.w, 2);
      ptytest::waitFor(go.r);
      auto stop = signals.token();
      auto r =
          tui::WithSpinner(stop, util::Stderr(), label, [&](std::stop_token opStop) -> errs::Result<void> {
            ptytest::waitFor(release.r);
            if (observeStop && opStop.stop_requested()) return errs::fail(errs::error::canceled());
            return {};
          });
      int code = ptytest::report(r ? errs::error{} : r.error());
      ptytest::waitFor(go.r);
      return code;
    });
  }
  void Go() { ASSERT_EQ(::write(go.w, "g", 1), 1); }
  void Release() { ASSERT_EQ(::write(release.w, "r", 1), 1); }
};

TEST(SpinnerOnTerminal, DrawsOnStderrReadsKeysInRawModeAndRestoresEverything) {
  SpinnerChild child;
  auto p = child.Start("Creating verification document...");
  ASSERT_TRUE(p) << p.error().text();
  const termios before = p->Modes();
  child.Go();

  ASSERT_TRUE(p->WaitFor("\x1b[1m⣽ \x1b[0m Creating verification document...")) << p->output();
  EXPECT_FALSE(p->Modes().c_lflag & (ECHO | ICANON | ISIG)) << "Ctrl+C is a key while drawing";

  child.Release();
  ASSERT_TRUE(p->WaitFor("result=\r\n")) << p->output();
  EXPECT_NE(p->output().find("\r\x1b[2K\x1b[?25hresult="), std::string::npos)
      << "line cleared and cursor shown before anything else is written";
  EXPECT_TRUE(testsupport::SameModes(p->Modes(), before));
  child.Go();
  EXPECT_EQ(p->Wait(), 0);
}

// Ctrl+C is the user's interrupt: the display ends at once and the operation is told to stop,
// exactly as SIGINT would; WithSpinner still waits for it to return.
TEST(SpinnerOnTerminal, CtrlCStopsTheDisplayAndTheOperation) {
  SpinnerChild child;
  child.observeStop = true;
  auto p = child.Start("Signing in...");
  ASSERT_TRUE(p) << p.error().text();
  const termios before = p->Modes();
  child.Go();
  ASSERT_TRUE(p->WaitFor("Signing in..."));

  p->Write("\x03");
  ASSERT_TRUE(p->WaitFor(" Signing in...\r\n\x1b[?25h")) << "frame and label stay on screen";
  const std::size_t mark = p->output().size();
  p->ReadFor(300ms);
  EXPECT_EQ(p->OutputSince(mark), "") << "no more frames, and WithSpinner still waits";
  EXPECT_TRUE(testsupport::SameModes(p->Modes(), before));

  child.Release();
  ASSERT_TRUE(p->WaitFor("error=interrupted\r\n")) << p->output();
  child.Go();
  EXPECT_EQ(p->Wait(), 130) << "the operation saw the stop request";
}

TEST(SpinnerOnTerminal, InterruptSignalEndsTheDisplayAtOnceAndTheOperationsErrorWins) {
  SpinnerChild child;
  child.observeStop = true;
  auto p = child.Start("Registering partner...");
  ASSERT_TRUE(p) << p.error().text();
  const termios before = p->Modes();
  child.Go();
  ASSERT_TRUE(p->WaitFor("Registering partner..."));

  p->Signal(SIGINT);
  ASSERT_TRUE(p->WaitFor("\r\x1b[2K\x1b[?25h")) << "cleared while the operation still runs";
  EXPECT_TRUE(testsupport::SameModes(p->Modes(), before));
  child.Release();
  ASSERT_TRUE(p->WaitFor("error=interrupted\r\n")) << p->output();
  EXPECT_EQ(p->output().find("spinner ui error"), std::string::npos);
  child.Go();
  EXPECT_EQ(p->Wait(), 130);
}

TEST(SpinnerOnTerminal, StderrOnAPipeShowsNothingAndLeavesTheTerminalAlone) {
  SpinnerChild child;
  child.stderrToPipe = true;
  auto p = child.Start("Verifying partner email...");
  ASSERT_TRUE(p) << p.error().text();
  child.errPipe.CloseWrite();
  const termios before = p->Modes();
  child.Go();
  child.Release();
  ASSERT_TRUE(p->WaitFor("result=\r\n")) << p->output();
  EXPECT_TRUE(testsupport::SameModes(p->Modes(), before)) << "no raw mode without a display";
  child.Go();
  EXPECT_EQ(p->Wait(), 0);
  EXPECT_EQ(p->output(), "result=\r\n");
  char c;
  EXPECT_EQ(::read(child.errPipe.r, &c, 1), 0) << "nothing written to standard error";
}

}  // namespace
}  // namespace tamrix
