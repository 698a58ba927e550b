// The interactive mode's pieces that need no terminal: the banner text and frame, the styles and
// NO_COLOR, the user-abort test and the field checks of the forms.
#include "cli/interactive.hpp"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/server_error.hpp"
#include "cli/context.hpp"
#include "cli/factory.hpp"
#include "cli/interactive_forms.hpp"
#include "secret/store.hpp"
#include "support/process.hpp"
#include "support/scoped_env.hpp"
#include "tui/forms.hpp"
#include "util/strings.hpp"
#include "util/timeutil.hpp"
#include "version/version.hpp"

namespace tamrix::cli {
namespace {

using namespace std::chrono_literals;

using testsupport::ScopedEnv;

// A token store of its own (file backend: no session bus) and the plain renderer, so the banner
// is exact text.
class BannerTest : public ::testing::Test {
 protected:
  // Fixes the version text the banner prints and installs the plain renderer, so every expected
  // banner is exact text.
  void SetUp() override {
    version::Set("v0.2.4", "local", "2026-05-25T12:26:22Z");
    tui::SetDefaultRenderer({});
  }

  // Caches a token for (env, user) that expires `in` from now.
  void Cache(const std::string& env, const std::string& user, std::chrono::seconds in) {
    // The store is located through the fixture's environment variables, which point it into the
    // temporary directory.
    auto store = secret::NewStore();
    ASSERT_TRUE(store) << store.error().text();
    (*store)->SetWarnFn(nullptr);
    // Stores a record naming env, user and access that expires after the given time from now. A
    // failing ASSERT here ends only this helper, not the test.
    ASSERT_TRUE((*store)->Put({env, user, "access", "", util::Time::Now().Add(in)}));
  }

  // The source defaults to the compiled-in one, which adds no tag to the env line. kSourceOverride
  // adds [OVERRIDE] after the URL.
  static rootContext Context(const std::string& env, const std::string& user,
                             const std::string& source = config::kSourceCompiledIn) {
    rootContext ctx;
    ctx.resolved.Env = env;
    ctx.resolved.BaseURL = "https://gw.example";
    ctx.resolved.BaseURLSource = source;
    ctx.resolved.Username = user;
    return ctx;
  }

  // The text lines of a framed banner, without the border, the padding and the fill.
  static std::vector<std::string> Inner(const std::string& banner) {
    // Border lines start with ╭ or ╰, so only text rows are kept. The prefix and suffix are
    // removed by their byte sizes, since │ takes three bytes in UTF-8, and trailing blanks are
    // then trimmed.
    std::vector<std::string> out;
    for (const auto& line : util::Split(banner, '\n')) {
      if (!line.starts_with("│ ")) continue;
      std::string_view s(line);
      s.remove_prefix(std::string_view("│ ").size());
      s.remove_suffix(std::string_view(" │").size());
      out.emplace_back(util::TrimRight(s, " "));
    }
    return out;
  }

  // Members are built in declaration order. The temporary directory exists before the variables
  // that name it are set. All variables are set, or unset for nullopt, before the factory is made,
  // and they are restored in reverse order.
  testsupport::TempDir dir_;
  ScopedEnv cache_{"XDG_CACHE_HOME", dir_.Path() + "/cache"};
  ScopedEnv runtime_{"XDG_RUNTIME_DIR", dir_.Path()};
  ScopedEnv bus_{"DBUS_SESSION_BUS_ADDRESS", std::nullopt};
  ScopedEnv noColor_{"NO_COLOR", std::nullopt};
  util::StringWriter out_;
  // Both output streams write to out_, so the banner and any store notice land in one buffer.
  std::unique_ptr<Factory> f_ = NewFactory(std::stop_token{}, util::IoStreams(-1, out_, out_));
};

TEST_F(BannerTest, FrameAroundThreeLines) {
  const std::string banner = renderBanner(*f_, Context("dev", ""));
  // The widest line is the user line: 6 + 30 + 2 + 9 + 6 = 53 characters, plus one blank each side.
  std::string rule;
  // Each ─ is one cell but three bytes, so the rule is 55 cells wide.
  for (int i = 0; i < 55; ++i) rule += "─";
  // Every row is padded with blanks to the widest row, 53 cells.
  const std::string want = "╭" + rule + "╮\n" +
                           "│ Tamrix Partner Onboarding                             │\n"
                           "│ env: dev   https://gw.example                         │\n"
                           "│ user: not signed in                   version: v0.2.4 │\n"
                           "╰" +
                           rule + "╯\n";
  EXPECT_EQ(banner, want);
}

TEST_F(BannerTest, EnvironmentAndUserLines) {
  // Each cached entry is used by one case below.
  Cache("dev", "sysadmin", 1h);
  Cache("dev", "late", 10s);  // inside the 30-second margin: counts as expired
  Cache("test", "tester", 1h);
  Cache("dev", "Žarko", 1h);
  Cache("dev", "a-very-long-administrator-name-x", 1h);
  struct Case {
    const char* name;
    rootContext ctx;
    std::string envLine;
    std::string status;  // the sign-in status
    std::size_t fill;    // blanks after it, up to 30 characters
  };
  // The fill is 30 minus the status width: sysadmin (8) leaves 22, not signed in (13) leaves 17,
  // and late (token expired) (20) leaves 10. Žarko is 6 bytes but 5 cells, leaving 25. A
  // 32-character name takes its full width with no fill. The environment name is padded to four
  // cells before two blanks, so dev gets three blanks and test gets two.
  const Case cases[] = {
      {"dev is filled to four characters", Context("dev", "sysadmin"), "env: dev   https://gw.example",
       "sysadmin", 22},
      {"a configured user without a cached entry is not signed in", Context("dev", "nobody"),
       "env: dev   https://gw.example", "not signed in", 17},
      {"expired token", Context("dev", "late"), "env: dev   https://gw.example", "late (token expired)", 10},
      {"no configured user: the first cached entry of the environment", Context("test", ""),
       "env: test  https://gw.example", "tester", 24},
      {"widths count characters, not bytes", Context("dev", "Žarko"), "env: dev   https://gw.example",
       "Žarko", 25},
      {"a longer name is never cut", Context("dev", "a-very-long-administrator-name-x"),
       "env: dev   https://gw.example", "a-very-long-administrator-name-x", 0},
      {"an environment without cached entries", Context("prod", ""), "env: prod  https://gw.example",
       "not signed in", 17},
      {"base URL from a flag or the environment", Context("dev", "sysadmin", config::kSourceOverride),
       "env: dev   https://gw.example  [OVERRIDE]", "sysadmin", 22},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // At the default width each banner has exactly three text rows.
    auto lines = Inner(renderBanner(*f_, c.ctx));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "Tamrix Partner Onboarding");
    EXPECT_EQ(lines[1], c.envLine);
    EXPECT_EQ(lines[2], "user: " + c.status + std::string(c.fill, ' ') + "  version: v0.2.4");
  }
}

// Fitted to a terminal's width: the filling goes first, then the URL is shortened in the middle,
// then the parts take lines of their own; the box is never wider than the terminal.
TEST_F(BannerTest, FitsTheTerminalWidth) {
  Cache("dev", "sysadmin", 1h);
  const rootContext ctx = Context("dev", "sysadmin", config::kSourceOverride);
  struct Case {
    int cols;
    std::vector<std::string> want;
  };
  // The box is the inner text plus four cells (│ and a blank on each side). At 44 columns the
  // inner width is 40: the fill and the environment padding go, and the env line is exactly 40
  // cells. At 40 columns 36 cells are left, so the URL is cut to https:…example. At 34 columns 30
  // cells are left, and the parts spread over five rows.
  const Case cases[] = {
      {80,
       {"Tamrix Partner Onboarding", "env: dev   https://gw.example  [OVERRIDE]",
        "user: sysadmin                        version: v0.2.4"}},
      {44,
       {"Tamrix Partner Onboarding", "env: dev  https://gw.example  [OVERRIDE]",
        "user: sysadmin  version: v0.2.4"}},
      {40,
       {"Tamrix Partner Onboarding", "env: dev  https:…example  [OVERRIDE]",
        "user: sysadmin  version: v0.2.4"}},
      {34,
       {"Tamrix Partner Onboarding", "env: dev  [OVERRIDE]", "https://gw.example", "user: sysadmin",
        "version: v0.2.4"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cols);
    const std::string banner = renderBanner(*f_, ctx, c.cols);
    EXPECT_EQ(Inner(banner), c.want);
    // The border lines are checked as well, so the whole box must fit.
    for (const auto& line : util::Split(banner, '\n')) {
      EXPECT_LE(util::CellWidth(line), static_cast<std::size_t>(c.cols)) << line;
    }
  }
}

TEST_F(BannerTest, PrintBannerEndsWithALineFeed) {
  const rootContext ctx = Context("dev", "");
  printBanner(*f_, ctx);
  // The token store's one-time notice may come first, on the same error stream.
  EXPECT_TRUE(out_.str().ends_with(renderBanner(*f_, ctx) + "\n")) << out_.str();
}

// Colours only without NO_COLOR; bold, border, padding and margin either way.
TEST(InteractiveStyles, ColoursAndNoColor) {
  // The second field selects between the two palettes that the case names call dark and light; the
  // expected colours differ with it.
  const tui::Renderer dark{tui::Profile::TrueColor, true};
  const tui::Renderer light{tui::Profile::TrueColor, false};
  struct Case {
    const char* name;
    std::optional<std::string> noColor;
    tui::Style (*style)(bool color);
    tui::Renderer renderer;
    std::string want;
  };
  // Colours are 24-bit foreground sequences, with bold added for success and error. An empty
  // NO_COLOR counts as unset. Any other value drops the colour but keeps the bold, and the dim
  // style then becomes plain text.
  const Case cases[] = {
      {"success, dark", std::nullopt, successStyle, dark, "\x1b[1;38;2;52;211;153mok\x1b[0m"},
      {"success, light", std::nullopt, successStyle, light, "\x1b[1;38;2;4;120;87mok\x1b[0m"},
      {"error, dark", std::nullopt, errorStyle, dark, "\x1b[1;38;2;252;165;165mok\x1b[0m"},
      {"error, light", std::nullopt, errorStyle, light, "\x1b[1;38;2;185;28;28mok\x1b[0m"},
      {"dim, dark", std::nullopt, dimStyle, dark, "\x1b[38;2;156;163;175mok\x1b[0m"},
      {"dim, light", std::nullopt, dimStyle, light, "\x1b[38;2;107;114;128mok\x1b[0m"},
      {"empty NO_COLOR keeps colour", "", successStyle, dark, "\x1b[1;38;2;52;211;153mok\x1b[0m"},
      {"success under NO_COLOR stays bold", "1", successStyle, dark, "\x1b[1mok\x1b[0m"},
      {"error under NO_COLOR stays bold", "1", errorStyle, dark, "\x1b[1mok\x1b[0m"},
      {"dim under NO_COLOR is plain", "1", dimStyle, dark, "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Sets NO_COLOR for this iteration only, or unsets it for nullopt. io.ColorEnabled() then
    // supplies the style's colour flag.
    ScopedEnv env("NO_COLOR", c.noColor);
    util::StringWriter w;
    const util::IoStreams io(-1, w, w);
    EXPECT_EQ(c.style(io.ColorEnabled()).Render("ok", c.renderer), c.want);
  }
}

// The frame has one blank of padding on each side, so "hi" gets a rule of four ─. With colour, the
// border and the text carry separate colours, each reset after itself; without colour the frame is
// plain.
TEST(InteractiveStyles, BannerFrameWithAndWithoutColour) {
  const tui::Renderer dark{tui::Profile::TrueColor, true};
  {
    const std::string s = bannerStyle(true).Render("hi", dark);
    EXPECT_EQ(s,
              "\x1b[38;2;96;165;250m╭────╮\x1b[0m\n"
              "\x1b[38;2;96;165;250m│\x1b[0m \x1b[38;2;191;219;254mhi\x1b[0m \x1b[38;2;96;165;250m│\x1b[0m\n"
              "\x1b[38;2;96;165;250m╰────╯\x1b[0m\n");
  }
  { EXPECT_EQ(bannerStyle(false).Render("hi", dark), "╭────╮\n│ hi │\n╰────╯\n"); }
}

// isUserAborted goes by the error itself, and also finds it inside a wrapping record. Text that
// merely says aborted, another error, or a cancellation is not an abort.
TEST(InteractiveAbort, RecognisesTheFormsAbort) {
  struct Case {
    const char* name;
    errs::error err;
    bool want;
  };
  const Case cases[] = {
      {"absent", {}, false},
      {"the forms' abort", tui::ErrUserAborted(), true},
      {"wrapped in a record",
       errs::Wrap(tui::ErrUserAborted(), errs::CatInternal, errs::Code::Internal, "form failed"), true},
      {"text only saying so", errs::error::plain("sign-in: user aborted by key"), false},
      {"another error", errs::error(errs::AuthErrorf("bad credentials")), false},
      {"cancellation", errs::error::canceled(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isUserAborted(c.err), c.want);
  }
}

// "" means the value passes.
std::string CheckText(const errs::Result<void>& r) {
  // Turns a check's result into its text, empty on success, so cases can compare strings.
  return r ? "" : r.error().text();
}

// Blank values fail, including a lone no-break space (U+00A0). A value with blanks around it
// passes.
TEST(InteractiveChecks, RequireNonEmpty) {
  auto check = requireNonEmpty("Username");
  for (std::string_view blank : {"", "   ", "\t \n", "\u00a0"}) {
    SCOPED_TRACE(testing::PrintToString(std::string(blank)));
    EXPECT_EQ(CheckText(check(blank)), "Username is required");
  }
  EXPECT_EQ(CheckText(check(" alice ")), "");
}

TEST(InteractiveChecks, ValidUntil) {
  // Every failure starts with this prefix and then adds the parser's own reason, whose wording is
  // not pinned.
  const std::string prefix = "must be ISO-8601 (e.g. 2027-12-31T23:59:59Z): ";
  struct Case {
    std::string value;
    bool ok;
  };
  // Empty or blank values pass as no date. A date needs a time and a zone, either Z or an offset,
  // and may carry fractions of a second.
  const Case cases[] = {
      {"", true},
      {"   ", true},
      {"2027-12-31T23:59:59Z", true},
      {"2027-12-31T23:59:59+02:00", true},
      {"2027-12-31T23:59:59.250Z", true},
      {"2027-12-31", false},
      {"2027-12-31T23:59:59", false},    // no zone
      {" 2027-12-31T23:59:59Z", false},  // checked unchanged, only blank values are trimmed
      {"tomorrow", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const std::string got = CheckText(validateISO8601UTCOptional(c.value));
    if (c.ok) {
      EXPECT_EQ(got, "");
    } else {
      ASSERT_TRUE(got.starts_with(prefix)) << got;
      EXPECT_GT(got.size(), prefix.size()) << "the parser's reason is missing";
    }
  }
}

// The command line's problems, put under a form field by its label and in the menu's words.
TEST(InteractiveChecks, ProblemsInMenuTerms) {
  struct Case {
    const char* field;
    api::FieldProblem problem;
    std::string want;
  };
  // A missing field (api::kMissing) reads as "<label> is required". Other problems read "<label>:
  // <message>", with the hint on the next line in menu wording, so
  // environments.<env>.documents.maxFileSize becomes documents.maxFileSize of environment test.
  const Case cases[] = {
      {"Tax ID", {"TaxId", std::string(api::kMissing), ""}, "Tax ID is required"},
      {"Tax ID",
       {"TaxId", "blank: only white space was given", ""},
       "Tax ID: blank: only white space was given"},
      {"Country code",
       {"CountryCode", "\"ba\" is not a country code: it must be two upper-case letters (ISO 3166-1)",
        "use the upper-case form \"BA\""},
       "Country code: \"ba\" is not a country code: it must be two upper-case letters (ISO 3166-1)\n"
       "use the upper-case form \"BA\""},
      {"File path",
       {"File", "/tmp/big.pdf is larger than 10 MiB (11534336 bytes)",
        "the limit is the configuration key environments.<env>.documents.maxFileSize"},
       "File path: /tmp/big.pdf is larger than 10 MiB (11534336 bytes)\n"
       "the limit is the configuration key documents.maxFileSize of environment test"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    // The third argument is the environment name that replaces the hint's placeholders.
    EXPECT_EQ(fieldProblemText(c.field, c.problem, "test"), c.want);
  }
}

// menuTerms rewrites command-line wording: the unauthorised hint becomes the menu entry, and a
// leading --file: becomes File path:. Each environments.<env>.key becomes "key of environment"
// followed by the name. A --file that is not at the start is left alone.
TEST(InteractiveChecks, MenuTerms) {
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {std::string(api::kUnauthorizedHint), "choose Admin: Sign in"},
      {"--file: /x/a.pdf is not a regular file", "File path: /x/a.pdf is not a regular file"},
      {"environments.<env>.partner.strictJurisdiction is on: use one of BA, HR, RS, EU.",
       "partner.strictJurisdiction of environment prod is on: use one of BA, HR, RS, EU."},
      {"set environments.<env>.a or environments.<env>.b",
       "set a of environment prod or b of environment prod"},
      {"nothing to change --file", "nothing to change --file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(menuTerms(c.text, "prod"), c.want);
  }
}

// A created document on a wide terminal is the table; on a narrow one every value, the id above
// all, stays on one line of its own.
TEST(InteractiveResults, FitTheTerminal) {
  // Installs the plain renderer, as the banner tests do.
  tui::SetDefaultRenderer({});
  const nlohmann::ordered_json doc{{"verificationDocumentId", "3f2b8c1e-7d4a-4e59-9a0b-5c6d7e8f9a01"},
                                   {"documentNumber", "BR-2026-001"},
                                   {"taxId", "TAX-42"},
                                   {"documentType", "TinCertificate"},
                                   {"status", "ISSUED"}};
  // At 100 columns the record is a framed table, shown by its ╭ corner.
  const std::string wide = fitRecord(doc, 100, false);
  EXPECT_NE(wide.find("╭"), std::string::npos) << wide;
  EXPECT_EQ(fitRecord(doc, 0, false), wide);  // not a terminal: the table
  // At 60 and 40 columns there is no frame. Every line fits, the 36-character id stays whole on
  // one line, and the other fields read key: value, one per line.
  for (int cols : {60, 40}) {
    SCOPED_TRACE(cols);
    const std::string narrow = fitRecord(doc, cols, false);
    EXPECT_EQ(narrow.find("╭"), std::string::npos) << narrow;
    const auto lines = util::Split(narrow, '\n');
    for (const auto& line : lines) EXPECT_LE(util::CellWidth(line), static_cast<std::size_t>(cols)) << line;
    EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                           [](const std::string& l) {
                             return l.find("3f2b8c1e-7d4a-4e59-9a0b-5c6d7e8f9a01") != std::string::npos;
                           }),
              lines.end())
        << narrow;
    EXPECT_NE(narrow.find("documentNumber: BR-2026-001\n"), std::string::npos) << narrow;
  }
  // Narrower than the id: the id still goes whole, unindented.
  EXPECT_NE(fitRecord(doc, 30, false).find("\n3f2b8c1e-7d4a-4e59-9a0b-5c6d7e8f9a01\n"), std::string::npos);
}

}  // namespace
}  // namespace tamrix::cli
