/*
 * Tests the onboarding ledger, a file of JSON lines in which runs record the state each tax id and
 * step reached, with their run id and manifest. The LedgerFile fixture puts the ledger under a
 * temporary state directory and opens it for the manifest /m/new.csv. Tests can then plant text,
 * open, claim and append, and read the file back. Claims are checked against lines that other runs
 * append after the open, using run ids of a live process and a dead one. Damaged lines, hostile
 * file types and oversized files are covered, and a last test checks how journal and ledger
 * histories are joined.
 */
#include "onboard/ledger.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/scoped_env.hpp"
#include "util/fs.hpp"
#include "util/strings.hpp"

namespace tamrix::onboard {
namespace {

// A ledger line as another run wrote it.
std::string Line(const std::string& key, const std::string& step, const std::string& state,
                 const std::string& run, const std::string& extra = "") {
  // The time, line number 2 and manifest /m/old.csv are fixed, so a parsed record can be told
  // apart from one this run writes for /m/new.csv. extra is pasted just before the closing brace,
  // so it must begin with a comma to keep the line valid JSON.
  return R"({"time":"2026-03-01T10:00:00Z","key":")" + key + R"(","line":2,"step":")" + step +
         R"(","state":")" + state + R"(","manifest":"/m/old.csv","run":")" + run + "\"" + extra + "}\n";
}

// The run id of a live process other than this one: the test runner's parent.
std::string ParentRun() {
  // Per proc(5), the parent's stat file gives the two parts of a run id: its pid and its start
  // time.
  auto stat = util::ReadFile("/proc/" + std::to_string(::getppid()) + "/stat");
  EXPECT_TRUE(stat.has_value());
  // The command name in parentheses may hold spaces, so fields are counted from two characters
  // after the last ')'. rest then starts at the state field, the third in the file.
  std::string rest = stat ? stat->substr(stat->rfind(')') + 2) : "";
  auto fields = util::Split(rest, ' ');
  // fields[19] of rest is field 22 of the stat line, the start time in clock ticks, giving
  // "pid:starttime". If the field is missing, the part after the colon stays empty.
  return std::to_string(::getppid()) + ":" + (fields.size() > 19 ? fields[19] : "");
}

class LedgerFile : public ::testing::Test {
 protected:
  // The ledger sits two directories below the temporary directory, so the first write or create
  // has to make state/tamrix itself.
  std::string Path() const { return dir.Path() + "/state/tamrix/onboard-dev.ledger"; }
  void Write(const std::string& text) const {
    // Write makes the directories at 0700 and replaces the whole file atomically at 0600, so each
    // table case starts from exact text.
    ASSERT_TRUE(util::MkdirAll(util::Dirname(Path()), 0700));
    ASSERT_TRUE(util::WriteFileAtomic(Path(), text, 0600));
  }
  errs::Result<Ledger> Open(std::vector<int>& damaged, bool create = true) const {
    // damaged receives the 1-based numbers of lines that could not be read; with create false the
    // open only looks.
    return Ledger::Open(Path(), "/m/new.csv", create, {}, damaged);
  }
  testsupport::TempDir dir;
};

TEST_F(LedgerFile, PathFollowsTheStateDirectoryAndTheEnvironment) {
  testsupport::ScopedEnv env{{"XDG_STATE_HOME", "/s"}};
  // With XDG_STATE_HOME set, the ledger lies in its tamrix directory and is named after the
  // environment.
  EXPECT_EQ(LedgerPathFor("prod").value(), "/s/tamrix/onboard-prod.ledger");
  // Each character outside the allowed set becomes an underscore: "../x y" has two dots, a slash
  // and a space, giving "___x_y", so the name cannot leave the directory.
  EXPECT_EQ(LedgerPathFor("../x y").value(), "/s/tamrix/onboard-___x_y.ledger");
}

TEST_F(LedgerFile, LinesWrittenAreReadBackWithTheirRunAndManifest) {
  std::vector<int> damaged;
  {
    // The enclosing block ends this ledger's lifetime before the file is checked and reopened.
    auto l = Open(damaged);
    ASSERT_TRUE(l) << l.error().text();
    // The claim records the document number. The later Done line carries only the document id, and
    // the reopened record shows both, so a step's record gathers what each of its lines gave.
    auto c = l->Claim({.key = "T1", .step = Step::Document, .fields = {{"documentnumber", "D-1"}}},
                      StepState::None);
    ASSERT_TRUE(c && c->granted);
    ASSERT_TRUE(
        l->Append({.key = "T1", .step = Step::Document, .state = StepState::Done, .documentId = "d1"}));
    ASSERT_TRUE(l->Sync());
  }
  struct stat st {};
  ASSERT_EQ(::stat(Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(util::Dirname(Path()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The second open, without create, must read back exactly what the first wrote.
  auto again = Open(damaged, false);
  ASSERT_TRUE(again);
  EXPECT_TRUE(damaged.empty());
  const StepRecord& d = again->History().at("T1").document;
  EXPECT_EQ(d.state, StepState::Done);
  EXPECT_EQ(d.documentId, "d1");
  EXPECT_EQ(d.fields.at("documentnumber"), "D-1");
  // The manifest recorded is the one passed at open, not one taken from earlier lines.
  EXPECT_EQ(d.manifest, "/m/new.csv");
  EXPECT_EQ(d.run, ThisRun());
  // DocumentUses indexes the history by document number, here mapping D-1 back to T1.
  EXPECT_EQ(DocumentUses(again->History()).at("D-1").taxId, "T1");
}

TEST_F(LedgerFile, MissingLedgerIsEmptyAndNotMadeWhenOnlyLooking) {
  std::vector<int> damaged;
  auto l = Open(damaged, false);
  ASSERT_TRUE(l);
  EXPECT_TRUE(l->History().empty());
  // Looking at a missing ledger does not even make its directory.
  EXPECT_NE(::access(util::Dirname(Path()).c_str(), F_OK), 0);
}

// Whether a claim is granted depends on what other runs recorded for the tax id.
TEST_F(LedgerFile, ClaimsFollowWhatOtherRunsRecorded) {
  // live stays valid for the whole test because the parent outlives the test process; dead is a
  // run id whose process does not exist.
  const std::string live = ParentRun();
  const std::string dead = "999999999:1";
  struct Case {
    const char* name;
    std::string text;
    Step step;
    StepState planned;
    bool granted;
  };
  // A claim is refused when a live run has either step of the tax id in state sending, or when the
  // step is done. A dead run's sending line refuses the claim unless the plan is Unknown, a resend
  // of that uncertain step. A failed step is granted when the plan is Failed. Lines for another
  // tax id do not count.
  const std::vector<Case> cases = {
      {"nothing recorded", "", Step::Document, StepState::None, true},
      {"failed before", Line("T", "document", "sending", dead) + Line("T", "document", "failed", dead),
       Step::Document, StepState::Failed, true},
      {"in flight in a live run", Line("T", "document", "sending", live), Step::Document, StepState::None,
       false},
      {"live run on the other step",
       Line("T", "document", "done", live) + Line("T", "register", "sending", live), Step::Document,
       StepState::Done, false},
      {"killed run's claim, not planned as a resend", Line("T", "document", "sending", dead), Step::Document,
       StepState::None, false},
      {"killed run's claim resent", Line("T", "document", "sending", dead), Step::Document,
       StepState::Unknown, true},
      {"done meanwhile", Line("T", "document", "done", dead), Step::Document, StepState::None, false},
      {"another tax id", Line("U", "document", "sending", live), Step::Document, StepState::None, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty ledger, so no case sees another's lines.
    Write("");
    std::vector<int> damaged;
    auto l = Open(damaged);
    ASSERT_TRUE(l);
    // What another run writes after this one opened the ledger counts as well.
    const int fd = ::open(Path().c_str(), O_WRONLY | O_APPEND);
    ASSERT_TRUE(util::WriteAll(fd, c.text));
    ::close(fd);
    // To grant or refuse correctly, the claim must reread the file and see what was appended
    // through the other descriptor after the open.
    auto claim = l->Claim({.key = "T", .step = c.step}, c.planned);
    ASSERT_TRUE(claim) << claim.error().text();
    EXPECT_EQ(claim->granted, c.granted);
    const std::string after = util::ReadFile(Path()).value_or("");
    // A granted claim appends its own line, so the file grows exactly when the claim is granted.
    EXPECT_EQ(after.size() > c.text.size(), c.granted) << "a refused claim writes nothing";
    // Only refusals caused by the live run's line name a claimant: LiveClaimant takes the record
    // the claim found and must give the parent's pid.
    if (!c.granted && c.text.find(live) != std::string::npos && c.text.find("\"U\"") == std::string::npos) {
      EXPECT_EQ(LiveClaimant(claim->found), static_cast<long>(::getppid()));
    }
  }
}

TEST_F(LedgerFile, DamagedAndTornLinesAreNamedAndTheNextLineStandsAlone) {
  Write("garbage\n" + Line("T", "document", "done", "1:1") + R"({"time":"2026-)");
  std::vector<int> damaged;
  auto l = Open(damaged);
  ASSERT_TRUE(l);
  // Both bad lines are reported, while the good line between them still counts.
  EXPECT_EQ(damaged, (std::vector<int>{1, 3}));
  EXPECT_EQ(l->History().at("T").document.state, StepState::Done);
  // The append must first end the torn line; otherwise the new record would run on from the
  // fragment and neither could be read.
  ASSERT_TRUE(l->Append({.key = "V", .step = Step::Document, .state = StepState::Failed}));
  const auto lines = util::Split(util::ReadFile(Path()).value_or(""), '\n');
  // Five pieces: the three old lines, the new record, and the empty piece after its newline.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[2], R"({"time":"2026-)");
  EXPECT_TRUE(lines[3].starts_with(R"({"time":)")) << lines[3];
  EXPECT_EQ(lines[4], "");
}

TEST_F(LedgerFile, HostileFilesAreRefusedAndLeftAlone) {
  ASSERT_TRUE(util::MkdirAll(util::Dirname(Path()), 0700));
  // target is where the symbolic link will point; its content is checked after every case.
  const std::string target = dir.WriteFile("target", "keep\n");
  struct Case {
    const char* name;
    std::function<void()> plant;
    std::string said;
  };
  const std::vector<Case> cases = {
      {"symbolic link", [&] { ASSERT_EQ(::symlink(target.c_str(), Path().c_str()), 0); }, "symbolic link"},
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(Path().c_str(), 0600), 0); }, "not a regular file"},
      {"directory", [&] { ASSERT_EQ(::mkdir(Path().c_str(), 0700), 0); }, "not a regular file"},
      {"larger than the limit",
       [&] {
         Write("");
         // truncate grows the empty file to one byte over kMaxLedgerSize without writing any data.
         ASSERT_EQ(::truncate(Path().c_str(), static_cast<off_t>(kMaxLedgerSize) + 1), 0);
       },
       "larger than 256 MiB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(Path().c_str());
    ::rmdir(Path().c_str());
    // The unlink and rmdir before this remove whatever the previous case left at the path, whether
    // a file, a link or a directory.
    c.plant();
    // The refusal must hold whether the ledger is opened to write or only to look.
    for (bool create : {true, false}) {
      std::vector<int> damaged;
      auto l = Open(damaged, create);
      ASSERT_FALSE(l);
      EXPECT_EQ(errs::ExitCodeFor(l.error()), 2);
      EXPECT_NE(l.error().text().find(c.said), std::string::npos) << l.error().text();
      EXPECT_NE(l.error().text().find("the ledger of earlier runs " + Path()), std::string::npos);
    }
  }
  // Every open was refused, so nothing was written through the link to its target.
  EXPECT_EQ(util::ReadFile(target).value_or(""), "keep\n");
}

TEST(LedgerJoin, TheLaterRecordOfEachStepWins) {
  // rec sets only state, time and manifest. A default StepRecord stands for a step that one side
  // has no record of.
  auto rec = [](StepState s, const std::string& time, const std::string& manifest = "") {
    StepRecord r;
    r.state = s;
    r.time = time;
    r.manifest = manifest;
    return r;
  };
  struct Case {
    const char* name;
    StepRecord journal, ledger;
    StepState want;
    std::string manifest;
  };
  // The record with the later time wins, and fractions count: 10:00:00.5Z beats 10:00:00Z. When
  // both states agree, the ledger's record is kept with its manifest, even though the journal's is
  // a second later. Journal records carry no manifest.
  const std::vector<Case> cases = {
      {"only the ledger knows",
       {},
       rec(StepState::Done, "2026-03-01T10:00:00Z", "/m/old.csv"),
       StepState::Done,
       "/m/old.csv"},
      {"only the journal knows", rec(StepState::Failed, "2026-03-01T10:00:00Z"), {}, StepState::Failed, ""},
      {"both the same: the ledger's says which manifest", rec(StepState::Done, "2026-03-01T10:00:01Z"),
       rec(StepState::Done, "2026-03-01T10:00:00Z", "/m/old.csv"), StepState::Done, "/m/old.csv"},
      {"the journal is later", rec(StepState::Done, "2026-03-01T10:00:01Z"),
       rec(StepState::Unknown, "2026-03-01T10:00:00Z", "/m/old.csv"), StepState::Done, ""},
      {"the ledger is later", rec(StepState::Failed, "2026-03-01T10:00:00Z"),
       rec(StepState::Done, "2026-03-01T10:00:00.5Z", "/m/old.csv"), StepState::Done, "/m/old.csv"},
      {"this manifest is not named",
       {},
       rec(StepState::Done, "2026-03-01T10:00:00Z", "/m/new.csv"),
       StepState::Done,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, RowHistory> journal, ledger;
    journal["T"].registration = c.journal;
    ledger["T"].registration = c.ledger;
    // The manifest passed is the current one. As the last case shows, a ledger record naming it
    // comes back with an empty manifest, so only records from other manifests name one.
    const auto joined = JoinHistories(journal, ledger, "/m/new.csv");
    EXPECT_EQ(joined.at("T").registration.state, c.want);
    EXPECT_EQ(joined.at("T").registration.manifest, c.manifest);
  }
}

}  // namespace
}  // namespace tamrix::onboard
