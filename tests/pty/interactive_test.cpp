// The interactive menu of the real tamrix binary on a pseudo-terminal: banner, menu, signals,
// the operation forms and Settings. Every test ends with the terminal modes the program found.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <termios.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <sys/ioctl.h>

#include <nlohmann/json.hpp>

#include "pty/helpers/menu_session.hpp"
#include "support/process.hpp"
#include "support/pty.hpp"
#include "support/sim.hpp"
#include "util/strings.hpp"

namespace tamrix {
namespace {

using namespace std::chrono_literals;
using namespace menutest;
using testsupport::SimProcess;

using InteractiveTest = MenuTest;

TEST_F(InteractiveTest, BannerAndMenu) {
  Session& s = Open();
  ASSERT_TRUE(s.started());
  ASSERT_TRUE(s.Expect("╭"));
  ASSERT_TRUE(s.Expect("│ Tamrix Partner Onboarding"));
  ASSERT_TRUE(s.Expect("│ env: dev   " + sim_->BaseURL() + "  [OVERRIDE]"));
  ASSERT_TRUE(s.Expect("│ user: not signed in                   version: v0.2.4 │"));
  ASSERT_TRUE(s.Expect("╰"));
  for (const char* label :
       {"What would you like to do?", "Admin: Sign in", "Admin: Create verification document",
        "Partner: Register", "Partner: Verify email", "Admin: Onboard partners from a manifest",
        "Admin: Who is signed in", "Admin: Sign out", "Settings", "Quit"}) {
    EXPECT_TRUE(s.Expect(label)) << label;
  }
  s.Pick(kQuit);
  EXPECT_EQ(s.Wait(), 0) << s.Screen();
}

// Without NO_COLOR the banner is coloured; with it (any non-empty value) the frame stays and the
// colours go. The bare command opens the menu on a terminal just like `interactive`.
TEST_F(InteractiveTest, BannerColours) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    bool colour;
  };
  const Case cases[] = {
      {"colour", {}, {"COLORTERM=truecolor"}, true},
      {"empty NO_COLOR", {"interactive"}, {"COLORTERM=truecolor", "NO_COLOR="}, true},
      {"NO_COLOR", {"interactive"}, {"COLORTERM=truecolor", "NO_COLOR=yes"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Session& s = Open(c.args, c.env);
    ASSERT_TRUE(s.started());
    ASSERT_TRUE(s.Expect("Tamrix Partner Onboarding"));
    ASSERT_TRUE(s.Expect("What would you like to do?"));
    const std::string& screen = s.Screen();
    const std::size_t top = screen.find("╭"), bottom = screen.find("╯");
    ASSERT_NE(top, std::string::npos);
    ASSERT_NE(bottom, std::string::npos);
    // Text colour #BFDBFE and border colour #60A5FA on a dark background.
    const std::string banner = screen.substr(top - std::min<std::size_t>(top, 24), bottom - top + 40);
    EXPECT_EQ(banner.find("\x1b[38;2;96;165;250m╭") != std::string::npos, c.colour) << banner;
    EXPECT_EQ(banner.find("\x1b[38;2;191;219;254mTamrix Partner Onboarding") != std::string::npos, c.colour);
    if (!c.colour) {
      EXPECT_EQ(screen.substr(top, bottom - top).find("\x1b["), std::string::npos);
    }
    s.Pick(kQuit);
    EXPECT_EQ(s.Wait(), 0);
  }
}

// The user leaves the menu with Esc or Ctrl+C: success, and the program really ends.
TEST_F(InteractiveTest, AbortingTheMenuEndsWithSuccess) {
  for (std::string_view key : {kEsc, kCtrlC}) {
    SCOPED_TRACE(testing::PrintToString(std::string(key)));
    Session& s = Open({"interactive"});
    ASSERT_TRUE(s.started());
    ASSERT_TRUE(s.Expect("What would you like to do?"));
    s.Keys(key);
    EXPECT_EQ(s.Wait(), 0) << s.Screen();
    EXPECT_EQ(s.Screen().find("error:"), std::string::npos);
  }
}

// A stop request (SIGINT or SIGTERM from outside) ends the menu, and a form, with exit code 130.
TEST_F(InteractiveTest, SignalsEndTheModeWith130) {
  struct Case {
    const char* name;
    int signal;
    int menuEntry;  // -1: stay in the menu
    const char* waitFor;
  };
  const Case cases[] = {
      {"SIGTERM in the menu", SIGTERM, -1, "What would you like to do?"},
      {"SIGINT in the menu", SIGINT, -1, "What would you like to do?"},
      {"SIGTERM in the sign-in form", SIGTERM, kSignIn, "Password"},
      {"SIGINT in the settings form", SIGINT, kSettings, "Output format"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Session& s = Open();
    ASSERT_TRUE(s.started());
    if (c.menuEntry >= 0) {
      ASSERT_TRUE(s.Choose(c.menuEntry));
    }
    ASSERT_TRUE(s.Expect(c.waitFor));
    const auto sent = std::chrono::steady_clock::now();
    s.proc().Signal(c.signal);
    EXPECT_EQ(s.Wait(), 130) << s.Screen();
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - sent;
    std::printf("[ figure   ] %-27s: exit after %5.1f ms\n", c.name, took.count());
    EXPECT_TRUE(s.Screen().ends_with("error: interrupted\r\n")) << testing::PrintToString(s.Screen());
  }
}

TEST_F(InteractiveTest, SignInWithConfiguredUserNoHeadersNoAudit) {
  WriteConfig(
      "environments:\n  dev:\n    auth:\n      username: sysadmin\n"
      "audit:\n  enabled: true\n  path: " +
      home_.StateDir() + "/audit.log\n");
  Session& s = Open({"--header", "X-Extra: 1"});
  ASSERT_TRUE(s.started());
  // Configured but not cached yet.
  ASSERT_TRUE(s.Expect("user: not signed in "));
  ASSERT_TRUE(s.Choose(kSignIn));
  ASSERT_TRUE(s.Expect("admin / sys-user for env=dev"));
  ASSERT_TRUE(s.Expect("> sysadmin"));  // starts with the configured name
  s.Keys(kEnter);
  s.Keys(kEnter);  // empty password
  ASSERT_TRUE(s.Expect("Password is required"));
  s.Line(testsupport::kSimAdminPassword);
  ASSERT_TRUE(s.Expect("Signing in as sysadmin@dev..."));
  ASSERT_TRUE(s.Expect("✓ Signed in as sysadmin@dev (expires 20"));
  ASSERT_TRUE(s.Expect("user: sysadmin                        version: v0.2.4"));
  EXPECT_EQ(s.Quit(), 0);

  EXPECT_EQ(s.Screen().find(testsupport::kSimAdminPassword), std::string::npos) << "password on screen";
  const auto reqs = sim_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["endpoint"], "login");
  EXPECT_EQ(SimProcess::Header(reqs[0], "X-Extra"), "");
  EXPECT_FALSE(Exists(home_.StateDir() + "/audit.log"));
  const std::string tokens = ReadAll(home_.CacheDir() + "/tamrix/tokens.json");
  EXPECT_NE(tokens.find("\"dev/sysadmin\""), std::string::npos) << tokens;
}

TEST_F(InteractiveTest, SignInChecksAndFailures) {
  Session& s = Open();
  ASSERT_TRUE(s.started());
  ASSERT_TRUE(s.Choose(kSignIn));
  ASSERT_TRUE(s.Expect("Username"));
  s.Line("   ");
  ASSERT_TRUE(s.Expect("Username is required"));
  // Replace the blanks with a real name.
  s.Keys("\x15");  // Ctrl+U clears the line
  s.Line(testsupport::kSimAdmin);
  s.Line("wrong-password");
  ASSERT_TRUE(s.Expect("error: "));
  // The advice names what to do in the menu, not a command line.
  ASSERT_TRUE(s.Expect("hint:  choose Admin: Sign in"));
  // The failure is shown and the menu comes back; nothing was cached.
  ASSERT_TRUE(s.Expect("user: not signed in"));
  // The next sign-in form starts with the name typed in this run.
  ASSERT_TRUE(s.Choose(kSignIn));
  ASSERT_TRUE(s.Expect("Username"));
  ASSERT_TRUE(s.Expect(std::string("> ") + testsupport::kSimAdmin));
  // Ctrl+C in a form abandons it silently and returns to the menu, and what it held is forgotten.
  s.Keys(kCtrlC);
  ASSERT_TRUE(s.Expect("Tamrix Partner Onboarding"));
  EXPECT_EQ(s.Rest().find("error:"), std::string::npos);
  ASSERT_TRUE(s.Choose(kSignIn));
  const std::size_t form = s.Mark();
  ASSERT_TRUE(s.Expect("Password"));
  EXPECT_EQ(s.Since(form).find(std::string("> ") + testsupport::kSimAdmin), std::string::npos)
      << s.Since(form);
  s.Keys(kEsc);
  EXPECT_EQ(s.Quit(), 0);
  EXPECT_FALSE(Exists(home_.CacheDir() + "/tamrix/tokens.json"));
}

// The whole onboarding from the menu: the document form signs in first, then the partner registers
// against that document and confirms its e-mail; a second confirmation with the same token fails
// with the gateway's hint.
TEST_F(InteractiveTest, OnboardingFromTheMenu) {
  testsupport::TempDir files;
  const std::string pdf = files.WriteFile("registration.pdf", "%PDF-1.4\n%%EOF\n");
  // Wide enough for the longest messages to stay on one line each.
  Session& s = Open({}, {"NO_COLOR=1"}, nullptr, 160);
  ASSERT_TRUE(s.started());

  ASSERT_TRUE(s.Choose(kDocCreate));
  ASSERT_TRUE(s.Expect("(sign-in required first)"));
  ASSERT_TRUE(s.Expect("Username"));
  s.Line(testsupport::kSimAdmin);
  s.Line(testsupport::kSimAdminPassword);
  ASSERT_TRUE(s.Expect("✓ Signed in as sysadmin@dev"));
  ASSERT_TRUE(s.Expect("Document number"));
  s.Keys(kEnter);
  ASSERT_TRUE(s.Expect("Document number is required"));
  s.Line("BR-2026-001");
  s.Keys(kEnter);
  ASSERT_TRUE(s.Expect("Tax ID is required"));
  s.Line("TAX-42");
  s.Keys(kDown);  // TinCertificate
  s.Keys(kEnter);
  s.Line("2027-12-31");
  ASSERT_TRUE(s.Expect("must be ISO-8601 (e.g. 2027-12-31T23:59:59Z): "));
  s.Keys("\x15");
  s.Line("2027-12-31T23:59:59+02:00");
  // The attachment gets the command line's checks, in its words, under the field's label.
  s.Line(files.Path());
  ASSERT_TRUE(s.Expect("File path: " + files.Path() + " is not a regular file"));
  s.Keys("\x15");
  s.Line(files.Path() + "/missing.pdf");
  ASSERT_TRUE(s.Expect("File path: open " + files.Path() + "/missing.pdf: no such file or directory"));
  s.Keys("\x15");
  s.Line(pdf);
  ASSERT_TRUE(s.Expect("Creating verification document BR-2026-001..."));
  // The created document as a table, then the success line.
  ASSERT_TRUE(s.Expect("BR-2026-001"));
  ASSERT_TRUE(s.Expect("TinCertificate"));
  ASSERT_TRUE(s.Expect("✓ Document created"));
  const auto docs = sim_->Documents();
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0]["taxId"], "TAX-42");
  EXPECT_EQ(docs[0]["validUntil"], "2027-12-31T21:59:59Z");  // two hours earlier, in UTC
  EXPECT_EQ(docs[0]["file"]["name"], "registration.pdf");

  ASSERT_TRUE(s.Choose(kRegister));
  ASSERT_TRUE(s.Expect("Company name"));
  s.Keys(kEnter);
  ASSERT_TRUE(s.Expect("Company name is required"));
  s.Line("Acme d.o.o.");
  s.Line("ops@acme.example");
  s.Line("TAX-42");
  s.Line("BA");
  s.Keys(kEnter);  // jurisdiction BA
  ASSERT_TRUE(s.Expect("Must reference a verification document already issued"));
  s.Line("BR-2026-001");
  ASSERT_TRUE(s.Expect("Org admin: username"));
  s.Line("acme-admin");
  s.Line("admin@acme.example");
  s.Line("Org-Pa55word!");
  s.Line("Ana");
  s.Line("Anić");
  ASSERT_TRUE(s.Expect("Phone number"));
  s.Line("+387 33 000 000");
  s.Line("Main street 1, Sarajevo");
  s.Line("https://acme.example");
  ASSERT_TRUE(s.Expect("Register this partner?"));
  s.Keys(kEnter);  // yes
  ASSERT_TRUE(s.Expect("Registering partner Acme d.o.o...."));
  ASSERT_TRUE(
      s.Expect("✓ Registered Acme d.o.o. (taxId=TAX-42). Activation email sent to ops@acme.example."));
  ASSERT_TRUE(s.Expect("Server returned 204 (no partner id). Look up by taxId/email if needed."));
  EXPECT_EQ(s.Screen().find("Org-Pa55word!"), std::string::npos) << "password on screen";
  const auto outbox = sim_->Outbox();
  ASSERT_EQ(outbox.size(), 1u);
  const std::string token = outbox[0]["token"];

  for (bool again : {false, true}) {
    ASSERT_TRUE(s.Choose(kVerify));
    ASSERT_TRUE(s.Expect("The single-use token from the partner's activation email"));
    s.Line(token);
    ASSERT_TRUE(s.Expect("Verifying partner email..."));
    if (!again) {
      ASSERT_TRUE(s.Expect("✓ Verified. Partner status flipped to ACTIVE."));
    } else {
      ASSERT_TRUE(s.Expect("error: "));
      ASSERT_TRUE(s.Expect("hint:  Each verification token works exactly once."));
    }
  }
  EXPECT_EQ(s.Quit(), 0);
  // The token is a single-use credential: typed without echo, like a password.
  EXPECT_EQ(s.Screen().find(token), std::string::npos) << "verification token on screen";

  // The document call carried the token cached by the sign-in of the same run.
  for (const auto& r : sim_->Requests()) {
    if (r["endpoint"] == "documents") {
      EXPECT_NE(SimProcess::Header(r, "Authorization"), "");
    }
  }
}

// With a valid cached token the document form opens at once; blank optional fields mean no expiry
// and no attachment. Aborting the sign-in that the form asks for returns to the menu silently.
TEST_F(InteractiveTest, DocumentFormWithAndWithoutCachedToken) {
  {
    Session& s = Open();
    ASSERT_TRUE(s.started());
    ASSERT_TRUE(s.Choose(kDocCreate));
    ASSERT_TRUE(s.Expect("(sign-in required first)"));
    ASSERT_TRUE(s.Expect("Username"));
    s.Keys(kEsc);
    ASSERT_TRUE(s.Expect("Tamrix Partner Onboarding"));
    EXPECT_EQ(s.Rest().find("error:"), std::string::npos);
    SignIn(s);
    ASSERT_TRUE(s.Choose(kDocCreate));
    ASSERT_TRUE(s.Expect("Document number"));
    EXPECT_EQ(s.Screen().rfind("(sign-in required first)"), s.Screen().find("(sign-in required first)"));
    s.Line("BR-2026-002");
    s.Line("TAX-7");
    s.Keys(kEnter);  // BusinessRegistration
    s.Line("   ");
    s.Line("  ");
    ASSERT_TRUE(s.Expect("✓ Document created"));
    EXPECT_EQ(s.Quit(), 0);
  }
  const auto docs = sim_->Documents();
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0]["documentType"], "BusinessRegistration");
  EXPECT_TRUE(docs[0]["validUntil"].is_null());
  EXPECT_TRUE(docs[0]["file"].is_null());

  // A new run finds the cached token of the previous one (no configured user needed).
  Session& again = Open();
  ASSERT_TRUE(again.started());
  ASSERT_TRUE(again.Expect("user: sysadmin "));
  ASSERT_TRUE(again.Choose(kDocCreate));
  ASSERT_TRUE(again.Expect("Document number"));
  EXPECT_EQ(again.Screen().find("(sign-in required first)"), std::string::npos);
  again.Keys(kEsc);
  EXPECT_EQ(again.Quit(), 0);
}

// A token that expires within the store's margin counts as expired: the banner says so and the
// document form signs in first.
TEST_F(InteractiveTest, ExpiredTokenMeansSignInFirst) {
  auto shortLived = SimProcess::Start({.https = true, .tokenTTL = "20s"});
  ASSERT_TRUE(shortLived) << shortLived.error().text();
  Session& s = Open({}, {"NO_COLOR=1"}, &*shortLived);
  ASSERT_TRUE(s.started());
  ASSERT_TRUE(s.Choose(kSignIn));
  ASSERT_TRUE(s.Expect("Username"));
  s.Line(testsupport::kSimAdmin);
  s.Line(testsupport::kSimAdminPassword);
  ASSERT_TRUE(s.Expect("✓ Signed in as sysadmin@dev"));
  ASSERT_TRUE(s.Expect("user: sysadmin (token expired)        version: v0.2.4"));
  ASSERT_TRUE(s.Choose(kDocCreate));
  ASSERT_TRUE(s.Expect("(sign-in required first)"));
  ASSERT_TRUE(s.Expect("> sysadmin"));  // the name just signed in
  s.Keys(kEsc);
  EXPECT_EQ(s.Quit(), 0);
}

TEST_F(InteractiveTest, SettingsWriteOnlyWhatChanged) {
  {
    // Nothing changed: no file is written, the settings are still recomputed from the (absent)
    // file, and the base-URL override still holds, as on the command line.
    Session& s = Open({}, {"NO_COLOR=1"}, nullptr, 160);
    ASSERT_TRUE(s.started());
    ASSERT_TRUE(s.Expect("[OVERRIDE]"));
    ASSERT_TRUE(s.Choose(kSettings));
    ASSERT_TRUE(s.Expect("Output format"));
    s.Keys(kEnter);
    s.Keys(kEnter);
    ASSERT_TRUE(s.Expect("✓ Nothing to save: later commands use environment dev and output format auto"));
    ASSERT_TRUE(s.Expect("env: dev   " + sim_->BaseURL() + "  [OVERRIDE]"));
    // Aborted: nothing written either.
    ASSERT_TRUE(s.Choose(kSettings));
    ASSERT_TRUE(s.Expect("Environment"));
    s.Keys(kEsc);
    EXPECT_EQ(s.Quit(), 0);
    EXPECT_FALSE(Exists(ConfigFile()));
  }
  {
    // Both changed: environment test, output json. One line says what was saved where.
    Session& s = Open({}, {"NO_COLOR=1"}, nullptr, 160);
    ASSERT_TRUE(s.started());
    ASSERT_TRUE(s.Choose(kSettings));
    ASSERT_TRUE(s.Expect("Output format"));
    s.Keys(std::string(kDown) + std::string(kDown));  // dev -> prod -> test
    s.Keys(kEnter);
    s.Keys(std::string(kDown) + std::string(kDown));  // auto -> table -> json
    s.Keys(kEnter);
    ASSERT_TRUE(s.Expect("✓ Settings saved to " + ConfigFile() +
                         ": later commands use environment test and output format json"));
    ASSERT_TRUE(s.Expect("env: test  " + sim_->BaseURL() + "  [OVERRIDE]"));
    EXPECT_EQ(s.Quit(), 0);
    const std::string yaml = ReadAll(ConfigFile());
    EXPECT_NE(yaml.find("activeEnvironment: test"), std::string::npos) << yaml;
    EXPECT_NE(yaml.find("output: json"), std::string::npos) << yaml;
  }
}

// Started with --env naming another environment than the file: keeping it writes nothing, and the
// recomputed settings follow the file again. A sign-in of this run gives way to the configured
// user of that environment.
TEST_F(InteractiveTest, SettingsRecomputeFromTheFile) {
  WriteConfig("activeEnvironment: prod\nenvironments:\n  prod:\n    auth:\n      username: prod-admin\n");
  const std::string before = ReadAll(ConfigFile());
  Session& s = Open({"--env", "dev"});
  ASSERT_TRUE(s.started());
  ASSERT_TRUE(s.Expect("env: dev "));
  SignIn(s);
  ASSERT_TRUE(s.Expect("user: sysadmin "));
  ASSERT_TRUE(s.Choose(kSettings));
  ASSERT_TRUE(s.Expect("Output format"));
  s.Keys(kEnter);
  s.Keys(kEnter);
  ASSERT_TRUE(s.Expect("✓ Nothing to save: later commands use environment prod"));
  ASSERT_TRUE(s.Expect("env: prod  " + sim_->BaseURL() + "  [OVERRIDE]"));
  ASSERT_TRUE(s.Expect("user: not signed in"));  // prod-admin has no cached token in prod
  EXPECT_EQ(s.Quit(), 0);
  EXPECT_EQ(ReadAll(ConfigFile()), before);
}

// A file that no longer loads: the error is shown and the settings in force stay.
TEST_F(InteractiveTest, SettingsKeepTheSettingsWhenTheFileBreaks) {
  Session& s = Open();
  ASSERT_TRUE(s.started());
  ASSERT_TRUE(s.Choose(kSettings));
  ASSERT_TRUE(s.Expect("Output format"));
  WriteConfig("activeEnvironment: [unclosed\n");
  s.Keys(kEnter);
  s.Keys(kEnter);
  ASSERT_TRUE(s.Expect("error: read " + ConfigFile()));
  ASSERT_TRUE(s.Expect("env: dev   " + sim_->BaseURL() + "  [OVERRIDE]"));
  EXPECT_EQ(s.Screen().find("Settings saved"), std::string::npos);
  EXPECT_EQ(s.Quit(), 0);
}

// A gateway's field errors: one line each under the error line, with the gateway's own line
// breaks and escape sequences shown escaped inside their line.
TEST_F(InteractiveTest, FieldErrorsOneLineEach) {
  const std::string problem =
      R"({"title":"Validation failed","errors":{"Email":["bad\nformat"],"Name":["\u001b[2Jgone"]}})";
  ASSERT_TRUE(sim_->AddFault({{"endpoint", "verify"}, {"mode", "raw"}, {"status", 422}, {"body", problem}}));
  Session& s = Open({}, {"NO_COLOR=1"}, nullptr, 160);  // wide: the error line stays whole
  ASSERT_TRUE(s.started());
  ASSERT_TRUE(s.Choose(kVerify));
  ASSERT_TRUE(s.Expect("The single-use token from the partner's activation email"));
  s.Line("tok-0123456789");
  // Each line is styled on its own, so the line breaks come between the styled lines.
  ASSERT_TRUE(
      s.Expect("error: PATCH /api/v1/identity/open/auth/partner/verify-email -> 422: Validation failed"));
  ASSERT_TRUE(s.Expect("\r\n"));
  ASSERT_TRUE(s.Expect("  - Email: bad\\nformat"));
  ASSERT_TRUE(s.Expect("\r\n"));
  ASSERT_TRUE(s.Expect("  - Name: \\x1b[2Jgone"));
  EXPECT_EQ(s.Quit(), 0);
}

// With a base-URL override, a change of environment in Settings keeps the override, as the
// command line does: the banner and the next sign-in name the same gateway. The warning about it
// was shown when the program started and is not repeated.
TEST_F(InteractiveTest, SettingsKeepTheBaseURLOverride) {
  Session& s = Open({}, {"NO_COLOR=1"}, nullptr, 160);
  ASSERT_TRUE(s.started());
  ASSERT_TRUE(s.Expect("WARNING: base URL overridden"));
  ASSERT_TRUE(s.Choose(kSettings));
  ASSERT_TRUE(s.Expect("Output format"));
  s.Keys(std::string(kDown) + std::string(kDown));  // dev -> prod -> test
  s.Keys(kEnter);
  s.Keys(kEnter);
  ASSERT_TRUE(s.Expect("✓ Settings saved to " + ConfigFile() +
                       ": later commands use environment test and output format auto"));
  const std::size_t saved = s.Mark();
  ASSERT_TRUE(s.Expect("env: test  " + sim_->BaseURL() + "  [OVERRIDE]"));
  EXPECT_EQ(s.Since(saved).find("WARNING"), std::string::npos) << s.Since(saved);
  ASSERT_TRUE(s.Choose(kSignIn));
  ASSERT_TRUE(s.Expect("admin / sys-user for env=test"));
  s.Line(testsupport::kSimAdmin);
  s.Line(testsupport::kSimAdminPassword);
  ASSERT_TRUE(s.Expect("✓ Signed in as sysadmin@test (expires "));
  EXPECT_EQ(s.Quit(), 0);
  const auto reqs = sim_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["endpoint"], "login");
}

// Shift+Tab on the first field of a page goes back to the last field of the page before, with
// every value kept (the password included), and the form goes on from there.
TEST_F(InteractiveTest, ShiftTabGoesBackAcrossPages) {
  Session& s = Open();
  ASSERT_TRUE(s.started());
  ASSERT_TRUE(s.Choose(kRegister));
  ASSERT_TRUE(s.Expect("Company name"));
  s.Line("Acme d.o.o.");
  s.Line("ops@acme.example");
  s.Line("TAX-42");
  s.Line("BA");
  s.Keys(kEnter);  // jurisdiction BA
  ASSERT_TRUE(s.Expect("Must reference a verification document already issued"));
  s.Keys("BR-1");
  s.Keys(kShiftTab);  // page 1 again, on its jurisdiction
  ASSERT_TRUE(s.Expect("> Acme d.o.o."));
  ASSERT_TRUE(s.Expect("> TAX-42"));
  ASSERT_TRUE(s.Expect("BA ✓"));
  s.Keys(kDown);  // HR
  s.Keys(kEnter);
  ASSERT_TRUE(s.Expect("> BR-1"));  // page 2 again, the number as typed
  s.Keys(kEnter);
  ASSERT_TRUE(s.Expect("Org admin: username"));
  s.Line("acme-admin");
  s.Line("admin@acme.example");
  s.Line("Org-Pa55word!");
  s.Line("Ana");
  s.Line("Anić");
  ASSERT_TRUE(s.Expect("Phone number"));
  s.Keys(kShiftTab);  // page 3 again, on the surname
  ASSERT_TRUE(s.Expect("> ************"));
  ASSERT_TRUE(s.Expect("> Anić"));
  s.Keys(kEnter);
  ASSERT_TRUE(s.Expect("Phone number"));
  s.Line("+387 33 000 000");
  s.Line("Main street 1, Sarajevo");
  s.Line("https://acme.example");
  ASSERT_TRUE(s.Expect("Register this partner?"));
  s.Keys(kEnter);  // yes
  ASSERT_TRUE(s.Expect("Registering partner Acme d.o.o...."));
  EXPECT_EQ(s.Quit(), 0);
  EXPECT_EQ(s.Screen().find("Org-Pa55word!"), std::string::npos) << "password on screen";

  const auto reqs = sim_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  ASSERT_EQ(reqs[0]["endpoint"], "signup");
  const auto body = nlohmann::json::parse(reqs[0]["body"].get<std::string>());
  EXPECT_EQ(body["CompanyName"], "Acme d.o.o.");
  EXPECT_EQ(body["Jurisdiction"], "HR");
  EXPECT_EQ(body["DocumentNumber"], "BR-1");
  EXPECT_EQ(body["Password"], "Org-Pa55word!");
  EXPECT_EQ(body["Surname"], "Anić");
  EXPECT_EQ(body["WebsiteUrl"], "https://acme.example");
}

// The forms start from the configuration: Settings offers every output format the command line
// accepts (yaml included) at the configured one, and the document form's type starts at the
// environment's default document type.
TEST_F(InteractiveTest, FormsStartFromTheConfiguration) {
  WriteConfig(
      "defaults:\n  output: yaml\n"
      "environments:\n  dev:\n    documents:\n      defaultDocumentType: IdCard\n");
  Session& s = Open();
  ASSERT_TRUE(s.started());
  ASSERT_TRUE(s.Choose(kSettings));
  ASSERT_TRUE(s.Expect("Output format"));
  s.Keys(kEnter);
  ASSERT_TRUE(s.Expect("yaml ✓"));
  s.Keys(kEsc);
  SignIn(s);
  ASSERT_TRUE(s.Choose(kDocCreate));
  ASSERT_TRUE(s.Expect("Document number"));
  s.Line("BR-2026-003");
  s.Line("TAX-9");
  ASSERT_TRUE(s.Expect("IdCard ✓"));
  s.Keys(kEnter);
  s.Keys(kEnter);  // no expiry
  s.Keys(kEnter);  // no attachment
  ASSERT_TRUE(s.Expect("✓ Document created"));
  EXPECT_EQ(s.Quit(), 0);
  const auto docs = sim_->Documents();
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0]["documentType"], "IdCard");
}

// On narrow terminals nothing the menu draws is wider than the terminal: the banner box (the URL
// shortened in the middle when it must be), the menu, a form with its description, check message
// and footer wrapped at word boundaries, and the result lines.
TEST_F(InteractiveTest, NarrowTerminalsFit) {
  for (int cols : {44, 30}) {
    SCOPED_TRACE(cols);
    Session& s = Open({}, {"NO_COLOR=1"}, nullptr, cols);
    ASSERT_TRUE(s.started());
    ASSERT_TRUE(s.Expect("╭"));
    const std::size_t menu = s.Mark() - std::string_view("╭").size();
    ASSERT_TRUE(s.Expect("╯"));
    if (cols == 44) {
      EXPECT_NE(s.Since(menu).find("https://…"), std::string::npos) << s.Since(menu);
    }
    ASSERT_TRUE(s.Choose(kSignIn));
    ASSERT_TRUE(s.Expect("Password"));
    s.Keys(kEnter);
    ASSERT_TRUE(s.Expect("Username is required"));
    s.Keys(kEsc);
    ASSERT_TRUE(s.Choose(kSettings));
    ASSERT_TRUE(s.Expect("Output format"));
    s.Keys(kEnter);
    s.Keys(kEnter);
    ASSERT_TRUE(s.Expect("✓ Nothing to save:"));
    EXPECT_EQ(s.Quit(), 0);
    // From the first line on: the startup warnings (the base URL comes from a variable) too.
    const std::string drawn = s.Screen();
    EXPECT_NE(drawn.find("WARNING: base URL"), std::string::npos) << drawn;
    EXPECT_LE(WidestRow(drawn), static_cast<std::size_t>(cols)) << testing::PrintToString(drawn);
  }
}

// A resize redraws the banner and the menu at the new width.
TEST_F(InteractiveTest, ResizeRedrawsAtTheNewWidth) {
  Session& s = Open();
  ASSERT_TRUE(s.started());
  ASSERT_TRUE(s.Expect("What would you like to do?"));
  ASSERT_TRUE(s.Expect("esc cancel"));
  s.Resize(44);
  ASSERT_TRUE(s.Expect("\x1b[J"));  // the redraw erases what was drawn
  const std::size_t redraw = s.Mark();
  ASSERT_TRUE(s.Expect("https://…"));  // the banner again, its URL shortened to fit
  ASSERT_TRUE(s.Expect("esc cancel"));
  EXPECT_LE(WidestRow(s.Since(redraw)), 44u) << testing::PrintToString(s.Since(redraw));
  s.Pick(kQuit);
  EXPECT_EQ(s.Wait(), 0);
}

}  // namespace
}  // namespace tamrix
