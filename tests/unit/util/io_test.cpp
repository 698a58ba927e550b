// The terminal owner: which stream counts as a terminal, whether keys can be read, colours and
// prompts, judged once from real descriptors and the environment.
#include "util/io.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "support/scoped_env.hpp"

namespace tamrix::util {
namespace {

using testsupport::ScopedEnv;

// An open descriptor that closes itself.
struct Fd {
  // -1 means nothing is open, and the destructor then leaves it alone.
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Each case pairs an input descriptor with one writer that is used for both out and err. That is
// why a single outTerminal flag covers both OutIsTerminal and ErrIsTerminal.
TEST(IoStreams, StreamsAreJudgedByTheirDescriptors) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  Fd pipeR(fds[0]), pipeW(fds[1]);
  Fd devNull(::open("/dev/null", O_RDWR));
  ASSERT_GE(devNull.fd, 0);
  // This is the standard pseudo-terminal setup: open the master, grant and unlock it, then open
  // the slave by name. O_NOCTTY keeps either side from becoming the controlling terminal.
  Fd master(::posix_openpt(O_RDWR | O_NOCTTY));
  ASSERT_GE(master.fd, 0);
  ASSERT_EQ(::grantpt(master.fd), 0);
  ASSERT_EQ(::unlockpt(master.fd), 0);
  Fd slave(::open(::ptsname(master.fd), O_RDWR | O_NOCTTY));
  ASSERT_GE(slave.fd, 0);

  // closed wraps -1, and the case below uses 12345 as an input descriptor that is not open.
  FdWriter onPipe(pipeW.fd), onNull(devNull.fd), onPty(slave.fd), closed(-1);
  StringWriter memory;
  struct Case {
    const char* name;
    int in;
    Writer* out;
    bool inTerminal, inKeys, outTerminal;
  };
  const Case cases[] = {
      {"pipes", pipeR.fd, &onPipe, false, false, false},
      // The null device is a character device: it counts as a terminal, but no one types at it.
      {"null device", devNull.fd, &onNull, true, false, true},
      {"pseudo-terminal", slave.fd, &onPty, true, true, true},
      {"in-memory writer, closed input", -1, &memory, false, false, false},
      {"closed descriptors", 12345, &closed, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const IoStreams io(c.in, *c.out, *c.out);
    EXPECT_EQ(io.InIsTerminal(), c.inTerminal);
    EXPECT_EQ(io.InAcceptsKeys(), c.inKeys);
    EXPECT_EQ(io.OutIsTerminal(), c.outTerminal);
    EXPECT_EQ(io.ErrIsTerminal(), c.outTerminal);
    EXPECT_EQ(&io.Out(), c.out);
  }
}

// An unset or empty NO_COLOR leaves colour on. Any other value turns it off, even "false".
TEST(IoStreams, NoColorIsReadOnceAndTheCommandLineCanOnlyTurnColoursOff) {
  struct Case {
    std::optional<std::string> value;
    bool want;
  };
  const Case cases[] = {{std::nullopt, true}, {"", true}, {"1", false}, {"false", false}};
  StringWriter w;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? *c.value : "<unset>");
    std::optional<IoStreams> io;
    {
      // ScopedEnv restores the environment at the end of this block, before ColorEnabled is asked.
      // This shows the value is read when the streams are constructed.
      ScopedEnv env({{"NO_COLOR", c.value}});
      io.emplace(-1, w, w);
    }
    // The decision was taken when the streams were made, whatever the variable says later.
    EXPECT_EQ(io->ColorEnabled(), c.want);
    // Disabling colour overrides whatever the environment allowed.
    io->DisableColor();
    EXPECT_FALSE(io->ColorEnabled());
  }
}

TEST(IoStreams, PromptsAreAllowedUntilTurnedOff) {
  StringWriter w;
  IoStreams io(-1, w, w);
  EXPECT_TRUE(io.PromptsAllowed());
  io.DisablePrompts();
  EXPECT_FALSE(io.PromptsAllowed());
}

// Setup skips all probing, so descriptor 7 need not be open. Each flag is taken exactly as given,
// even where the flags disagree, such as keys on an input whose output is not a terminal.
TEST(IoStreams, TestSetupDecidesEverything) {
  StringWriter out, err;
  const IoStreams io(IoStreams::Setup{.in = 7,
                                      .out = &out,
                                      .err = &err,
                                      .inKeys = true,
                                      .inTerminal = true,
                                      .outTerminal = false,
                                      .errTerminal = true,
                                      .color = false,
                                      .width = 42});
  EXPECT_EQ(io.In(), 7);
  EXPECT_EQ(&io.Out(), &out);
  EXPECT_EQ(&io.Err(), &err);
  EXPECT_TRUE(io.InAcceptsKeys());
  EXPECT_FALSE(io.OutIsTerminal());
  EXPECT_TRUE(io.ErrIsTerminal());
  EXPECT_FALSE(io.ColorEnabled());
  EXPECT_EQ(io.TerminalWidth(), 42);

  // An empty Setup falls back to the process's own writers and reports no terminal width.
  const IoStreams defaults(IoStreams::Setup{});
  EXPECT_EQ(&defaults.Out(), &Stdout()) << "a writer left out is the process's own";
  EXPECT_EQ(&defaults.Err(), &Stderr());
  EXPECT_EQ(defaults.TerminalWidth(), std::nullopt);
}

}  // namespace
}  // namespace tamrix::util
