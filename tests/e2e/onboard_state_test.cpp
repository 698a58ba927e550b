// What admin onboard remembers per environment, through the real binary against the simulator: a
// renamed manifest is recognised, two runs at once send each tax id once, a document number the
// gateway already holds is adopted only when asked, --status answers after a run killed mid-way
// without signing in, and a hostile ledger is refused or warned about without losing anything.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <future>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "e2e/e2e_util.hpp"
#include "e2e/onboard_util.hpp"
#include "util/fs.hpp"
#include "util/timeutil.hpp"

namespace tamrix::e2e {
namespace {

class OnboardState : public SimCase {
 protected:
  void SetUp() override {
    SimCase::SetUp();
    LoginAdmin();
  }

  std::string Manifest(const std::string& name, const std::string& content) const {
    return files.WriteFile(name, content, 0600);
  }

  Words OnboardArgs(const std::string& manifest, const Words& extra) const {
    Words args = {"--no-prompt", "--output", "json", "admin", "onboard", manifest, "--username", kSimAdmin};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  RunResult RunOnboard(const std::string& manifest, const Words& extra = {}) const {
    return Run(OnboardArgs(manifest, extra));
  }

  // The ledger of the environment the runs use (dev).
  std::string LedgerPath() const { return home.StateDir() + "/tamrix/onboard-dev.ledger"; }

  static json Report(const RunResult& r) {
    auto j = json::parse(r.out, nullptr, false);
    EXPECT_TRUE(j.is_array()) << Show(r);
    return j.is_array() ? j : json::array();
  }

  static std::vector<std::string> Outcomes(const json& report) {
    std::vector<std::string> out;
    for (const auto& row : report) out.push_back(row.value("outcome", "?"));
    return out;
  }

  // How many requests reached `endpoint` for each tax id (found in the request bodies).
  std::map<std::string, int> RequestsPerTaxId(const std::string& endpoint) const {
    std::map<std::string, int> out;
    static const std::regex taxId("44000000[0-9]{5}");
    for (const auto& r : RequestsTo(endpoint)) {
      std::smatch m;
      const std::string body = r.value("body", "");
      if (std::regex_search(body, m, taxId)) ++out[m.str()];
    }
    return out;
  }

  std::size_t ApiRequests() const {
    std::size_t n = 0;
    for (const auto& r : sim().Requests()) n += r.value("endpoint", "") != "login" ? 1 : 0;
    return n;
  }

  static std::string Today() { return util::FormatRFC3339(util::Time::Now().UTC()).substr(0, 10); }

  TempDir files;
};

// A re-export of the same list under another name, in another folder and with its own journal, is
// recognised: nothing is sent, every row reads registered by the earlier run of the first manifest,
// in the dry run's plan as well.
TEST_F(OnboardState, RenamedManifestSendsNothing) {
  const std::string first = Manifest("spring.csv", OnboardCSV(1, 3, false));
  auto r = RunOnboard(first, {"--credentials-out", files.Path() + "/pw.csv"});
  ASSERT_EQ(r.exitCode, 0) << Show(r);
  EXPECT_EQ(ModeOf(LedgerPath()), 0600);
  const std::size_t sent = ApiRequests();

  ASSERT_TRUE(util::MkdirAll(files.Path() + "/v2", 0700));
  const std::string renamed = Manifest("v2/spring-v2.csv", OnboardCSV(1, 3, false));
  const std::string said = "registered by an earlier run on " + Today() + ", from manifest " + first;
  auto dry = RunOnboard(renamed, {"--credentials-out", files.Path() + "/pw2.csv", "--dry-run"});
  ASSERT_EQ(dry.exitCode, 0) << Show(dry);
  const json plan = json::parse(dry.out, nullptr, false);
  ASSERT_TRUE(plan.is_array()) << Show(dry);
  for (const auto& row : plan) {
    EXPECT_EQ(row["action"], "skip") << row;
    EXPECT_EQ(row["detail"], said) << row;
  }

  auto again = RunOnboard(renamed, {"--credentials-out", files.Path() + "/pw2.csv"});
  ASSERT_EQ(again.exitCode, 0) << Show(again);
  const json report = Report(again);
  EXPECT_EQ(Outcomes(report), (std::vector<std::string>{"registered", "registered", "registered"}));
  for (const auto& row : report) EXPECT_EQ(row["message"], said) << row;
  EXPECT_TRUE(Has(again.err, "3 of 3 partners onboarded (3 already done)")) << again.err;
  EXPECT_EQ(ApiRequests(), sent);
  // No password was made for partners that exist; the ledger holds none either.
  EXPECT_EQ(ReadOr(files.Path() + "/pw2.csv").value_or(""), "taxId,userName,email,companyName,password\n");
  const std::string ledger = ReadOr(LedgerPath()).value_or("");
  EXPECT_FALSE(Has(ledger, "password")) << ledger;
  for (const auto& line : util::Split(ReadOr(files.Path() + "/pw.csv").value_or(""), '\n')) {
    const auto cells = util::Split(line, ',');
    if (cells.size() == 5 && cells[0] != "taxId") {
      EXPECT_FALSE(Has(ledger, cells[4]));
    }
  }
}

// Two runs at once on copies of one manifest, each with its own journal: every tax id is sent
// once, and the rows the other run had are left alone and said so.
TEST_F(OnboardState, TwoRunsAtOnceSendEachTaxIdOnce) {
  const int rows = 12;
  const std::string a = Manifest("a.csv", OnboardCSV(1, rows));
  const std::string b = Manifest("b.csv", OnboardCSV(1, rows));
  // Slow answers keep the first run's rows in flight while the second one plans and runs.
  ASSERT_TRUE(sim().AddFault({{"endpoint", "any"}, {"mode", "delay"}, {"delayMs", 200}, {"count", -1}}));
  auto runA = std::async(std::launch::async, [&] { return RunOnboard(a, {"--parallel", "4"}); });
  // The second run starts once the first has claimed its first rows.
  for (int i = 0; i < 6000 && ReadOr(a + ".journal").value_or("").empty(); ++i) ::usleep(10000);
  const RunResult rb = RunOnboard(b, {"--parallel", "4"});
  const RunResult ra = runA.get();

  for (const char* endpoint : {"documents", "signup"}) {
    const auto counts = RequestsPerTaxId(endpoint);
    EXPECT_EQ(counts.size(), static_cast<std::size_t>(rows)) << endpoint;
    for (const auto& [taxId, n] : counts) EXPECT_EQ(n, 1) << endpoint << " " << taxId;
  }
  // Between them the runs registered every row; a row one of them left says who has it.
  const json reportA = Report(ra), reportB = Report(rb);
  ASSERT_EQ(reportA.size(), static_cast<std::size_t>(rows)) << Show(ra);
  ASSERT_EQ(reportB.size(), static_cast<std::size_t>(rows)) << Show(rb);
  int leftAlone = 0;
  for (int i = 0; i < rows; ++i) {
    const json& x = reportA[i];
    const json& y = reportB[i];
    EXPECT_TRUE(x["outcome"] == "registered" || y["outcome"] == "registered") << x << y;
    for (const json* row : {&x, &y}) {
      if ((*row)["outcome"] == "registered") continue;
      EXPECT_EQ((*row)["outcome"], "not-started") << *row;
      EXPECT_TRUE(Has((*row)["message"].get<std::string>(), "another run (process ")) << *row;
      ++leftAlone;
    }
  }
  EXPECT_GE(leftAlone, 1) << "the second run met rows the first one was onboarding\n" << Show(rb);
  // Once both ended, either manifest reads all registered and sends nothing.
  const std::size_t sent = ApiRequests();
  auto after = RunOnboard(b);
  EXPECT_EQ(after.exitCode, 0) << Show(after);
  EXPECT_EQ(ApiRequests(), sent);
}

// A 409 on the document step: without --adopt-existing-documents the row fails and the hint names
// the option; with it the row is registered naming that number and the report says it was adopted.
// The dry run warns beforehand that an earlier run used the number for another tax id.
TEST_F(OnboardState, ExistingDocumentIsAdoptedOnlyWhenAsked) {
  auto first = RunOnboard(Manifest("first.csv", OnboardCSV(1, 1)));
  ASSERT_EQ(first.exitCode, 0) << Show(first);
  // Partner 2 names partner 1's document number.
  auto values = OnboardValues(2, true);
  values[12] = OnboardValues(1, true)[12];
  std::string csv = OnboardHeader(true) + "\n";
  for (std::size_t k = 0; k < values.size(); ++k) csv += (k ? "," : "") + values[k];
  const std::string second = Manifest("second.csv", csv + "\n");

  auto dry = RunOnboard(second, {"--dry-run"});
  EXPECT_EQ(dry.exitCode, 0) << Show(dry);
  EXPECT_TRUE(Has(dry.err, "WARNING: line 2: document number BR-00001 was used by an earlier run on " +
                               Today() + " for tax id 4400000000001"))
      << dry.err;

  struct Case {
    const char* name;
    Words extra;
    int exitCode;
    std::string outcome, message;
  };
  const std::vector<Case> cases = {
      {"without the option", {}, 6, "failed", "rerun with --adopt-existing-documents"},
      {"adopted",
       {"--adopt-existing-documents"},
       0,
       "registered",
       "the existing document BR-00001 was adopted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = RunOnboard(second, c.extra);
    EXPECT_EQ(r.exitCode, c.exitCode) << Show(r);
    const json report = Report(r);
    ASSERT_EQ(report.size(), 1u);
    EXPECT_EQ(report[0]["outcome"], c.outcome);
    EXPECT_TRUE(Has(report[0]["message"].get<std::string>(), c.message)) << report[0];
  }
  const auto signups = RequestsTo("signup");
  ASSERT_EQ(signups.size(), 2u);
  EXPECT_TRUE(Has(signups[1].value("body", ""), "BR-00001")) << signups[1];
  EXPECT_TRUE(Has(signups[1].value("body", ""), "4400000000002")) << signups[1];
  EXPECT_EQ(RequestsTo("documents").size(), 3u) << "one document, two refused sends of its number";
}

// A run killed (SIGKILL) while its second row's document request is on the wire; --status then
// says where every row stands, sending nothing and needing no sign-in, in every output format.
TEST_F(OnboardState, StatusAfterAKilledRun) {
  const std::string path = Manifest("m.csv", OnboardCSV(1, 4));
  const std::string journal = path + ".journal";
  ASSERT_TRUE(sim().AddFault({{"endpoint", "any"}, {"mode", "delay"}, {"delayMs", 1500}, {"count", -1}}));
  RunOptions opts;
  opts.env = BaseEnv();
  opts.signalNumber = SIGKILL;
  // Row 1 is done (four lines) and row 2's document is sending: the fifth line.
  opts.signalWhen = [&](const std::string&, const std::string&) {
    const std::string text = ReadOr(journal).value_or("");
    return std::count(text.begin(), text.end(), '\n') >= 5;
  };
  auto killed = testsupport::RunTamrix(OnboardArgs(path, {"--parallel", "1"}), opts);
  ASSERT_EQ(killed.signal, SIGKILL) << Show(killed);
  ASSERT_TRUE(sim().ClearFaults());
  const std::size_t sent = ApiRequests();
  // Without any sign-in: the token cache is gone.
  ASSERT_EQ(::unlink(TokensPath().c_str()), 0);

  auto r = Run({"--no-prompt", "--output", "json", "admin", "onboard", path, "--status"});
  ASSERT_EQ(r.exitCode, 0) << Show(r);
  const json report = Report(r);
  EXPECT_EQ(Outcomes(report),
            (std::vector<std::string>{"registered", "unknown", "not-started", "not-started"}));
  EXPECT_EQ(report[0]["message"], "registered by an earlier run on " + Today());
  EXPECT_EQ(report[1]["errorCode"], "UNKNOWN_OUTCOME");
  EXPECT_TRUE(Has(r.err, "m.csv: 1 of 4 partners registered; 1 unknown, 2 not started\n")) << r.err;
  EXPECT_EQ(ApiRequests(), sent);

  // The same columns in every format the report has.
  auto csv = Run({"--no-prompt", "--output", "csv", "admin", "onboard", path, "--status"});
  ASSERT_EQ(csv.exitCode, 0) << Show(csv);
  EXPECT_TRUE(
      csv.out.starts_with("row,companyName,taxId,documentNumber,documentId,outcome,errorCode,message,"
                          "requestId\n"))
      << csv.out;
  auto yaml = Run({"--no-prompt", "--output", "yaml", "admin", "onboard", path, "--status"});
  ASSERT_EQ(yaml.exitCode, 0) << Show(yaml);
  EXPECT_TRUE(Has(yaml.out, "outcome: unknown")) << yaml.out;
  // The killed run's claim is no live run's: a rerun reports the row unknown too, and sends the rest.
  LoginAdmin();
  auto rerun = RunOnboard(path);
  EXPECT_EQ(Outcomes(Report(rerun)),
            (std::vector<std::string>{"registered", "unknown", "registered", "registered"}));
  // A renamed copy with a journal of its own knows the same, and sends nothing.
  const std::size_t before = ApiRequests();
  auto renamed = RunOnboard(Manifest("renamed.csv", OnboardCSV(1, 4)));
  const json again = Report(renamed);
  EXPECT_EQ(Outcomes(again), (std::vector<std::string>{"registered", "unknown", "registered", "registered"}));
  if (again.size() == 4) {
    EXPECT_TRUE(Has(again[1]["message"].get<std::string>(), "--resend-unknown")) << again[1];
  }
  EXPECT_EQ(ApiRequests(), before);
}

// Something hostile where the ledger belongs: a clear error naming it (nothing sent, the thing left
// as it was) or, for a damaged line, a warning and a run that goes on.
TEST_F(OnboardState, HostileLedger) {
  const std::string path = Manifest("m.csv", OnboardCSV(1, 1));
  const std::string ledger = LedgerPath();
  ASSERT_TRUE(util::MkdirAll(home.StateDir() + "/tamrix", 0700));
  const std::string target = files.WriteFile("target", "keep me\n", 0600);

  struct Case {
    const char* name;
    std::function<void()> plant;
    std::string said;
  };
  const std::vector<Case> refused = {
      {"symbolic link", [&] { ASSERT_EQ(::symlink(target.c_str(), ledger.c_str()), 0); }, "symbolic link"},
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(ledger.c_str(), 0600), 0); }, "not a regular file"},
      {"huge file",
       [&] {
         files.WriteFile("x", "", 0600);
         ASSERT_TRUE(util::WriteFileAtomic(ledger, "", 0600));
         ASSERT_EQ(::truncate(ledger.c_str(), (std::int64_t{256} << 20) + 1), 0);
       },
       "larger than 256 MiB"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    ::unlink(ledger.c_str());
    c.plant();
    for (const Words& extra : {Words{}, Words{"--status"}, Words{"--dry-run"}}) {
      auto r = RunOnboard(path, extra);
      EXPECT_EQ(r.exitCode, 2) << Show(r);
      EXPECT_TRUE(Has(r.err, "the ledger of earlier runs " + ledger)) << r.err;
      EXPECT_TRUE(Has(r.err, c.said)) << r.err;
      EXPECT_TRUE(Has(r.err, "move " + ledger + " away")) << r.err;
    }
    EXPECT_EQ(ApiRequests(), 0u);
  }
  EXPECT_EQ(ReadOr(target).value_or(""), "keep me\n");

  // A damaged line and a last line a crash cut short: both skipped with a warning, the run goes on,
  // and the next line written starts a line of its own.
  ::unlink(ledger.c_str());
  ASSERT_TRUE(util::WriteFileAtomic(ledger, "not a ledger line\n{\"time\":\"2026-", 0600));
  auto r = RunOnboard(path);
  EXPECT_EQ(r.exitCode, 0) << Show(r);
  EXPECT_TRUE(Has(r.err, "WARNING: ledger " + ledger + " line 1 is damaged")) << r.err;
  EXPECT_TRUE(Has(r.err, "WARNING: ledger " + ledger + " line 2 is damaged")) << r.err;
  const auto lines = util::Split(ReadOr(ledger).value_or(""), '\n');
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[1], "{\"time\":\"2026-");
  EXPECT_TRUE(json::parse(lines[2], nullptr, false).is_object()) << lines[2];
  auto status = Run({"--no-prompt", "--output", "json", "admin", "onboard", path, "--status"});
  EXPECT_EQ(Outcomes(Report(status)), (std::vector<std::string>{"registered"}));
}

}  // namespace
}  // namespace tamrix::e2e
