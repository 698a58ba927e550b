/*
 * Tests the password helpers: SecretBuffer wiping, growth and moves; scrubEnv zeroing environment
 * strings in place; and readPassword's sources. With the stdin switch on, readPassword reads one
 * line from the given descriptor and stops there. Otherwise it takes a non-empty environment
 * variable, refuses when prompting is off or input is not a terminal, and else prompts on a
 * terminal with echo off. PromptOnPty runs the prompt on a second thread against a pseudo-terminal
 * and types only after echo is off. Its shared stop_source cancels a reader that is still waiting.
 */
#include "cli/password.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "support/pty.hpp"
#include "support/scoped_env.hpp"

namespace tamrix::cli {
namespace {

using namespace std::chrono_literals;
using testsupport::PtyPair;

// This name is passed to readPassword as its variable and appears verbatim in the expected refusal
// messages.
constexpr const char* kEnv = "TAMRIX_PASSWORD_UNIT_TEST";

using testsupport::ScopedEnv;

// A temporary file holding `content`, open for reading at its start.
class InputFile {
 public:
  // mkstemp creates and opens the file, and the immediate unlink removes its name. The data then
  // lives only as long as fd, which the destructor closes.
  explicit InputFile(std::string_view content) {
    char path[] = "/tmp/password-test-XXXXXX";
    fd = ::mkstemp(path);
    ::unlink(path);
    // A short write fails the case here instead of producing a confusing mismatch later. The lseek
    // that follows rewinds so the reader starts at byte 0.
    EXPECT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    ::lseek(fd, 0, SEEK_SET);
  }
  ~InputFile() { ::close(fd); }
  // What a later reader of the descriptor still gets.
  std::string Rest() const {
    // Reads from wherever readPassword left the offset up to end of file. An empty result means
    // everything was consumed, and "second\n" means reading stopped right after the first line.
    std::string rest;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) rest.append(buf, static_cast<std::size_t>(n));
    return rest;
  }
  int fd = -1;
};

// Checks the whole shape of a usage refusal: category, code name, exact message, no hint, and exit
// code 2. Its ASSERTs return only from this helper, so the caller's loop goes on.
void expectUsageError(const errs::Result<SecretBuffer>& r, std::string_view message) {
  ASSERT_FALSE(r) << "got a password instead of: " << message;
  const errs::Error* e = errs::AsError(r.error());
  ASSERT_NE(e, nullptr) << r.error().text();
  EXPECT_EQ(e->Cat, errs::CatUsage);
  EXPECT_EQ(errs::CodeName(e->Code), "USAGE_ERROR");
  EXPECT_EQ(e->Message, message);
  EXPECT_EQ(e->Hint, "");
  EXPECT_EQ(errs::ExitCodeFor(r.error()), 2);
}

// ---- SecretBuffer ------------------------------------------------------------------------

TEST(SecretBuffer, WipeZeroesEveryByteAndEmpties) {
  // "hunter2" is 7 bytes, so after the wipe the same 7 bytes of storage must all read as zero even
  // though the buffer reports empty.
  SecretBuffer b("hunter2");
  const char* bytes = b.data();  // the storage stays owned by `b` after the wipe
  wipe(b);
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(std::string(bytes, 7), std::string(7, '\0'));

  // Push two bytes and pop one. The popped position must then read as zero, so a shrink leaves no
  // trace of the removed byte.
  b.push_back('x');
  b.push_back('y');
  b.pop_back();
  EXPECT_EQ(b.view(), "x");
  EXPECT_EQ(b.data()[1], '\0') << "a removed byte is zeroed";
}

TEST(SecretBuffer, GrowsAndMovesWithoutLosingBytes) {
  SecretBuffer b;
  std::string want;
  // 1000 bytes cycling through a to z, so a byte lost or reordered while the buffer grows shows up
  // as a mismatch with want.
  for (int i = 0; i < 1000; ++i) {
    b.push_back(static_cast<char>('a' + i % 26));
    want.push_back(static_cast<char>('a' + i % 26));
  }
  EXPECT_EQ(b.view(), want);
  // After the move, the source must be empty. The move assignment below must replace the 1000
  // bytes with the short value.
  SecretBuffer moved = std::move(b);
  EXPECT_EQ(moved.view(), want);
  EXPECT_TRUE(b.empty());  // NOLINT(bugprone-use-after-move): moved-from state is specified
  moved = SecretBuffer("short");
  EXPECT_EQ(moved.view(), "short");
}

// The strings of an environment we own (as the block a process starts with), duplicates included.
TEST(ScrubEnv, ZeroesEveryCopyOfTheValueInPlaceAndUnsets) {
  char first[] = "TAMRIX_PASSWORD=hunter2";
  char other[] = "TAMRIX_PASSWORDS=keep";
  char again[] = "TAMRIX_PASSWORD=second";
  char home[] = "HOME=/home/op";
  // The block is made of writable local arrays, so scrubEnv can overwrite the strings in place.
  // Two TAMRIX_PASSWORD entries model a duplicated variable, and TAMRIX_PASSWORDS shares the name
  // as a prefix.
  char* block[] = {first, other, again, home, nullptr};
  char** saved = environ;
  environ = block;
  scrubEnv("TAMRIX_PASSWORD");
  // getenv searches whatever environ points at, so both lookups must run before the real
  // environment is restored.
  const char* stillSet = ::getenv("TAMRIX_PASSWORD");
  const std::string keep = ::getenv("TAMRIX_PASSWORDS") ? ::getenv("TAMRIX_PASSWORDS") : "";
  environ = saved;

  EXPECT_EQ(stillSet, nullptr);
  // Offset 16 skips "TAMRIX_PASSWORD=" (15 characters plus '='). The 7 bytes of "hunter2" and the
  // 6 bytes of "second" must both be zeroed.
  EXPECT_EQ(std::string(first + 16, 7), std::string(7, '\0'));
  EXPECT_EQ(std::string(again + 16, 6), std::string(6, '\0'));
  EXPECT_EQ(keep, "keep") << "a variable whose name only starts the same is not touched";
  EXPECT_STREQ(home, "HOME=/home/op");
}

// ---- --password-stdin --------------------------------------------------------------------

TEST(ReadPassword, StdinTakesTheFirstLineWithoutItsLineEnd) {
  // The environment variable must never be consulted once standard input was chosen.
  ScopedEnv env(kEnv, "from-env");
  struct Case {
    const char* name;
    std::string input;
    std::string want;
    std::string rest;  // left unread on the descriptor
  };
  // Only a line feed ends the line, and a run of CRs just before it is dropped. A CR elsewhere and
  // any blanks are kept, so nothing is trimmed. Empty input gives an empty password instead of an
  // error.
  const Case cases[] = {
      {"plain line", "s3cret\n", "s3cret", ""},
      {"CR LF", "pw\r\n", "pw", ""},
      {"run of CRs before LF", "pw\r\r\n", "pw", ""},
      {"trailing blank kept", "pw \n", "pw ", ""},
      {"leading blank kept", " pw\n", " pw", ""},
      {"inner CR kept", "a\rb\n", "a\rb", ""},
      {"only the first line", "first\nsecond\n", "first", "second\n"},
      {"empty input is an empty password", "", "", ""},
      {"empty first line", "\nsecond\n", "", "second\n"},
      {"no line end", "no-newline", "no-newline", ""},
      {"long line", std::string(70000, 'p') + "\nx", std::string(70000, 'p'), "x"},
  };
  for (const auto& c : cases) {
    InputFile in(c.input);
    util::StringWriter promptOut;
    // Stdin mode is on while kEnv is set to "from-env", so a result of "from-env" would show the
    // variable was wrongly consulted. A prompt text is given, but nothing may be written for it.
    auto r = readPassword(true, kEnv, "Password: ", false, promptOut, in.fd);
    ASSERT_TRUE(r) << c.name << ": " << r.error().text();
    EXPECT_EQ(r->view(), c.want) << c.name;
    EXPECT_EQ(in.Rest(), c.rest) << c.name << ": nothing after the line is consumed";
    EXPECT_EQ(promptOut.str(), "") << c.name << ": no prompt for standard input";
  }
}

TEST(ReadPassword, StdinFromPipeAndItsFailures) {
  testsupport::Pipe pipe;
  util::StringWriter out;
  // "piped\nnext" is 10 bytes. Only "piped" is expected back.
  ASSERT_EQ(::write(pipe.w, "piped\nnext", 10), 10);
  auto r = readPassword(true, kEnv, "", false, out, pipe.r);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->view(), "piped");

  // A directory descriptor makes the read fail. The failure is reported as a usage error with the
  // system's "is a directory" text.
  int dir = ::open("/tmp", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  expectUsageError(readPassword(true, kEnv, "", false, out, dir),
                   "read password from stdin: read /dev/stdin: is a directory");
  ::close(dir);

  // An open pipe with no data: a stop request ends the wait at once.
  testsupport::Pipe idle;
  std::stop_source stop;
  // The stop may land before or during the wait on the empty pipe. The call is expected to come
  // back canceled, with exit code 130, either way.
  std::jthread canceler([&] { stop.request_stop(); });
  auto canceled = readPassword(true, kEnv, "", false, out, idle.r, stop.get_token());
  ASSERT_FALSE(canceled);
  EXPECT_TRUE(errs::IsCanceled(canceled.error()));
  EXPECT_EQ(errs::ExitCodeFor(canceled.error()), 130);
}

// ---- environment variable and the refusals -----------------------------------------------

TEST(ReadPassword, EnvironmentThenRefusalsWhenStdinIsNotATerminal) {
  // A pipe is not a terminal, so none of these cases can reach the prompt.
  testsupport::Pipe stdinPipe;  // not a terminal
  struct Case {
    const char* name;
    const char* envName;
    const char* envValue;  // nullptr: unset
    bool noPrompt;
    const char* want;     // the password, or nullptr when an error is expected
    const char* message;  // the error message
  };
  // The variable's value is taken untrimmed, including a trailing CR, and it wins over
  // --no-prompt. An empty value counts as unset. An empty variable name skips the variable
  // entirely, so the message ends with an empty name.
  const Case cases[] = {
      {"variable taken untrimmed", kEnv, "  pass word \r", false, "  pass word \r", nullptr},
      {"variable wins over --no-prompt", kEnv, "x", true, "x", nullptr},
      {"empty variable counts as unset", kEnv, "", true, nullptr,
       "password required but --no-prompt is set; pipe via --password-stdin or export "
       "TAMRIX_PASSWORD_UNIT_TEST"},
      {"unset variable, no prompt allowed", kEnv, nullptr, true, nullptr,
       "password required but --no-prompt is set; pipe via --password-stdin or export "
       "TAMRIX_PASSWORD_UNIT_TEST"},
      {"unset variable, stdin not a terminal", kEnv, nullptr, false, nullptr,
       "stdin is not a terminal; pass --password-stdin or set TAMRIX_PASSWORD_UNIT_TEST"},
      {"empty name skips the variable", "", "ignored", false, nullptr,
       "stdin is not a terminal; pass --password-stdin or set "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env(kEnv, c.envValue);
    util::StringWriter promptOut;
    auto r = readPassword(false, c.envName, "Password: ", c.noPrompt, promptOut, stdinPipe.r);
    if (c.want) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(r->view(), c.want);
    } else {
      expectUsageError(r, c.message);
    }
    // No path that avoids the terminal writes a prompt.
    EXPECT_EQ(promptOut.str(), "");
  }
}

// ---- the no-echo prompt on a terminal ----------------------------------------------------

// Runs readPassword with a terminal as standard input from a second thread. Keys are typed only
// once echo is off, so nothing typed can be echoed by the terminal before the prompt takes over.
class PromptOnPty : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = PtyPair::Open();
    ASSERT_TRUE(p) << p.error().text();
    pty_.emplace(std::move(*p));
    // Snapshot of the terminal modes before any read, compared after each prompt to prove they
    // were restored exactly.
    before_ = pty_->Modes();
  }

  // Starts the read asynchronously, then polls until ECHO is cleared or the timeout passes. The
  // checks after the loop require echo to be the only thing switched off: line editing, signal
  // keys and CR-to-LF translation stay on.
  void Start() {
    result_ = std::async(std::launch::async, [this] {
      return readPassword(false, kEnv, "Password for admin@dev: ", false, promptOut_, pty_->slave(),
                          stop_.get_token());
    });
    auto deadline = std::chrono::steady_clock::now() + testsupport::kPtyTimeout;
    while (pty_->Modes().c_lflag & ECHO) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "echo never switched off";
      std::this_thread::sleep_for(1ms);
    }
    termios t = pty_->Modes();
    EXPECT_TRUE(t.c_lflag & ICANON);
    EXPECT_TRUE(t.c_lflag & ISIG);
    EXPECT_TRUE(t.c_iflag & ICRNL);
  }

  errs::Result<SecretBuffer> Result() {
    // On timeout the stop request lets the blocked reader return, so get() below cannot hang the
    // whole test run.
    if (result_.wait_for(testsupport::kPtyTimeout) != std::future_status::ready) {
      stop_.request_stop();  // do not leave the reader blocked behind a failed test
      ADD_FAILURE() << "readPassword hangs";
    }
    return result_.get();
  }

  void TearDown() override {
    // Stops and waits for any reader still running before the fixture's members go away, since the
    // async task uses pty_, promptOut_ and stop_.
    stop_.request_stop();
    if (result_.valid()) result_.wait();
  }

  std::optional<PtyPair> pty_;
  termios before_{};
  // Keeps kEnv unset during these tests, so readPassword goes on to prompt instead of taking the
  // variable.
  ScopedEnv env_{kEnv, nullptr};
  util::StringWriter promptOut_;
  std::stop_source stop_;
  // Declared last, so it is destroyed first. A future from std::async blocks in its destructor
  // until the task ends, which happens before the pty and writer it uses are destroyed.
  std::future<errs::Result<SecretBuffer>> result_;
};

TEST_F(PromptOnPty, ReadsALineWithoutEchoAndRestoresTheTerminal) {
  struct Case {
    const char* name;
    std::string keys;
    const char* want;  // nullptr: the EOF failure
  };
  // With translation on, Enter's CR arrives as a line end. \x04 after "ab" hands over the partial
  // line and ends input, giving "ab". \x04 with nothing typed is the EOF usage error.
  const Case cases[] = {
      {"Enter sends CR, read as a line end", "s3cret\r", "s3cret"},
      {"line feed", "s3cret\n", "s3cret"},
      {"backspace removes the last byte", "x\bab\r", "ab"},
      {"backspace on nothing", "\b\bok\r", "ok"},
      {"blanks kept", " a b \r", " a b "},
      {"end of input after some bytes ends the line", "ab\x04\x04", "ab"},
      {"end of input at once", "\x04", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The pty and writer are shared across the loop, so both are reset before each case.
    promptOut_.clear();
    pty_->ClearOutput();
    Start();
    pty_->Write(c.keys);
    auto r = Result();
    if (c.want) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(r->view(), c.want);
    } else {
      expectUsageError(r, "read password: EOF");
    }
    // The newline after the prompt replaces the line end that was typed but not echoed. It is
    // written after EOF as well.
    EXPECT_EQ(promptOut_.str(), "Password for admin@dev: \n") << "prompt, then a newline after the read";
    // Collects whatever the terminal sent back for 20ms; any echoed key would show up in output().
    pty_->ReadFor(20ms);
    EXPECT_EQ(pty_->output(), "") << "nothing typed is echoed";
    EXPECT_TRUE(testsupport::SameModes(pty_->Modes(), before_));
  }
}

TEST_F(PromptOnPty, StopRequestEndsThePromptAndDropsTheHalfTypedLine) {
  Start();
  // "half-typ" has no line end, so the read is still waiting when the stop arrives.
  pty_->Write("half-typ");
  // Terminal input reaches the line discipline asynchronously; give it a moment to arrive, so
  // the flush below has something to drop.
  std::this_thread::sleep_for(200ms);
  // The stop must end the prompt, return canceled, still print the trailing newline and restore
  // the modes.
  stop_.request_stop();
  auto r = Result();
  ASSERT_FALSE(r);
  EXPECT_TRUE(errs::IsCanceled(r.error()));
  EXPECT_EQ(promptOut_.str(), "Password for admin@dev: \n");
  EXPECT_TRUE(testsupport::SameModes(pty_->Modes(), before_));

  // The next reader of the terminal gets only what is typed from now on.
  pty_->Write("next\n");
  char buf[64];
  ssize_t n = ::read(pty_->slave(), buf, sizeof buf);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0), "next\n");
}

}  // namespace
}  // namespace tamrix::cli
