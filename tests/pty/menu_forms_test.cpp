// The menu's forms check what the command line checks, in the form and before anything is sent;
// keep what was typed when a call fails or a form is left on a later page; review a registration
// before it is sent; fit their results to the terminal. And the menu's own entries: who is signed
// in, sign out, the entry chosen last.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "pty/helpers/menu_session.hpp"
#include "support/process.hpp"
#include "support/sim.hpp"

namespace tamrix {
namespace {

using namespace menutest;
using testsupport::SimProcess;

constexpr std::string_view kClearLine = "\x15";  // Ctrl+U

class MenuFormsTest : public MenuTest {
 protected:
  // The requests that reached the gateway at `endpoint`.
  static std::vector<nlohmann::json> RequestsTo(std::string_view endpoint) {
    std::vector<nlohmann::json> out;
    for (const auto& r : sim_->Requests()) {
      if (r["endpoint"] == endpoint) out.push_back(r);
    }
    return out;
  }
  static void Enters(Session& s, int n) {
    for (int i = 0; i < n; ++i) s.Keys(kEnter);
  }
};

// The values the tryout typed are refused in the form, field by field, with the command line's
// words under the field's label; the review shows what would be sent without the password, and
// nothing reaches the gateway before "send". Changing the values keeps the password of this pass;
// a failed call keeps every value but the password for the next open.
TEST_F(MenuFormsTest, RegistrationChecksReviewAndKeepsValues) {
  Session& s = Open({}, {"NO_COLOR=1"}, nullptr, 160);
  ASSERT_TRUE(s.started());
  // The document the registration names.
  SignIn(s);
  ASSERT_TRUE(s.Choose(kDocCreate));
  ASSERT_TRUE(s.Expect("Document number"));
  s.Line("BR-1");
  s.Line("TAX-42");
  Enters(s, 3);
  ASSERT_TRUE(s.Expect("✓ Document created"));

  ASSERT_TRUE(s.Choose(kRegister));
  ASSERT_TRUE(s.Expect("Company name"));
  s.Line("Acme d.o.o.");
  s.Line("office @acme.example");
  ASSERT_TRUE(
      s.Expect("Company email: \"office @acme.example\" is not an e-mail address: it contains a blank"));
  s.Keys(kClearLine);
  s.Line("office@acme.example");
  s.Line("TAX-42");
  s.Line("ba");
  ASSERT_TRUE(
      s.Expect("Country code: \"ba\" is not a country code: it must be two upper-case letters (ISO 3166-1)"));
  ASSERT_TRUE(s.Expect("use the upper-case form \"BA\""));
  s.Keys(kClearLine);
  s.Line("BA");
  s.Keys(kEnter);  // jurisdiction BA
  ASSERT_TRUE(s.Expect("Must reference a verification document already issued"));
  s.Line("BR-1");
  ASSERT_TRUE(s.Expect("Org admin: username"));
  s.Line("acme-admin");
  s.Line("admin@acme");
  ASSERT_TRUE(s.Expect("Org admin: email: \"admin@acme\" is not an e-mail address: the domain needs a dot"));
  s.Keys(kClearLine);
  s.Line("admin@acme.example");
  s.Line("Org-Pa55word!");
  s.Line("Ana");
  s.Line("Anić");
  ASSERT_TRUE(s.Expect("Phone number"));
  s.Line("call me");
  ASSERT_TRUE(s.Expect("Phone number: \"call me\" is not a phone number: \"c\" is not allowed"));
  s.Keys(kClearLine);
  s.Line("+387 33 000 000");
  s.Line("Main street 1, Sarajevo");
  s.Line("acme.example");
  ASSERT_TRUE(
      s.Expect("Website URL: \"acme.example\" is not a website URL: it must start with http:// or https://"));
  ASSERT_TRUE(s.Expect("use \"https://acme.example\""));
  s.Keys(kClearLine);
  s.Line("https://acme.example");

  // The review, then "change the values": the form again, every value kept, the password too.
  ASSERT_TRUE(s.Expect("Nothing is sent yet. This is what POST " + sim_->BaseURL() +
                       "/api/v1/identity/open/auth/signup/partner will carry:"));
  const std::size_t review = s.Mark();
  ASSERT_TRUE(s.Expect("Register this partner?"));
  for (const char* shown : {"office@acme.example", "TAX-42", "https://acme.example", "(hidden)"}) {
    EXPECT_NE(s.Since(review).find(shown), std::string::npos) << shown << "\n" << s.Since(review);
  }
  EXPECT_TRUE(RequestsTo("signup").empty());
  s.Keys(kDown);
  s.Keys(kEnter);  // no, change the values
  ASSERT_TRUE(s.Expect("> Acme d.o.o."));
  ASSERT_TRUE(sim_->AddFault({{"endpoint", "signup"}, {"mode", "status"}, {"status", 409}, {"count", 1}}));
  Enters(s, 5 + 1 + 5 + 3);
  ASSERT_TRUE(s.Expect("Register this partner?"));
  s.Keys(kEnter);  // yes
  ASSERT_TRUE(s.Expect("error: "));
  auto sent = RequestsTo("signup");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(sent[0]["body"].get<std::string>())["Password"], "Org-Pa55word!");

  // The next open starts from the values of the failed try; the password is asked for again.
  ASSERT_TRUE(s.Choose(kRegister));
  ASSERT_TRUE(s.Expect("> Acme d.o.o."));
  ASSERT_TRUE(s.Expect("> office@acme.example"));
  Enters(s, 5 + 1 + 3);
  ASSERT_TRUE(s.Expect("Org admin: password is required"));
  s.Line("Second-Pa55word!");
  Enters(s, 2 + 3);
  ASSERT_TRUE(s.Expect("Register this partner?"));
  s.Keys(kEnter);
  ASSERT_TRUE(
      s.Expect("✓ Registered Acme d.o.o. (taxId=TAX-42). Activation email sent to office@acme.example."));
  // Done: the next open starts empty.
  ASSERT_TRUE(s.Choose(kRegister));
  const std::size_t fresh = s.Mark();
  ASSERT_TRUE(s.Expect("Company email"));
  EXPECT_EQ(s.Since(fresh).find("> Acme"), std::string::npos) << s.Since(fresh);
  s.Keys(kEsc);
  EXPECT_EQ(s.Quit(), 0);

  for (const char* password : {"Org-Pa55word!", "Second-Pa55word!"}) {
    EXPECT_EQ(s.Screen().find(password), std::string::npos) << "password on screen";
  }
  sent = RequestsTo("signup");
  ASSERT_EQ(sent.size(), 2u);
  const auto body = nlohmann::json::parse(sent[1]["body"].get<std::string>());
  EXPECT_EQ(body["Email"], "office@acme.example");
  EXPECT_EQ(body["CountryCode"], "BA");
  EXPECT_EQ(body["UserEmail"], "admin@acme.example");
  EXPECT_EQ(body["PhoneNumber"], "+387 33 000 000");
  EXPECT_EQ(body["WebsiteUrl"], "https://acme.example");
  EXPECT_EQ(body["Password"], "Second-Pa55word!");
}

// Esc on a later page keeps the values for the next open; Esc on the first page starts afresh.
TEST_F(MenuFormsTest, EscOnALaterPageKeepsTheValues) {
  Session& s = Open();
  ASSERT_TRUE(s.started());
  ASSERT_TRUE(s.Choose(kRegister));
  ASSERT_TRUE(s.Expect("Company name"));
  s.Line("Acme d.o.o.");
  s.Line("office@acme.example");
  s.Line("TAX-42");
  s.Line("BA");
  s.Keys(kEnter);
  ASSERT_TRUE(s.Expect("Must reference a verification document already issued"));
  s.Keys(kEsc);
  ASSERT_TRUE(s.Choose(kRegister));
  ASSERT_TRUE(s.Expect("> Acme d.o.o."));
  ASSERT_TRUE(s.Expect("> TAX-42"));
  s.Keys(kEsc);  // on the first page
  ASSERT_TRUE(s.Choose(kRegister));
  const std::size_t fresh = s.Mark();
  ASSERT_TRUE(s.Expect("Country code"));
  EXPECT_EQ(s.Since(fresh).find("> Acme"), std::string::npos) << s.Since(fresh);
  s.Keys(kEsc);
  EXPECT_EQ(s.Quit(), 0);
  EXPECT_TRUE(sim_->Requests().empty());
}

// The attachment gets the command line's checks (readable, a regular file, within the configured
// size) under its field; a failed call keeps the values for the next open; on a terminal 40
// columns wide the created document is a list whose id stays on one line.
TEST_F(MenuFormsTest, DocumentChecksKeepsValuesAndFitsTheResult) {
  WriteConfig("environments:\n  dev:\n    documents:\n      maxFileSize: 1KiB\n");
  testsupport::TempDir files;
  const std::string big = files.WriteFile("big.pdf", std::string(2048, 'x'));
  const std::string pdf = files.WriteFile("scan.pdf", "%PDF-1.4\n%%EOF\n");
  const std::string fifo = files.Path() + "/pipe.pdf";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  Session& s = Open({}, {"NO_COLOR=1"}, nullptr, 160);
  ASSERT_TRUE(s.started());
  SignIn(s);
  ASSERT_TRUE(s.Choose(kDocCreate));
  ASSERT_TRUE(s.Expect("Document number"));
  s.Line("   ");
  ASSERT_TRUE(s.Expect("Document number: blank: only white space was given"));
  s.Keys(kClearLine);
  s.Line("BR-1");
  s.Line("TAX-1");
  s.Keys(kEnter);  // BusinessRegistration
  s.Keys(kEnter);  // no expiry
  s.Line(big);
  ASSERT_TRUE(s.Expect("File path: " + big + " is larger than 1 KiB (2048 bytes)"));
  ASSERT_TRUE(s.Expect("the limit is the configuration key documents.maxFileSize of environment dev"));
  s.Keys(kClearLine);
  s.Line(fifo);
  ASSERT_TRUE(s.Expect("File path: " + fifo + " is not a regular file but a FIFO"));
  s.Keys(kClearLine);
  EXPECT_TRUE(RequestsTo("documents").empty());

  ASSERT_TRUE(sim_->AddFault({{"endpoint", "documents"}, {"mode", "status"}, {"status", 409}, {"count", 1}}));
  s.Line(pdf);
  ASSERT_TRUE(s.Expect("error: "));
  ASSERT_TRUE(s.Choose(kDocCreate));
  ASSERT_TRUE(s.Expect("> BR-1"));
  ASSERT_TRUE(s.Expect("> TAX-1"));
  ASSERT_TRUE(s.Expect("> " + pdf));
  s.Resize(40);
  Enters(s, 5);
  ASSERT_TRUE(s.Expect("✓ Document created"));
  EXPECT_EQ(s.Quit(), 0);

  const auto docs = sim_->Documents();
  ASSERT_EQ(docs.size(), 1u);
  const std::string id = docs[0]["verificationDocumentId"];
  EXPECT_NE(s.Screen().find("verificationDocumentId:\r\n  " + id + "\r\n"), std::string::npos)
      << testing::PrintToString(s.Screen());
  EXPECT_EQ(RequestsTo("documents").size(), 2u);  // the refused one and the created one
}

// A configured default document type that is not one is named under the field; nothing is chosen.
TEST_F(MenuFormsTest, UnknownDefaultDocumentTypeIsNamed) {
  WriteConfig("environments:\n  dev:\n    documents:\n      defaultDocumentType: Passport\n");
  Session& s = Open({}, {"NO_COLOR=1"}, nullptr, 160);
  ASSERT_TRUE(s.started());
  SignIn(s);
  ASSERT_TRUE(s.Choose(kDocCreate));
  // Wrapped at word boundaries: looked for in pieces.
  ASSERT_TRUE(s.Expect("the configured default document type \"Passport\""));
  ASSERT_TRUE(s.Expect("(documents.defaultDocumentType of environment dev) is not a document type;"));
  ASSERT_TRUE(s.Expect("valid: [BusinessRegistration"));
  ASSERT_TRUE(s.Expect("choose one here"));
  s.Keys(kEsc);
  EXPECT_EQ(s.Quit(), 0);
}

// A blank token is refused in the form; a pasted one loses the blanks around it, as on the command
// line.
TEST_F(MenuFormsTest, VerificationTokenIsCheckedAndTrimmed) {
  Session& s = Open({}, {"NO_COLOR=1"}, nullptr, 160);
  ASSERT_TRUE(s.started());
  ASSERT_TRUE(s.Choose(kVerify));
  ASSERT_TRUE(s.Expect("Verification token"));
  s.Line("  ");
  ASSERT_TRUE(s.Expect("Verification token is required"));
  EXPECT_TRUE(sim_->Requests().empty());
  s.Keys(kClearLine);
  s.Keys("\x1b[200~  tok-0123456789  \x1b[201~");
  s.Keys(kEnter);
  ASSERT_TRUE(s.Expect("error: "));  // the simulator knows no such token
  EXPECT_EQ(s.Quit(), 0);
  const auto sent = RequestsTo("verify");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["query"], "token=tok-0123456789");
}

// Who is signed in lists every environment; Sign out removes the cached sign-in of the menu's
// environment. The menu opens on the entry chosen last.
TEST_F(MenuFormsTest, WhoIsSignedInAndSignOut) {
  Session& s = Open({}, {"NO_COLOR=1"}, nullptr, 160);
  ASSERT_TRUE(s.started());
  ASSERT_TRUE(s.Choose(kWhoAmI));
  ASSERT_TRUE(s.Expect("dev (the menu's environment): nobody is signed in"));
  ASSERT_TRUE(s.Choose(kSignOut));
  ASSERT_TRUE(s.Expect("Nobody is signed in to dev; there is nothing to sign out."));
  SignIn(s);
  ASSERT_TRUE(s.Choose(kWhoAmI));
  ASSERT_TRUE(s.Expect("dev (the menu's environment):"));
  ASSERT_TRUE(s.Expect("  sysadmin (expires 20"));
  ASSERT_TRUE(s.Expect("prod: nobody is signed in"));
  // Enter alone picks the entry chosen last.
  ASSERT_TRUE(s.Expect("What would you like to do?"));
  s.Keys(kEnter);
  ASSERT_TRUE(s.Expect("  sysadmin (expires 20"));
  ASSERT_TRUE(s.Choose(kSignOut));
  ASSERT_TRUE(s.Expect("Sign out of dev"));
  s.Keys(kEnter);
  ASSERT_TRUE(s.Expect("✓ Signed out sysadmin@dev"));
  ASSERT_TRUE(s.Expect("user: not signed in"));
  EXPECT_EQ(s.Quit(), 0);
  const std::string tokens = ReadAll(home_.CacheDir() + "/tamrix/tokens.json");
  EXPECT_EQ(tokens.find("dev/sysadmin"), std::string::npos) << tokens;
}

// The sign-in name typed in one environment is kept for that environment; after Settings changes
// the environment, the form starts from that environment's configured user.
TEST_F(MenuFormsTest, SignInNamePerEnvironment) {
  WriteConfig("environments:\n  prod:\n    auth:\n      username: prod-admin\n");
  Session& s = Open({}, {"NO_COLOR=1"}, nullptr, 160);
  ASSERT_TRUE(s.started());
  SignIn(s);
  auto switchTo = [&](int downs) {
    ASSERT_TRUE(s.Choose(kSettings));
    ASSERT_TRUE(s.Expect("Output format"));
    s.Keys(kHome);
    for (int i = 0; i < downs; ++i) s.Keys(kDown);
    s.Keys(kEnter);
    s.Keys(kEnter);
    ASSERT_TRUE(s.Expect("✓ Settings saved"));
  };
  switchTo(1);  // prod
  ASSERT_TRUE(s.Choose(kSignIn));
  ASSERT_TRUE(s.Expect("admin / sys-user for env=prod"));
  ASSERT_TRUE(s.Expect("> prod-admin"));
  s.Keys(kEsc);
  switchTo(0);  // dev
  ASSERT_TRUE(s.Choose(kSignIn));
  ASSERT_TRUE(s.Expect("admin / sys-user for env=dev"));
  ASSERT_TRUE(s.Expect(std::string("> ") + testsupport::kSimAdmin));
  s.Keys(kEsc);
  EXPECT_EQ(s.Quit(), 0);
}

// Onboarding from the menu runs the batch of the command line: a missing manifest is refused in
// the form, the plan comes first and nothing is sent before the confirmation; then the rows run,
// the report shows them and the generated passwords are in the credentials file.
TEST_F(MenuFormsTest, OnboardsAManifestAfterShowingItsPlan) {
  const std::string manifest = home_.Root() + "/partners.csv";
  const std::string credentials = home_.Root() + "/credentials.csv";
  {
    std::ofstream out(manifest);
    out << "Company Name;E-mail;Tax ID;Country;Jurisdiction;User name;User e-mail;First name;Last name;"
           "Phone;Address;Website;Document number;Document type\n";
    for (int i = 1; i <= 2; ++i) {
      out << "Acme " << i << " d.o.o.;office" << i << "@acme.example;440000000000" << i << ";BA;BA;admin" << i
          << ";admin" << i << "@acme.example;Ana;Anic;+387 33 123 456;Street " << i << ";https://acme" << i
          << ".example;BR-0000" << i << ";BusinessRegistration\n";
    }
  }
  Session& s = Open({}, {"NO_COLOR=1"}, nullptr, 160);
  ASSERT_TRUE(s.started());
  SignIn(s);
  ASSERT_TRUE(s.Choose(kOnboard));
  ASSERT_TRUE(s.Expect("Manifest file"));
  s.Line(home_.Root() + "/no-such.csv");
  ASSERT_TRUE(s.Expect("no such file or directory"));
  s.Keys(kClearLine);
  s.Line(manifest);
  ASSERT_TRUE(s.Expect("Credentials file (optional)"));
  s.Line(credentials);
  ASSERT_TRUE(s.Expect("Nothing is sent yet. What each row will do:"));
  ASSERT_TRUE(s.Expect("Onboard these partners?"));
  EXPECT_TRUE(RequestsTo("documents").empty());
  EXPECT_TRUE(RequestsTo("signup").empty());
  s.Keys(kEnter);
  ASSERT_TRUE(s.Expect("Acme 2 d.o.o."));
  ASSERT_TRUE(s.Expect("2 of 2 partners onboarded"));
  ASSERT_TRUE(s.Expect("✓ Every partner of the manifest is onboarded"));
  EXPECT_EQ(s.Quit(), 0);
  EXPECT_EQ(RequestsTo("signup").size(), 2u);
  const std::string kept = ReadAll(credentials);
  EXPECT_NE(kept.find("4400000000001,admin1,office1@acme.example,Acme 1 d.o.o.,"), std::string::npos) << kept;
}

}  // namespace
}  // namespace tamrix
