/*
 * Tests the spinner at three levels. The model (initialModel, Init, Update, View) is a pure state
 * machine that turns messages into a new model plus a command. WithSpinner on a writer that is not
 * a character device must run the operation on the calling thread and write nothing. On a
 * pseudo-terminal, the operation runs on a worker while the display animates, reads keys in raw
 * mode and restores the terminal modes. SpinnerRun keeps the operation blocked behind a latch, so
 * tests can watch the display before releasing it with Finish.
 */
#include "tui/spinner.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <future>
#include <latch>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "support/pty.hpp"
#include "support/scoped_env.hpp"
#include "util/fs.hpp"

namespace tamrix::tui {
namespace {

using namespace std::chrono_literals;
using testsupport::PtyPair;

// SGR bold-on and reset, the sequences each frame is wrapped in when escapes are enabled.
constexpr std::string_view kBold = "\x1b[1m";
constexpr std::string_view kReset = "\x1b[0m";

// Expected drawing of frame i with escapes on; for example, boldFrame(1) is bold-on, the second
// glyph with its trailing blank, then reset.
std::string boldFrame(std::size_t i) {
  return std::string(kBold) + SpinnerFrames()[i] + std::string(kReset);
}

// ---- the model ---------------------------------------------------------------------------

TEST(SpinnerModel, InitialModelShowsFirstBoldFrameAndLabel) {
  auto m = initialModel("Verifying partner email...");
  EXPECT_FALSE(m.done);
  EXPECT_EQ(m.sp.interval, 100ms);
  EXPECT_EQ(m.View(), boldFrame(0) + " Verifying partner email...");
  // The frame ends in a blank, so two blanks stand between glyph and label.
  m.sp.style.escapes = false;
  EXPECT_EQ(m.View(), "⣾  Verifying partner email...");

  // Eight frames, each a braille glyph plus one blank; the tick test below depends on this count.
  const std::vector<std::string> want = {"⣾ ", "⣽ ", "⣻ ", "⢿ ", "⡿ ", "⣟ ", "⣯ ", "⣷ "};
  EXPECT_EQ(SpinnerFrames(), want);
}

TEST(SpinnerModel, InitStartsTicksThatCycleThroughEightFrames) {
  auto m = initialModel("x");
  Cmd cmd = m.Init();
  // Nine ticks go once around the eight frames and one further: step 8 gives 8 % 8 = 0, and step 9
  // lands on frame 1, which View then shows.
  for (std::size_t step = 1; step <= 9; ++step) {
    ASSERT_EQ(cmd.kind, Cmd::Kind::After);
    EXPECT_EQ(cmd.delay, 100ms);
    // Each After command carries the message to feed back; Update returns the next model together
    // with the next tick command.
    std::tie(m, cmd) = m.Update(cmd.msg);
    EXPECT_EQ(m.sp.frame, step % 8) << "step " << step;
  }
  EXPECT_EQ(m.View(), boldFrame(1) + " x");
}

TEST(SpinnerModel, UpdateHandlesDoneAndCtrlCOnly) {
  const auto base = initialModel("label");
  // The tick Init schedules carries this spinner's id and current tag, so Update treats it as its
  // own tick.
  const Msg ownTick = base.Init().msg;
  struct Case {
    const char* name;
    Msg msg;
    bool done;
    Cmd::Kind cmd;
    std::size_t frame;
  };
  // Only doneMsg and Ctrl+C quit, and only doneMsg sets done. A tick with a foreign id, or with a
  // tag other than the current one, is ignored and schedules no further tick.
  const Case cases[] = {
      {"done with success", doneMsg{}, true, Cmd::Kind::Quit, 0},
      {"done with an error", doneMsg{errs::UsageErrorf("boom")}, true, Cmd::Kind::Quit, 0},
      {"ctrl+c quits without done", KeyMsg{"ctrl+c"}, false, Cmd::Kind::Quit, 0},
      {"escape is ignored", KeyMsg{"esc"}, false, Cmd::Kind::None, 0},
      {"q is ignored", KeyMsg{"q"}, false, Cmd::Kind::None, 0},
      {"enter is ignored", KeyMsg{"enter"}, false, Cmd::Kind::None, 0},
      {"own tick advances", ownTick, false, Cmd::Kind::After, 1},
      {"tick of another spinner", TickMsg{base.sp.id + 1000, 0}, false, Cmd::Kind::None, 0},
      {"stale tick", TickMsg{base.sp.id, base.sp.tag + 1}, false, Cmd::Kind::None, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from the unchanged base, so the cases cannot affect one another.
    auto [m, cmd] = base.Update(c.msg);
    EXPECT_EQ(m.done, c.done) << c.name;
    EXPECT_EQ(cmd.kind, c.cmd) << c.name;
    EXPECT_EQ(m.sp.frame, c.frame) << c.name;
    EXPECT_EQ(m.View().empty(), c.done) << c.name << ": a done model draws nothing";
  }
}

// ---- without a character device ----------------------------------------------------------

struct Capture {
  // Thread the operation ran on, compared with the test thread to prove no worker was used.
  std::thread::id thread;
  int calls = 0;
};

TEST(WithSpinner, WithoutCharacterDeviceRunsOnCallerAndWritesNothing) {
  // Every target runs once with success and once with this error, to check that the error comes
  // back unwrapped.
  const errs::error failure = errs::NetworkErrorf("connection refused");
  char fileTemplate[] = "/tmp/spinner-test-XXXXXX";
  // mkstemp gives a regular file; unlinking it at once leaves the descriptor usable with nothing
  // left behind on disk.
  int file = ::mkstemp(fileTemplate);
  ASSERT_GE(file, 0);
  ::unlink(fileTemplate);
  // A pipe is not a character device either; its read end is made non-blocking, so the emptiness
  // check below returns at once instead of hanging.
  testsupport::Pipe pipe;
  ASSERT_GE(pipe.r, 0);
  ::fcntl(pipe.r, F_SETFL, O_NONBLOCK);

  util::StringWriter buffer;
  util::FdWriter pipeWriter(pipe.w);
  util::FdWriter fileWriter(file);
  struct Target {
    const char* name;
    util::Writer* w;
  };
  const Target targets[] = {{"buffer", &buffer}, {"pipe", &pipeWriter}, {"regular file", &fileWriter}};

  for (const auto& t : targets) {
    // An empty errs::error stands for success; a non-empty one is returned through errs::fail.
    for (const errs::error& want : {errs::error{}, failure}) {
      Capture cap;
      // A default-constructed stop token can never be stopped, so only the writer type decides how
      // WithSpinner behaves.
      auto r = WithSpinner(std::stop_token{}, *t.w, "Working...", [&](std::stop_token) -> errs::Result<void> {
        cap.thread = std::this_thread::get_id();
        ++cap.calls;
        if (want) return errs::fail(want);
        return {};
      });
      EXPECT_EQ(cap.calls, 1) << t.name;
      EXPECT_EQ(cap.thread, std::this_thread::get_id()) << t.name;
      if (want) {
        ASSERT_FALSE(r) << t.name;
        EXPECT_EQ(r.error().record(), want.record()) << t.name << ": the error is not wrapped";
      } else {
        EXPECT_TRUE(r) << t.name;
      }
    }
  }
  EXPECT_EQ(buffer.str(), "");
  char c;
  // With O_NONBLOCK set, read on an empty pipe whose write end is still open returns -1 rather
  // than blocking or returning 0.
  EXPECT_EQ(::read(pipe.r, &c, 1), -1) << "the pipe stays empty";
  // Seeking to the end returns the file size, so 0 shows that nothing was written.
  EXPECT_EQ(::lseek(file, 0, SEEK_END), 0) << "the file stays empty";
  ::close(file);
}

TEST(WithSpinner, NullDeviceCountsAsCharacterDevice) {
  // /dev/null is a character device but no terminal; WithSpinner still hands the operation to a
  // worker thread.
  int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  util::FdWriter devnull(fd);
  std::thread::id opThread;
  auto r = WithSpinner(
      std::stop_token{}, devnull, "x",
      [&](std::stop_token) -> errs::Result<void> {
        opThread = std::this_thread::get_id();
        return {};
      },
      -1);
  EXPECT_TRUE(r);
  EXPECT_NE(opThread, std::this_thread::get_id()) << "the operation runs on the worker";
  ::close(fd);
}

// ---- on a pseudo-terminal ----------------------------------------------------------------

// One WithSpinner call on the slave of `pty`, run from a second thread while the test plays the
// user on the master. The operation blocks until Finish opens its gate, then returns `opResult`.
class SpinnerRun {
 public:
  // std::async starts WithSpinner at once on its own thread, writing to the slave through writer_
  // and also handing it the slave descriptor.
  SpinnerRun(PtyPair& pty, std::string label, errs::error opResult) : writer_(pty.slave()) {
    result_ = std::async(std::launch::async, [this, &pty, label, opResult] {
      return WithSpinner(
          stop_.get_token(), writer_, label,
          [this, opResult](std::stop_token st) -> errs::Result<void> {
            opThread = std::this_thread::get_id();
            {
              std::lock_guard lock(mu_);
              // Stored under mu_ because the operation thread writes the token while the test
              // thread reads it through OpStopRequested.
              opStop_ = st;
            }
            // Blocks until Finish or the destructor counts the latch down, so the display stays
            // active while the test observes it.
            gate_.wait();
            // Set only after the gate opens, so reading false proves the operation is still
            // blocked.
            opReturned = true;
            if (opResult) return errs::fail(opResult);
            return {};
          },
          pty.slave());
    });
  }
  // Never leaves a blocked operation behind, also when an assertion ended the test early.
  ~SpinnerRun() {
    // opened_ prevents a second count_down on the one-count latch, because counting a std::latch
    // below zero is undefined.
    if (!opened_) gate_.count_down();
    // Waits for the worker before any member is destroyed, because the worker uses mu_, gate_ and
    // writer_.
    if (result_.valid()) result_.wait();
  }

  // Stops the token passed to WithSpinner, which cancels the display from outside.
  void RequestStop() { stop_.request_stop(); }
  bool ReturnedWithin(std::chrono::milliseconds d) {
    return result_.wait_for(d) == std::future_status::ready;
  }
  // Lets the operation return and collects WithSpinner's result.
  errs::Result<void> Finish() {
    opened_ = true;
    gate_.count_down();
    EXPECT_TRUE(ReturnedWithin(testsupport::kPtyTimeout)) << "WithSpinner hangs";
    // After get the future is no longer valid, so the destructor skips its wait.
    return result_.get();
  }

  std::thread::id opThread;
  // Atomic because the operation thread writes it while the test thread reads it.
  std::atomic<bool> opReturned = false;
  // Whether the token the operation was handed (set before it blocks) has been stopped.
  bool OpStopRequested() {
    std::lock_guard lock(mu_);
    return opStop_.stop_requested();
  }

 private:
  std::mutex mu_;
  std::stop_token opStop_;
  util::FdWriter writer_;
  std::stop_source stop_;
  // A single count: one count_down, from Finish or the destructor, releases the operation.
  std::latch gate_{1};
  bool opened_ = false;
  std::future<errs::Result<void>> result_;
};

class SpinnerOnPty : public ::testing::Test {
 protected:
  void SetUp() override {
    // Opens the pty at cols_ columns; subclasses change cols_ before calling this.
    auto p = PtyPair::Open(cols_);
    ASSERT_TRUE(p) << p.error().text();
    pty_.emplace(std::move(*p));
    // Terminal modes before any spinner runs, compared later to check that raw mode was entered
    // and then undone.
    before_ = pty_->Modes();
  }

  int cols_ = 80;
  std::optional<PtyPair> pty_;
  termios before_{};
};

using testsupport::ScopedEnv;

TEST_F(SpinnerOnPty, AnimatesFramesAndLabelThenClearsLineWhenDone) {
  SpinnerRun run(*pty_, "Uploading document...", {});
  // The second frame proves the animation runs while the operation is still blocked.
  ASSERT_TRUE(pty_->WaitFor(boldFrame(0) + " Uploading document...")) << pty_->output();
  // Each redraw returns to column 0 and erases the line before drawing the next frame and the
  // label.
  ASSERT_TRUE(pty_->WaitFor("\r\x1b[2K" + boldFrame(1) + " Uploading document...")) << pty_->output();
  EXPECT_TRUE(pty_->output().starts_with("\x1b[?25l")) << "the cursor is hidden while drawing";
  EXPECT_FALSE(testsupport::SameModes(pty_->Modes(), before_)) << "keys are read in raw mode";

  EXPECT_TRUE(run.Finish());
  EXPECT_NE(run.opThread, std::this_thread::get_id());
  // Gives the final clearing bytes time to reach the master before the tail of the output is
  // checked.
  pty_->ReadFor(50ms);
  EXPECT_TRUE(pty_->output().ends_with("\r\x1b[2K\x1b[?25h")) << "line cleared, cursor shown";
  EXPECT_TRUE(testsupport::SameModes(pty_->Modes(), before_));
}

TEST_F(SpinnerOnPty, OperationThatReturnsAtOnceLeavesAnEmptyLine) {
  SpinnerRun run(*pty_, "Quick...", {});
  EXPECT_TRUE(run.Finish());
  pty_->ReadFor(50ms);
  EXPECT_TRUE(pty_->output().ends_with("\r\x1b[2K\x1b[?25h")) << pty_->output();
}

TEST_F(SpinnerOnPty, CtrlCStopsTheDisplayAndTheOperation) {
  const errs::error failure = errs::ServerErrorf("gateway returned 502");
  SpinnerRun run(*pty_, "Signing in...", failure);
  ASSERT_TRUE(pty_->WaitFor("Signing in..."));

  // Other keys change nothing: the animation goes on.
  pty_->Write("q\x1b\r");
  // Output so far is dropped, so the next wait only matches redraws made after the keys were
  // typed.
  pty_->ClearOutput();
  ASSERT_TRUE(pty_->WaitFor("\x1b[2K")) << "still redrawing after q, Escape and Enter";

  EXPECT_FALSE(run.OpStopRequested());
  // Ctrl+C arrives as the byte 0x03 and reaches the spinner's key reader.
  pty_->Write("\x03");
  // After Ctrl+C the line is kept rather than erased: the output ends with the label, a line break
  // and the cursor being shown again.
  ASSERT_TRUE(pty_->WaitFor(" Signing in...\r\n\x1b[?25h")) << "the last frame and label stay";
  // Only the display has ended; WithSpinner still waits for the blocked operation.
  EXPECT_FALSE(run.ReturnedWithin(200ms)) << "waits for the operation";
  EXPECT_FALSE(run.opReturned);
  EXPECT_TRUE(run.OpStopRequested()) << "Ctrl+C stops the operation, as SIGINT does";
  EXPECT_TRUE(testsupport::SameModes(pty_->Modes(), before_)) << "keys mode ends with the display";

  // Anything past this mark was written after Ctrl+C, and it must stay empty.
  const std::size_t mark = pty_->output().size();
  auto r = run.Finish();
  ASSERT_FALSE(r);
  // Even after Ctrl+C, the operation's own error is what WithSpinner returns.
  EXPECT_EQ(r.error().record(), failure.record()) << "the operation's own result";
  pty_->ReadFor(50ms);
  EXPECT_EQ(pty_->output().substr(mark), "") << "nothing drawn after Ctrl+C";
}

TEST_F(SpinnerOnPty, ResultRulesWhenTheOperationFailsOrTheDisplayIsCanceled) {
  const errs::error failure = errs::AuthErrorf("invalid credentials");
  struct Case {
    const char* name;
    bool cancel;
    errs::error op;
    const char* uiLine;  // expected at the end of the output, or nullptr when none may appear
  };
  // Only a cancel with a successful operation prints the interruption line, while the result
  // itself is still success. When the operation fails, its error is returned and no ui error line
  // appears.
  const Case cases[] = {
      {"done normally, operation failed", false, failure, nullptr},
      {"canceled, operation succeeded", true, {}, "spinner ui error: interrupted\r\n"},
      {"canceled, operation failed", true, failure, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one pty, so earlier output is cleared first.
    pty_->ClearOutput();
    SpinnerRun run(*pty_, "Registering partner...", c.op);
    ASSERT_TRUE(pty_->WaitFor("Registering partner..."));
    if (c.cancel) {
      run.RequestStop();
      ASSERT_TRUE(pty_->WaitFor("\r\x1b[2K\x1b[?25h")) << "the display ends at once";
    }
    auto r = run.Finish();
    if (c.op) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().record(), c.op.record()) << "the operation's error, unchanged";
    } else {
      EXPECT_TRUE(r);
    }
    pty_->ReadFor(50ms);
    if (c.uiLine) {
      EXPECT_TRUE(pty_->output().ends_with(c.uiLine)) << pty_->output();
    } else {
      EXPECT_EQ(pty_->output().find("spinner ui error"), std::string::npos) << pty_->output();
    }
    EXPECT_TRUE(testsupport::SameModes(pty_->Modes(), before_));
  }
}

class NarrowSpinnerOnPty : public SpinnerOnPty {
 protected:
  void SetUp() override {
    // Set before the base SetUp, which opens the pty at this width.
    cols_ = 12;
    SpinnerOnPty::SetUp();
  }
};

TEST_F(NarrowSpinnerOnPty, LineIsCutToTheTerminalWidth) {
  // 12 columns, one kept free so the cursor never wraps: frame (2) + blank + 8 of the label.
  SpinnerRun run(*pty_, "Creating verification document...", {});
  // 2 frame cells + 1 blank + 8 label cells = 11, one less than 12. The visible label therefore
  // ends at Creating, directly followed by the reset.
  ASSERT_TRUE(pty_->WaitFor(" Creating" + std::string(kReset))) << pty_->output();
  // The blank after Creating would take the twelfth cell, so it must never be written.
  EXPECT_EQ(pty_->output().find("Creating "), std::string::npos);
  EXPECT_TRUE(run.Finish());
}

TEST_F(SpinnerOnPty, DumbTerminalGetsNoEscapeSequences) {
  ScopedEnv term("TERM", "dumb");
  SpinnerRun run(*pty_, "Working...", {});
  // Without escapes, redraws still start with a carriage return; the second frame before the two
  // blanks shows the animation runs.
  ASSERT_TRUE(pty_->WaitFor("\r⣽  Working...")) << pty_->output();
  EXPECT_TRUE(run.Finish());
  pty_->ReadFor(50ms);
  EXPECT_EQ(pty_->output().find('\x1b'), std::string::npos) << pty_->output();
  // Instead of an erase sequence, the line is overwritten with 13 blanks between carriage returns:
  // 2 frame cells, 1 blank and the 10 characters of the label.
  EXPECT_TRUE(pty_->output().ends_with("\r" + std::string(13, ' ') + "\r")) << "blanked, not erased";
}

}  // namespace
}  // namespace tamrix::tui
