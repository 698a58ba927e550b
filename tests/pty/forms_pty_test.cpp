// Forms on a real pseudo-terminal: the form runs in a forked child whose terminal is the slave;
// the test types on the master, reads the screen, and gets the bound values and the result
// through a pipe (so nothing secret has to pass over the screen).
#include <gtest/gtest.h>

#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>
#include <csignal>
#include <map>
#include <stop_token>
#include <string>
#include <thread>

#include "support/pty.hpp"
#include "tui/forms.hpp"
#include "util/io.hpp"
#include "util/strings.hpp"

namespace tamrix::tui {
namespace {

using testsupport::Pipe;
using testsupport::PtyProcess;
using namespace std::chrono_literals;

using Report = std::map<std::string, std::string>;

void WriteReport(int fd, const Report& r) {
  std::string s;
  for (const auto& [k, v] : r) s += k + "=" + v + "\n";
  util::FdWriter(fd).Write(s);
}

Report ReadReport(int fd) {
  std::string all;
  char buf[512];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) all.append(buf, static_cast<std::size_t>(n));
  Report r;
  for (const auto& line : util::Split(all, '\n')) {
    auto eq = line.find('=');
    if (eq != std::string::npos) r[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return r;
}

// Runs `form` on the child's terminal and reports the outcome, the values and whether the terminal
// modes afterwards equal those before.
int RunAndReport(Form& form, std::stop_token stop, int reportFd, const Report& values) {
  termios before{}, after{};
  ::tcgetattr(0, &before);
  util::FdWriter out(1);
  auto r = form.Run(stop, 0, out);
  ::tcgetattr(0, &after);
  Report rep = values;
  rep["result"] = r ? "ok" : r.error().text();
  rep["abort"] = !r && IsUserAbort(r.error()) ? "yes" : "no";
  rep["same_modes"] = testsupport::SameModes(before, after) ? "yes" : "no";
  WriteReport(reportFd, rep);
  return r ? 0 : 1;
}

errs::Result<void> Required(std::string_view v) {
  if (util::TrimSpace(v).empty()) return errs::fail(errs::error::plain("username is required"));
  return {};
}

// A sign-in group followed by a select group.
int SignInChild(int reportFd) {
  std::string user, pass, kind;
  Form form{
      Group{Input("Username").Description("who signs in").Value(&user).Validate(Required),
            Input("Password").Password().Value(&pass)},
      Group{Select("Document type")
                .Options(OptionsOf({"BusinessRegistration", "TinCertificate", "IdCard", "BankStatement"}))
                .Value(&kind)}};
  return RunAndReport(form, {}, reportFd, {});
}

// Polls the screen until `text` shows up in what arrived after position `from`.
bool WaitSince(PtyProcess& p, std::size_t from, std::string_view text) {
  for (auto deadline = std::chrono::steady_clock::now() + testsupport::kPtyTimeout;
       std::chrono::steady_clock::now() < deadline;) {
    if (p.OutputSince(from).find(text) != std::string::npos) return true;
    p.ReadFor(20ms);
  }
  return false;
}

TEST(FormsPty, TypingValidationPasswordAndSelect) {
  Pipe report;
  auto proc =
      PtyProcess::Fork([&] { return SignInChild(report.w); }, {.env = {"TERM=xterm-256color", "NO_COLOR=1"}});
  ASSERT_TRUE(proc) << proc.error().text();
  auto& p = *proc;
  report.CloseWrite();

  ASSERT_TRUE(p.WaitFor("Username"));
  ASSERT_TRUE(p.WaitFor("who signs in"));
  p.Write("\r");
  ASSERT_TRUE(p.WaitFor("username is required"));
  p.Write("alice");
  ASSERT_TRUE(p.WaitFor("> alice"));
  p.Write("\r");
  std::size_t mark = p.output().size();
  p.Write("s3cr3t-pw");
  ASSERT_TRUE(WaitSince(p, mark, "> *********"));
  p.Write("\r");
  ASSERT_TRUE(p.WaitFor("Document type"));
  ASSERT_TRUE(p.WaitFor("Username: alice"));
  ASSERT_TRUE(p.WaitFor("Password: ********"));
  p.Write("\x1b[B");
  p.Write("j\r");
  auto code = p.Wait();
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0) << p.output();

  Report r = ReadReport(report.r);
  EXPECT_EQ(r["result"], "ok");
  EXPECT_EQ(r["same_modes"], "yes");
  EXPECT_TRUE(p.output().find("Document type: IdCard") != std::string::npos) << p.output();
  // The password never reached the screen: not echoed by the terminal, not drawn by the form.
  EXPECT_EQ(p.output().find("s3cr3t"), std::string::npos);
  // The cursor is visible again and bracketed paste is off at the end.
  EXPECT_TRUE(p.output().ends_with("\x1b[?2004l\x1b[?25h")) << testing::PrintToString(p.output());
}

// The bound values reach the caller; reported over the pipe.
int EditChild(int reportFd) {
  std::string name = "pre-filled";
  std::string secret;
  Form form{Group{Input("Name").Value(&name), Input("Secret").Password("").Value(&secret)}};
  termios before{};
  ::tcgetattr(0, &before);
  util::FdWriter out(1);
  auto r = form.Run({}, 0, out);
  termios after{};
  ::tcgetattr(0, &after);
  WriteReport(reportFd, {{"result", r ? "ok" : r.error().text()},
                         {"name", name},
                         {"secret", secret},
                         {"same_modes", testsupport::SameModes(before, after) ? "yes" : "no"}});
  return r ? 0 : 1;
}

TEST(FormsPty, EditingKeysUtf8AndPaste) {
  Pipe report;
  auto proc = PtyProcess::Fork([&] { return EditChild(report.w); });
  ASSERT_TRUE(proc) << proc.error().text();
  auto& p = *proc;
  report.CloseWrite();
  ASSERT_TRUE(p.WaitFor("pre-filled"));
  // Clear the pre-filled text, type with multi-byte characters, edit in the middle, paste.
  p.Write("\x15héllo");
  ASSERT_TRUE(p.WaitFor("héllo"));
  p.Write(
      "\x1b[D\x1b[D\x7f"
      "ß");
  ASSERT_TRUE(p.WaitFor("héßlo"));
  p.Write("\x1b[200~-x\r\n\x1b[201~\x05!\r");
  ASSERT_TRUE(p.WaitFor("Secret"));
  p.Write("top\x1b[200~ secret\x1b[201~\r");
  auto code = p.Wait();
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0) << p.output();
  Report r = ReadReport(report.r);
  EXPECT_EQ(r["name"], "héß-xlo!");
  EXPECT_EQ(r["secret"], "top secret");
  EXPECT_EQ(r["same_modes"], "yes");
  EXPECT_EQ(p.output().find("top"), std::string::npos);
}

TEST(FormsPty, EscAndCtrlCAbandonTheFormAndRestoreTheTerminal) {
  for (std::string key : {"\x1b", "\x03"}) {
    Pipe report;
    auto proc = PtyProcess::Fork([&] {
      std::string v;
      Form form{Group{Input("Anything").Value(&v)}};
      return RunAndReport(form, {}, report.w, {});
    });
    ASSERT_TRUE(proc) << proc.error().text();
    auto& p = *proc;
    report.CloseWrite();
    ASSERT_TRUE(p.WaitFor("Anything"));
    p.Write("abc");
    ASSERT_TRUE(p.WaitFor("abc"));
    p.Write(key);
    auto code = p.Wait();
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 1);
    Report r = ReadReport(report.r);
    EXPECT_EQ(r["result"], "user aborted") << testing::PrintToString(key);
    EXPECT_EQ(r["abort"], "yes");
    EXPECT_EQ(r["same_modes"], "yes");
    EXPECT_TRUE(p.output().ends_with("\x1b[?25h")) << testing::PrintToString(p.output());
  }
}

TEST(FormsPty, StopRequestCancelsAtOnceAndRestoresTheTerminal) {
  Pipe report;
  auto proc = PtyProcess::Fork([&] {
    // Like the program's signal watcher: SIGTERM arrives as a stop request.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::stop_source source;
    std::thread([set, &source] {
      int sig = 0;
      ::sigwait(&set, &sig);
      source.request_stop();
    }).detach();
    std::string kind;
    Form form{Group{Select("Pick").Options(OptionsOf({"a", "b"})).Value(&kind)}};
    return RunAndReport(form, source.get_token(), report.w, {});
  });
  ASSERT_TRUE(proc) << proc.error().text();
  auto& p = *proc;
  report.CloseWrite();
  ASSERT_TRUE(p.WaitFor("Pick"));
  ASSERT_TRUE(p.WaitFor("\x1b[?25l"));
  p.Signal(SIGTERM);
  auto code = p.Wait();
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 1);
  Report r = ReadReport(report.r);
  EXPECT_EQ(r["result"], "interrupted");
  EXPECT_EQ(r["abort"], "no");
  EXPECT_EQ(r["same_modes"], "yes");
  // The select hid the cursor; it is shown again.
  EXPECT_TRUE(p.output().ends_with("\x1b[?25h")) << testing::PrintToString(p.output());
}

TEST(FormsPty, RedrawsAfterTheTerminalIsResized) {
  Pipe report;
  auto proc = PtyProcess::Fork([&] {
    std::string v;
    Form form{Group{Input("Resizable").Value(&v)}};
    return RunAndReport(form, {}, report.w, {});
  });
  ASSERT_TRUE(proc) << proc.error().text();
  auto& p = *proc;
  report.CloseWrite();
  ASSERT_TRUE(p.WaitFor("Resizable"));
  std::size_t mark = p.output().size();
  winsize ws{};
  ws.ws_col = 40;
  ws.ws_row = 12;
  ASSERT_EQ(::ioctl(p.master(), TIOCSWINSZ, &ws), 0);
  // No key was typed: the form noticed the new size by itself and drew again.
  EXPECT_TRUE(WaitSince(p, mark, "Resizable"));
  p.Write("\x03");
  ASSERT_TRUE(p.Wait().has_value());
  EXPECT_EQ(ReadReport(report.r)["same_modes"], "yes");
}

}  // namespace
}  // namespace tamrix::tui
