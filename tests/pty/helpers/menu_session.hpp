// The interactive menu of the real tamrix binary on a pseudo-terminal, against the gateway
// simulator over HTTPS (trusted through SSL_CERT_FILE), with a fresh home per test and no session
// bus (the token store keeps its file): a session that types and reads the screen, and a fixture
// that checks the terminal modes every session leaves behind.
#pragma once

#include <gtest/gtest.h>

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "support/process.hpp"
#include "support/pty.hpp"
#include "support/sim.hpp"
#include "util/strings.hpp"

namespace tamrix::menutest {

using namespace std::chrono_literals;
using testsupport::PtyProcess;
using testsupport::SimProcess;

constexpr std::string_view kEnter = "\r";
constexpr std::string_view kDown = "\x1b[B";
constexpr std::string_view kEsc = "\x1b";
constexpr std::string_view kCtrlC = "\x03";
constexpr std::string_view kShiftTab = "\x1b[Z";
constexpr std::string_view kHome = "\x1b[H";

// Menu entries by position.
enum MenuEntry { kSignIn = 0, kDocCreate, kRegister, kVerify, kOnboard, kWhoAmI, kSignOut, kSettings, kQuit };

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The widest row the screen output reaches, in cells, following carriage returns, line feeds and
// cursor moves to the right as a terminal does (other control sequences take no room).
inline std::size_t WidestRow(std::string_view screen) {
  std::size_t widest = 0;
  std::size_t col = 0;
  for (std::size_t i = 0; i < screen.size();) {
    if (std::size_t csi = util::CsiLength(screen.substr(i)); csi > 0) {
      if (screen[i + csi - 1] == 'C')
        col += std::max(1, std::atoi(std::string(screen.substr(i + 2, csi - 3)).c_str()));
      i += csi;
    } else if (screen[i] == '\r' || screen[i] == '\n') {
      col = 0;
      ++i;
    } else if (static_cast<unsigned char>(screen[i]) < 0x20) {
      ++i;
    } else {
      std::size_t len =
          std::max<std::size_t>(util::Utf8SequenceLength(static_cast<unsigned char>(screen[i])), 1);
      col += util::CellWidth(screen.substr(i, len));
      i += len;
    }
    widest = std::max(widest, col);
  }
  return widest;
}

// The modes of a terminal nobody has touched: what every run must leave behind.
inline termios FreshModes() {
  auto pair = testsupport::PtyPair::Open();
  return pair ? pair->Modes() : termios{};
}

// One run of tamrix on a terminal. Expectations are met in order: each one looks only at what
// the screen showed after the previous match.
class Session {
 public:
  Session(const testsupport::TempHome& home, const SimProcess& sim, std::vector<std::string> args = {},
          std::vector<std::string> env = {"NO_COLOR=1"}, int cols = 80) {
    PtyProcess::Options opts;
    opts.cols = cols;
    for (const auto& [name, value] : home.Env()) opts.env.push_back(value ? name + "=" + *value : name);
    opts.env.push_back("TERM=xterm-256color");
    opts.env.push_back("COLORFGBG");  // a dark background, whatever the caller's terminal says
    opts.env.push_back("TAMRIX_BASE_URL=" + sim.BaseURL());
    opts.env.push_back("SSL_CERT_FILE=" + sim.CAFile());
    for (auto& e : env) opts.env.push_back(std::move(e));
    args.insert(args.begin(), TAMRIX_BIN);
    auto p = PtyProcess::Spawn(args, opts);
    if (!p) {
      ADD_FAILURE() << p.error().text();
      return;
    }
    proc_.emplace(std::move(*p));
  }

  bool started() const { return proc_.has_value(); }
  PtyProcess& proc() { return *proc_; }

  // Waits until `text` shows after the last match, then moves past it.
  [[nodiscard]] bool Expect(std::string_view text) {
    for (auto deadline = std::chrono::steady_clock::now() + testsupport::kPtyTimeout;;) {
      if (auto at = proc_->output().find(text, pos_); at != std::string::npos) {
        pos_ = at + text.size();
        return true;
      }
      if (std::chrono::steady_clock::now() > deadline) return false;
      proc_->ReadFor(20ms);
    }
  }
  // The screen since the last match (for what must not have shown).
  std::string Rest() const { return proc_->OutputSince(pos_); }
  // Where the last match ended, for Since.
  std::size_t Mark() const { return pos_; }
  // The screen between `mark` and the last match.
  std::string Since(std::size_t mark) const { return Screen().substr(mark, pos_ - mark); }
  // Resizes the terminal, as a terminal window does.
  void Resize(int cols, int rows = 24) {
    winsize ws{};
    ws.ws_col = static_cast<unsigned short>(cols);
    ws.ws_row = static_cast<unsigned short>(rows);
    ::ioctl(proc_->master(), TIOCSWINSZ, &ws);
    proc_->Signal(SIGWINCH);
  }
  const std::string& Screen() const { return proc_->output(); }

  void Keys(std::string_view keys) { proc_->Write(keys); }
  // Types `text` and Enter into the focused field.
  void Line(std::string_view text) {
    Keys(text);
    Keys(kEnter);
  }
  // Picks the menu entry at `index` once the (next) menu is on the screen.
  [[nodiscard]] bool Choose(int index) {
    if (!Expect("What would you like to do?")) return false;
    Pick(index);
    return true;
  }
  // Picks the menu entry at `index` of the menu on the screen (which opens on the entry chosen
  // last).
  void Pick(int index) {
    Keys(kHome);
    for (int i = 0; i < index; ++i) Keys(kDown);
    Keys(kEnter);
  }
  // Quits through the menu and returns the exit code (-1 on a hang).
  int Quit() {
    if (!Choose(kQuit)) return -1;
    return Wait();
  }
  int Wait() { return proc_->Wait().value_or(-1); }

 private:
  std::optional<PtyProcess> proc_;
  std::size_t pos_ = 0;
};

class MenuTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto sim = SimProcess::Start({.https = true});
    ASSERT_TRUE(sim) << sim.error().text();
    sim_ = new SimProcess(std::move(*sim));
  }
  static void TearDownTestSuite() {
    delete sim_;
    sim_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(sim_, nullptr);
    ASSERT_TRUE(sim_->Reset());
  }
  // After every test: the terminal is as the program found it.
  void TearDown() override {
    for (auto* s : sessions_) {
      EXPECT_TRUE(testsupport::SameModes(s->proc().Modes(), FreshModes())) << "terminal modes changed";
    }
  }

  // A session whose terminal modes are checked at the end of the test.
  Session& Open(std::vector<std::string> args = {}, std::vector<std::string> env = {"NO_COLOR=1"},
                const SimProcess* sim = nullptr, int cols = 80) {
    owned_.push_back(
        std::make_unique<Session>(home_, sim ? *sim : *sim_, std::move(args), std::move(env), cols));
    Session& s = *owned_.back();
    if (s.started()) sessions_.push_back(&s);
    return s;
  }

  std::string ConfigFile() const { return home_.ConfigDir() + "/tamrix/config.yaml"; }
  void WriteConfig(const std::string& yaml) {
    ASSERT_EQ(::mkdir((home_.ConfigDir()).c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((home_.ConfigDir() + "/tamrix").c_str(), 0700), 0);
    std::ofstream(ConfigFile()) << yaml;
  }

  // Signs in through the menu's sign-in form with the simulator's administrator.
  void SignIn(Session& s) {
    ASSERT_TRUE(s.Choose(kSignIn));
    ASSERT_TRUE(s.Expect("Username"));
    s.Line(testsupport::kSimAdmin);
    s.Line(testsupport::kSimAdminPassword);
    ASSERT_TRUE(s.Expect("✓ Signed in as sysadmin@dev (expires "));
  }

  inline static SimProcess* sim_ = nullptr;
  testsupport::TempHome home_;
  std::vector<std::unique_ptr<Session>> owned_;
  std::vector<Session*> sessions_;
};

}  // namespace tamrix::menutest
