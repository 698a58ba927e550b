/*
 * Tests the onboarding journal, an append-only file of JSON lines, one for each change in a step's
 * state for a row key. Replay folds the text into a history keyed by row key: the last line of
 * each step decides, a step left in sending replays as unknown, and unreadable lines are skipped
 * and reported by line number. Journal::Open replays an existing file the same way and refuses
 * files that are not journals, and Append keeps lines whole even from several threads. Foresee
 * turns a row and its history into what a rerun would do.
 */
#include "onboard/journal.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "onboard/run.hpp"
#include "support/process.hpp"
#include "util/fs.hpp"

namespace tamrix::onboard {
namespace {

// line is fixed at 2; extra is spliced in raw after the state, so it must start with a comma.
std::string Line(const std::string& key, const std::string& step, const std::string& state,
                 const std::string& extra = "") {
  return R"({"key":")" + key + R"(","line":2,"step":")" + step + R"(","state":")" + state + "\"" + extra +
         "}\n";
}

TEST(JournalReplay, LastLineOfEachStepDecides) {
  const std::string text =
      Line("A", "document", "sending", R"(,"fields":{"email":"a@x.example"})") +
      Line("A", "document", "done", R"(,"documentId":"d-1","requestId":"r-1")") +
      Line("A", "register", "sending") +  // killed here
      Line("B", "document", "sending") +
      Line("B", "document", "failed", R"(,"errorCode":"SERVER_ERROR","httpStatus":503)") +
      Line("C", "document", "sending") + Line("C", "document", "unknown") + Line("D", "document", "sending") +
      Line("D", "document", "failed") + Line("D", "document", "sending") + Line("D", "document", "done");
  std::vector<int> damaged;
  // A sending line with nothing after it replays as Unknown, as for A's register step. D shows a
  // failed step sent again and then done, which ends Done.
  const auto h = Replay(text, damaged);
  EXPECT_TRUE(damaged.empty());
  ASSERT_EQ(h.size(), 4u);
  EXPECT_EQ(h.at("A").document.state, StepState::Done);
  EXPECT_EQ(h.at("A").document.documentId, "d-1");
  // The email from the sending line survives the done line that carried none, so a later line
  // updates a step rather than replacing it.
  EXPECT_EQ(h.at("A").document.fields.at("email"), "a@x.example");
  EXPECT_EQ(h.at("A").registration.state, StepState::Unknown);
  EXPECT_EQ(h.at("B").document.state, StepState::Failed);
  EXPECT_EQ(h.at("B").document.httpStatus, 503);
  // A step that was never written stays None.
  EXPECT_EQ(h.at("B").registration.state, StepState::None);
  EXPECT_EQ(h.at("C").document.state, StepState::Unknown);
  EXPECT_EQ(h.at("D").document.state, StepState::Done);
}

TEST(JournalReplay, DamagedLinesAreSkippedAndNamed) {
  const std::string text = Line("A", "document", "sending") + "{\"key\":\"A\",\"step\n" +  // cut by a crash
                           "not json at all\n" + Line("A", "document", "bogus") +          // unknown state
                           Line("A", "document", "done") +
                           R"({"key":"B","line":3,"step":"docu)";  // torn last line
  std::vector<int> damaged;
  const auto h = Replay(text, damaged);
  EXPECT_EQ(damaged, (std::vector<int>{2, 3, 4, 6}));
  EXPECT_EQ(h.at("A").document.state, StepState::Done);
  EXPECT_EQ(h.count("B"), 0u);
}

TEST(JournalReplay, EncodedEntriesReplayAndHoldNoPassword) {
  JournalEntry e{.key = "4400000000001",
                 .line = 7,
                 .step = Step::Register,
                 .state = StepState::Sending,
                 .fields = {{"email", "x@y.example"}, {"address", "Line 1\nLine 2"}}};
  const std::string line = EncodeEntry(e);
  ASSERT_EQ(line.back(), '\n');
  // The encoded line contains no password key at all.
  EXPECT_EQ(line.find("password"), std::string::npos);
  std::vector<int> damaged;
  auto h = Replay(line, damaged);
  // Its only line is Sending, so it replays as Unknown; the newline inside a field value survives
  // the JSON round trip.
  EXPECT_EQ(h.at("4400000000001").registration.state, StepState::Unknown);
  EXPECT_EQ(h.at("4400000000001").registration.fields.at("address"), "Line 1\nLine 2");
}

TEST(JournalFile, CreatedPrivateAppendedAcrossATornLine) {
  testsupport::TempDir dir;
  const std::string path = dir.Path() + "/m.csv.journal";
  {
    std::vector<int> damaged;
    // With create set, Open makes the file; damaged receives the numbers of unreadable lines found
    // while replaying.
    auto j = Journal::Open(path, true, {}, damaged);
    ASSERT_TRUE(j) << j.error().text();
    ASSERT_TRUE(j->Append({.key = "A", .line = 2, .step = Step::Document, .state = StepState::Sending}));
  }
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // A new journal gets mode 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A crash in the middle of the next line.
  ASSERT_TRUE(util::WriteFileAtomic(path, *util::ReadFile(path) + R"({"key":"A","ste)", 0600));
  std::vector<int> damaged;
  auto j = Journal::Open(path, true, {}, damaged);
  ASSERT_TRUE(j) << j.error().text();
  EXPECT_EQ(damaged, std::vector<int>{2});
  // The sending line is the last whole one, so the step replays as Unknown.
  EXPECT_EQ(j->History().at("A").document.state, StepState::Unknown);
  ASSERT_TRUE(j->Append(
      {.key = "A", .line = 2, .step = Step::Document, .state = StepState::Done, .documentId = "d-9"}));
  damaged.clear();
  auto h = Replay(*util::ReadFile(path), damaged);
  EXPECT_EQ(damaged, std::vector<int>{2});
  EXPECT_EQ(h.at("A").document.state, StepState::Done);
  EXPECT_EQ(h.at("A").document.documentId, "d-9");
}

// Workers appending at once, durable lines and outcome lines mixed: every line is whole, and each
// step replays as its last line says.
TEST(JournalFile, LinesOfManyWorkersStayWhole) {
  testsupport::TempDir dir;
  const std::string path = dir.Path() + "/m.csv.journal";
  std::vector<int> damaged;
  auto j = Journal::Open(path, true, {}, damaged);
  ASSERT_TRUE(j) << j.error().text();
  {
    std::vector<std::jthread> workers;
    for (int w = 0; w < 8; ++w) {
      // Each worker writes its own keys, so the test checks whole lines and final states, not the
      // order between workers.
      workers.emplace_back([&j, w] {
        for (int i = 0; i < 50; ++i) {
          const std::string key = std::to_string(w) + "-" + std::to_string(i);
          EXPECT_TRUE(j->Append({.key = key, .step = Step::Document, .state = StepState::Sending}));
          // The done lines pass false, the outcome lines of the comment above, so the test calls
          // Sync before reading the file back.
          EXPECT_TRUE(j->Append({.key = key, .step = Step::Document, .state = StepState::Done}, false));
        }
      });
    }
  }
  ASSERT_TRUE(j->Sync());
  const auto h = Replay(*util::ReadFile(path), damaged);
  EXPECT_TRUE(damaged.empty());
  // 8 workers times 50 keys gives 400 rows, each ending Done because its done line follows its
  // sending line within one thread.
  ASSERT_EQ(h.size(), 400u);
  for (const auto& [key, row] : h) EXPECT_EQ(row.document.state, StepState::Done) << key;
}

// A file given as the journal that is not one is refused and left as it was, without a lock file
// beside it; a journal whose only line a crash cut short is still a journal.
TEST(JournalFile, AFileThatIsNotAJournalIsLeftAlone) {
  testsupport::TempDir dir;
  struct Case {
    const char* name;
    std::string content;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"csv", "companyname,email,taxid\nAcme,office@acme.example,44\n", true},
      {"one_line_of_text", "partners to call back", true},
      {"json_not_ours", "{\"key\":1}\n", true},
      {"torn_first_line", R"({"time":"2026-01-01T00:00:00Z","key":"A","st)", false},
      {"blank_lines_then_a_journal_line", "\n\n" + Line("A", "document", "done"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The mode given to WriteFile and the chmod make the mode 0644 whatever the umask, so the
    // check below can see it unchanged.
    const std::string path = dir.WriteFile(std::string(c.name) + ".txt", c.content, 0644);
    ::chmod(path.c_str(), 0644);
    std::vector<int> damaged;
    auto j = Journal::Open(path, true, {}, damaged);
    // A torn first line or blank lines before a journal line still count as a journal; CSV, plain
    // text and JSON without the journal's keys do not.
    EXPECT_EQ(!j, c.refused);
    if (!c.refused) continue;
    EXPECT_NE(j.error().text().find(path + " is not a journal"), std::string::npos) << j.error().text();
    EXPECT_EQ(util::ReadFile(path).value_or(""), c.content);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    // The refusal comes before any lock file is made beside the path.
    EXPECT_NE(::stat((path + ".lock").c_str(), &st), 0) << "no lock file";
  }
}

TEST(JournalFile, MissingAndNotCreatedStaysAbsent) {
  testsupport::TempDir dir;
  const std::string path = dir.Path() + "/none.journal";
  std::vector<int> damaged;
  // With create false, a missing file gives an empty history and no file is made.
  auto j = Journal::Open(path, false, {}, damaged);
  ASSERT_TRUE(j) << j.error().text();
  EXPECT_TRUE(j->History().empty());
  struct stat st {};
  EXPECT_NE(::stat(path.c_str(), &st), 0);
}

// What a rerun decides for a row from its history.
struct ForeseeCase {
  const char* name;
  std::string journal;
  bool resendUnknown;
  Outcome want;
  // A piece of text expected somewhere in the detail that Foresee fills in.
  std::string detailHas;
};

class ForeseeTable : public ::testing::TestWithParam<ForeseeCase> {};

TEST_P(ForeseeTable, DecidesFromTheJournal) {
  const ForeseeCase& c = GetParam();
  ManifestRow row;
  row.line = 2;
  // T1 is the key every journal line in the table uses.
  row.cells[kTaxId] = "T1";
  row.cells[kEmail] = "new@x.example";
  row.cells[kPassword] = "never-compared";
  std::vector<int> damaged;
  const auto h = Replay(c.journal, damaged);
  std::string detail;
  EXPECT_EQ(Foresee(row, h, c.resendUnknown, detail), c.want);
  EXPECT_NE(detail.find(c.detailHas), std::string::npos) << detail;
}

// kSame repeats the row's tax ID and email; kOld has a different email, which after a done step
// makes the row Changed and names the field.
const std::string kSame = R"(,"fields":{"taxid":"T1","email":"new@x.example"})";
const std::string kOld = R"(,"fields":{"taxid":"T1","email":"old@x.example"})";

// A failed register after a done document leaves only the register step to do, and an unknown step
// is Unknown unless resendUnknown is set. A failed document is sent again even though its fields
// differ, since no step was completed with the old ones.
INSTANTIATE_TEST_SUITE_P(
    Cases, ForeseeTable,
    ::testing::Values(
        ForeseeCase{"never_sent", "", false, Outcome::NotStarted, "create the document"},
        ForeseeCase{"done",
                    Line("T1", "document", "sending", kSame) + Line("T1", "document", "done") +
                        Line("T1", "register", "sending", kSame) + Line("T1", "register", "done"),
                    false, Outcome::Skipped, "earlier run"},
        ForeseeCase{"document_done_register_failed",
                    Line("T1", "document", "sending", kSame) + Line("T1", "document", "done") +
                        Line("T1", "register", "sending", kSame) + Line("T1", "register", "failed"),
                    false, Outcome::NotStarted, "register the partner (its document"},
        ForeseeCase{"changed_after_done",
                    Line("T1", "document", "sending", kOld) + Line("T1", "document", "done"), false,
                    Outcome::Changed, "document step was done: email;"},
        ForeseeCase{"unknown_register",
                    Line("T1", "document", "sending", kSame) + Line("T1", "document", "done") +
                        Line("T1", "register", "sending", kSame),
                    false, Outcome::Unknown, "--resend-unknown"},
        ForeseeCase{"unknown_register_resent",
                    Line("T1", "document", "sending", kSame) + Line("T1", "document", "done") +
                        Line("T1", "register", "sending", kSame),
                    true, Outcome::NotStarted, "register the partner"},
        ForeseeCase{"unknown_document", Line("T1", "document", "sending", kSame), false, Outcome::Unknown,
                    "document step"},
        ForeseeCase{"failed_document_sent_again",
                    Line("T1", "document", "sending", kOld) + Line("T1", "document", "failed"), false,
                    Outcome::NotStarted, "create the document"}),
    [](const ::testing::TestParamInfo<ForeseeCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace tamrix::onboard
