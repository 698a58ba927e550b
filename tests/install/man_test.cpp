// The manual pages as the real binaries write them (`tamrix __man DIR`, `tamrix-gateway-sim
// --man`): lint-clean under groff and mandoc; each page lists the flags and subcommands its
// command's --help shows; tamrix(1)'s exit codes and files agree with the README; its examples are
// command lines the parser takes; a directory that cannot be written gets a clear error; and links
// planted in the directory are replaced, never written through.
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "cli/command.hpp"
#include "cli/factory.hpp"
#include "cli/man.hpp"
#include "cli/root.hpp"
#include "support/process.hpp"
#include "util/fs.hpp"

namespace tamrix {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::RunResult;
using testsupport::TempDir;
using Words = std::vector<std::string>;

// Splits on '\n' only; a trailing newline adds no empty last line, and empty text gives an empty
// vector.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::string Describe(const RunResult& r) {
  return "exit " + std::to_string(r.exitCode) + "\n" + r.startError + r.out + r.err;
}

// Roff text back to plain text, for the escapes the pages use in ordinary words.
std::string Unescape(std::string s) {
  // Each escape kind is applied across the whole string in list order, and the next search starts
  // just past the inserted text, so the replacement is never rescanned. For example,
  // "\\fB\\-\\-quiet\\fR" becomes "\\fB--quiet\\fR" in the first pass, and then the font passes
  // leave "--quiet".
  const std::vector<std::pair<std::string, std::string>> escapes = {
      {"\\-", "-"},  {"\\(aq", "'"}, {"\\(ga", "`"}, {"\\&", ""},
      {"\\e", "\\"}, {"\\fB", ""},   {"\\fI", ""},   {"\\fR", ""}};
  for (const auto& [from, to] : escapes) {
    for (auto pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
      s.replace(pos, from.size(), to);
    }
  }
  return s;
}

// The lines of section `title` of a page's source, up to the next section.
std::vector<std::string> SectionOf(const std::string& page, const std::string& title) {
  // The section's own ".SH" line is not included. A missing title gives an empty list, and if the
  // title appears twice, both bodies are collected.
  std::vector<std::string> out;
  bool in = false;
  for (const auto& l : Lines(page)) {
    // Any ".SH " line ends the current section, so the result stops at the next heading whatever
    // its name.
    if (l.starts_with(".SH ")) {
      in = l == ".SH " + title;
      continue;
    }
    if (in) out.push_back(l);
  }
  return out;
}

// The tagged entries of a section: each ".TP" line's tag (unescaped) and the text below it.
std::map<std::string, std::string> EntriesOf(const std::string& page, const std::string& title) {
  // A later entry with the same tag overwrites an earlier one.
  std::map<std::string, std::string> out;
  auto lines = SectionOf(page, title);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // A ".TP" on the section's last line has no tag to read and is skipped.
    if (lines[i] != ".TP" || i + 1 >= lines.size()) continue;
    std::string tag = Unescape(lines[++i]);
    std::string text;
    // The body runs until the next macro line of any kind and is joined with single spaces. For
    // example, ".TP", "\\fB\\-q\\fR, \\fB\\-\\-quiet\\fR", "Print less." gives the entry "-q,
    // --quiet" → "Print less.".
    while (i + 1 < lines.size() && !lines[i + 1].starts_with("."))
      text += (text.empty() ? "" : " ") + lines[++i];
    out[tag] = Unescape(text);
  }
  return out;
}

// The rows of the Markdown table under the README heading `heading`: cells without their blanks.
std::vector<Words> ReadmeTable(const std::string& heading) {
  // If the README cannot be read, the test is marked failed but carries on with empty text, so no
  // rows come back.
  auto readme = util::ReadFile(std::string(TAMRIX_SOURCE_DIR) + "/README.md");
  EXPECT_TRUE(readme) << readme.error().text();
  std::vector<Words> rows;
  bool under = false;
  for (const auto& l : Lines(readme ? *readme : "")) {
    // Every heading line switches state, so the table must sit directly under `heading` (matched
    // with its "## ") before any subheading.
    if (l.starts_with("#")) {
      under = l == heading;
      continue;
    }
    // Only pipe-led rows count, and the separator rows are dropped.
    if (!under || !l.starts_with("|") || l.starts_with("|---") || l.starts_with("| ---")) continue;
    Words cells;
    // Dropping the leading '|' and splitting on '|' yields no empty cell after a trailing pipe.
    // For example, "| 0 | ok |" gives the cells "0" and "ok".
    std::stringstream row(l.substr(1));
    for (std::string cell; std::getline(row, cell, '|');) {
      auto b = cell.find_first_not_of(' ');
      auto e = cell.find_last_not_of(' ');
      cells.push_back(b == std::string::npos ? "" : cell.substr(b, e - b + 1));
    }
    rows.push_back(cells);
  }
  // This assumes the first kept row is the header.
  if (!rows.empty()) rows.erase(rows.begin());  // the header row
  return rows;
}

// Every command help lists, as the words after the program name (the root is the empty list).
void CollectPaths(const cli::Command& cmd, Words path, std::vector<Words>& out) {
  // Pre-order walk. An unavailable command is skipped together with its whole subtree. `path` is
  // taken by value so sibling branches do not share words.
  out.push_back(path);
  for (const auto& c : cmd.Commands()) {
    if (!c->IsAvailable()) continue;
    Words next = path;
    next.push_back(c->Name());
    CollectPaths(*c, next, out);
  }
}

// Every command help lists: its page name ("tamrix-admin-onboard") and the words after the
// program name.
std::vector<std::pair<std::string, Words>> CommandPages() {
  auto factory = cli::NewFactory(std::stop_token{}, util::IoStreams());
  auto root = cli::NewRoot(*factory, "v0.0.0-test", "test", "2026-01-01T00:00:00Z");
  root->InitDefaults();
  std::vector<Words> paths;
  CollectPaths(*root, {}, paths);
  std::vector<std::pair<std::string, Words>> out;
  for (const auto& path : paths) {
    // The path {"admin", "onboard"} gives "tamrix-admin-onboard", and the empty root path gives
    // "tamrix".
    std::string name = "tamrix";
    for (const auto& w : path) name += "-" + w;
    out.emplace_back(name, path);
  }
  return out;
}

class ManPages : public ::testing::Test {
 protected:
  // The pages are written once for the whole suite. Failures are collected in failure_ and
  // reported by each test's SetUp rather than stopping here.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    auto r = testsupport::RunTamrix({"__man", Dir()});
    failure_ = r.exitCode == 0 ? "" : Describe(r);
    auto sim = testsupport::Run({TAMRIX_SIM_BIN, "--man"});
    if (sim.exitCode != 0) failure_ += Describe(sim);
    // The simulator's page is written next to man1, not inside it, even if its run failed.
    // AllFiles and the tests name it by full path.
    dir_->WriteFile("tamrix-gateway-sim.1", sim.out, 0644);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override { ASSERT_EQ(failure_, "") << "the pages could not be written"; }

  static std::string Dir() { return dir_->Path() + "/man1"; }
  static std::string Page(const std::string& name) {
    // A bare name maps to Dir()/name.1, and a name containing '/' is read as a path. A missing
    // file records a failure and returns "".
    auto text = util::ReadFile(name.find('/') == std::string::npos ? Dir() + "/" + name + ".1" : name);
    EXPECT_TRUE(text) << text.error().text();
    return text ? *text : "";
  }
  static std::vector<std::string> AllFiles() {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(Dir())) out.push_back(e.path().string());
    out.push_back(dir_->Path() + "/tamrix-gateway-sim.1");
    return out;
  }

  static inline TempDir* dir_ = nullptr;
  static inline std::string failure_;
};

TEST_F(ManPages, RenderWithoutAWarning) {
  auto files = AllFiles();
  // Requiring more than ten files keeps an empty or partial directory from passing the loop
  // trivially.
  ASSERT_GT(files.size(), 10u);
  for (const auto& f : files) {
    SCOPED_TRACE(f);
    // -ww turns on all groff warnings and -z discards the output, so anything on stderr is a
    // warning.
    auto groff = testsupport::Run({"groff", "-ww", "-man", "-z", f});
    EXPECT_EQ(groff.exitCode, 0) << Describe(groff);
    EXPECT_EQ(groff.err, "");
    // mandoc's lint mode reports by printing, so any output at all fails the page.
    auto mandoc = testsupport::Run({"mandoc", "-T", "lint", f});
    EXPECT_EQ(mandoc.exitCode, 0) << Describe(mandoc);
    EXPECT_EQ(mandoc.out + mandoc.err, "");
  }
}

TEST_F(ManPages, ShowWhatHelpShows) {
  const auto pages = CommandPages();
  ASSERT_GT(pages.size(), 15u);
  for (const auto& [name, path] : pages) {
    SCOPED_TRACE(name);
    Words args = path;
    args.push_back("--help");
    auto help = testsupport::RunTamrix(args);
    ASSERT_EQ(help.exitCode, 0) << Describe(help);
    const std::string page = Page(name);
    auto options = EntriesOf(page, "OPTIONS");
    auto globals = EntriesOf(page, "GLOBAL OPTIONS");
    auto commands = EntriesOf(page, "COMMANDS");

    // Help's flag lines ("  -q, --quiet   ..." and "      --env string   ...") and command lines.
    std::string section;
    for (const auto& l : Lines(help.out)) {
      // Any unindented line starts a new help section, such as "Flags:" or "Available Commands:".
      if (!l.empty() && l[0] != ' ') section = l;
      if (section == "Flags:" || section == "Global Flags:") {
        auto dashes = l.find("--");
        if (dashes == std::string::npos) continue;
        // The flag runs from its "--" to the next blank. "  -q, --quiet   ..." gives "--quiet",
        // and "      --env string   ..." gives "--env".
        std::string flag = l.substr(dashes, l.find(' ', dashes) - dashes);
        auto& entries = section == "Flags:" ? options : globals;
        // These tests accept the tag forms "--env", "--env string", "-q, --quiet" and "-e, --env
        // string" while not matching a longer flag that shares the prefix.
        bool listed = std::ranges::any_of(entries, [&](const auto& e) {
          return e.first == flag || e.first.starts_with(flag + " ") || e.first.ends_with(", " + flag) ||
                 e.first.find(", " + flag + " ") != std::string::npos;
        });
        EXPECT_TRUE(listed) << section << " " << flag << " is not on the page";
      }
      if (section == "Available Commands:" && l.starts_with("  ")) {
        // The command's name is the first word after the two-space indent.
        std::string cmd = l.substr(2, l.find(' ', 2) - 2);
        EXPECT_TRUE(commands.contains(cmd)) << "command " << cmd << " is not on the page";
      }
    }
  }
}

TEST_F(ManPages, HiddenCommandsStayHidden) {
  auto help = testsupport::RunTamrix({"--help"});
  EXPECT_THAT(help.out, Not(HasSubstr("__man")));
  // Completing the prefix "__" must not offer the hidden command either.
  auto complete = testsupport::RunTamrix({"__complete", "__"});
  EXPECT_THAT(complete.out, Not(HasSubstr("__man")));
  EXPECT_THAT(Page("tamrix"), Not(HasSubstr("__man")));
}

TEST_F(ManPages, RootPageAgreesWithTheReadme) {
  const std::string page = Page("tamrix");

  std::map<std::string, std::string> readmeCodes;
  // Each row maps its first cell (the code) to its second. The comparison is an exact map
  // equality, so the meanings must read the same once unescaped.
  for (const auto& row : ReadmeTable("## Exit codes")) {
    ASSERT_GE(row.size(), 2u);
    readmeCodes[row[0]] = row[1];
  }
  ASSERT_GE(readmeCodes.size(), 9u);
  EXPECT_EQ(EntriesOf(page, "EXIT STATUS"), readmeCodes);

  auto files = EntriesOf(page, "FILES");
  int paths = 0;
  for (const auto& row : ReadmeTable("## Files")) {
    // Only rows whose first cell is a backticked home-relative path count as files.
    if (row.empty() || !row[0].starts_with("`~/")) continue;
    ++paths;
    // Strips the surrounding backticks, so "`~/.cache/tamrix/tokens.json`" becomes
    // "~/.cache/tamrix/tokens.json".
    std::string path = row[0].substr(1, row[0].size() - 2);
    EXPECT_TRUE(files.contains(path)) << path << " is in the README's files but not in tamrix(1)";
  }
  EXPECT_GE(paths, 4);
  EXPECT_FALSE(EntriesOf(page, "ENVIRONMENT").empty());
  EXPECT_FALSE(SectionOf(page, "EXAMPLES").empty());
}

TEST_F(ManPages, EveryPageHasExitStatusExamplesAndFiles) {
  for (const auto& [name, path] : CommandPages()) {
    SCOPED_TRACE(name);
    const std::string page = Page(name);
    const auto codes = EntriesOf(page, "EXIT STATUS");
    // Codes 0, 2 and 130 are required on every command's page.
    EXPECT_TRUE(codes.contains("0") && codes.contains("2") && codes.contains("130"));
    EXPECT_FALSE(EntriesOf(page, "FILES").empty());
    // The examples must include at least one no-fill block.
    EXPECT_THAT(SectionOf(page, "EXAMPLES"), Contains(HasSubstr(".nf")));
  }
  // A command that never calls the gateway does not claim its exit codes.
  EXPECT_FALSE(EntriesOf(Page("tamrix-config-view"), "EXIT STATUS").contains("5"));
  EXPECT_TRUE(EntriesOf(Page("tamrix-partner-register"), "EXIT STATUS").contains("5"));
}

TEST_F(ManPages, OnboardPageNamesTheFilesOfABatch) {
  const std::string page = Page("tamrix-admin-onboard");
  const auto files = EntriesOf(page, "FILES");
  for (const char* file : {"MANIFEST.journal", "MANIFEST.journal.lock", "the --credentials-out file",
                           "the --failed-out file", "~/.local/state/tamrix/", "~/.config/tamrix/config.yaml",
                           "~/.cache/tamrix/tokens.json", "~/.local/state/tamrix/audit.log"}) {
    EXPECT_TRUE(files.contains(file)) << file;
  }
  EXPECT_THAT(files.at("~/.local/state/tamrix/"), HasSubstr("state directory"));
  const auto codes = EntriesOf(page, "EXIT STATUS");
  EXPECT_THAT(codes.at("2"), HasSubstr("nothing was sent"));
  EXPECT_THAT(codes.at("130"), HasSubstr("run the same command again to continue"));
  std::string examples;
  for (const auto& l : SectionOf(page, "EXAMPLES")) examples += Unescape(l) + "\n";
  EXPECT_THAT(examples, HasSubstr("--dry-run"));
  EXPECT_THAT(examples, HasSubstr("--failed-out failed.csv"));
}

TEST(ManExamples, AreCommandLinesTheParserTakes) {
  // Requires AllManExamples to hold more examples than ManExamples.
  ASSERT_GT(cli::AllManExamples().size(), cli::ManExamples().size());
  for (const auto& ex : cli::AllManExamples()) {
    SCOPED_TRACE(::testing::PrintToString(ex.args));
    // A fresh factory and root for each example keeps one parse from affecting the next.
    auto factory = cli::NewFactory(std::stop_token{}, util::IoStreams());
    auto root = cli::NewRoot(*factory, "v0.0.0-test", "test", "2026-01-01T00:00:00Z");
    root->InitDefaults();
    cli::Located loc = cli::Locate(*root, ex.args);
    ASSERT_TRUE(loc.cmd->Runnable()) << loc.cmd->CommandPath() << " runs nothing";
    auto positional = cli::ParseFlags(*loc.cmd, loc.rest);
    ASSERT_TRUE(positional) << positional.error().text();
    const cli::ArgRule& rule = loc.cmd->Args;
    // Only the None and Exact argument rules are checked here; other kinds accept any positional
    // count.
    if (rule.kind == cli::ArgRule::Kind::None) {
      EXPECT_TRUE(positional->empty());
    } else if (rule.kind == cli::ArgRule::Kind::Exact) {
      EXPECT_EQ(static_cast<int>(positional->size()), rule.count);
    }
  }
}

TEST(ManCommand, RefusesADirectoryItCannotWriteAndSaysWhatToDo) {
  TempDir tmp;
  // A regular file stands where the directory should be, both as the target itself and as a parent
  // of "man1".
  const std::string file = tmp.WriteFile("not-a-directory", "x");
  struct Case {
    Words args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"__man", file}, "cannot create the directory"},
      {{"__man", file + "/man1"}, "cannot create the directory"},
      {{"__man"}, "__man takes one directory, not 0 arguments"},
      {{"__man", tmp.Path() + "/a", tmp.Path() + "/b"}, "__man takes one directory, not 2 arguments"},
  };
  // Every refusal must exit with 2, print a hint, and write nothing to stdout.
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto r = testsupport::RunTamrix(c.args);
    EXPECT_EQ(r.exitCode, 2) << Describe(r);
    EXPECT_THAT(r.err, HasSubstr(c.error));
    EXPECT_THAT(r.err, HasSubstr("hint:"));
    EXPECT_EQ(r.out, "");
  }
  // The file in the way must keep its content, and tmp must still hold only it, so the failed runs
  // created neither "a" nor "b".
  auto left = util::ReadFile(file);
  ASSERT_TRUE(left);
  EXPECT_EQ(*left, "x") << "the file in the way was changed";
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp.Path()), {}), 1) << "stray files left";
}

// Links planted in the directory are replaced by the pages, never written through: their targets
// stay as they were, and a dangling link's target is not created.
TEST(ManCommand, ReplacesLinksInTheDirectoryInsteadOfFollowingThem) {
  TempDir tmp;
  const std::string dir = tmp.Path() + "/man1";
  ASSERT_TRUE(util::MkdirAll(dir, 0755));
  const std::string target = tmp.WriteFile("victim", "keep");
  const std::string dangling = tmp.Path() + "/created-through-the-link";
  // One link points at an existing file and the other at a path that does not exist yet.
  ASSERT_EQ(::symlink(target.c_str(), (dir + "/tamrix.1").c_str()), 0);
  ASSERT_EQ(::symlink(dangling.c_str(), (dir + "/tamrix-config.1").c_str()), 0);

  auto r = testsupport::RunTamrix({"__man", dir});
  ASSERT_EQ(r.exitCode, 0) << Describe(r);
  EXPECT_EQ(util::ReadFile(target).value_or(""), "keep") << "the link's target was overwritten";
  EXPECT_FALSE(std::filesystem::exists(dangling)) << "the dangling link's target was created";
  for (const std::string name : {"tamrix.1", "tamrix-config.1"}) {
    SCOPED_TRACE(name);
    // symlink_status does not follow links, so a regular file here means the link itself was
    // replaced.
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(dir + "/" + name)));
    EXPECT_THAT(util::ReadFile(dir + "/" + name).value_or(""), HasSubstr(".TH "));
  }
}

}  // namespace
}  // namespace tamrix
