// What admin onboard leaves for people and programs, through the real binary against the
// simulator: the CSV report and the --failed-out file as Python's csv module reads them back, the
// manifest's problems as a JSON document, and audit lines that name each partner and document.
// Also --output csv on the other commands that print records.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "e2e/e2e_util.hpp"
#include "e2e/onboard_util.hpp"

namespace tamrix::e2e {
namespace {

// Reads CSV text with Python's csv module: the rows as a JSON list of lists of strings.
json PythonCSV(const std::string& text, char delimiter = ',') {
  const std::string script =
      "import csv, io, json, sys\n"
      "rows = list(csv.reader(io.TextIOWrapper(sys.stdin.buffer, encoding='utf-8', newline=''), "
      "delimiter=sys.argv[1], strict=True))\n"
      "print(json.dumps(rows))\n";
  auto r = testsupport::Run({"python3", "-c", script, std::string(1, delimiter)}, {.stdinData = text});
  EXPECT_EQ(r.exitCode, 0) << Show(r);
  auto j = json::parse(r.out, nullptr, false);
  EXPECT_TRUE(j.is_array()) << r.out << r.err;
  return j;
}

class Reports : public SimCase {
 protected:
  void SetUp() override {
    SimCase::SetUp();
    LoginAdmin();
  }

  std::string Manifest(const std::string& name, const std::string& content) const {
    return files.WriteFile(name, content, 0600);
  }

  RunResult RunOnboard(const std::string& format, const std::string& manifest,
                       const Words& extra = {}) const {
    Words args = {"--no-prompt", "--output", format, "admin", "onboard", manifest, "--username", kSimAdmin};
    args.insert(args.end(), extra.begin(), extra.end());
    return Run(args);
  }

  TempDir files;
};

// A manifest whose company names need quoting; the gateway refuses the first partner.
TEST_F(Reports, CsvReportAndFailedRowsReadBackByPython) {
  std::string csv = OnboardHeader(true) + "\n";
  for (int i = 1; i <= 3; ++i) {
    auto v = OnboardValues(i, true);
    if (i == 1) v[0] = "\"Beta, \"\"the second\"\" d.o.o.\"";
    if (i == 3) v[10] = "\"Street 3\nFloor 2\"";
    std::string line;
    for (std::size_t k = 0; k < v.size(); ++k) line += (k ? "," : "") + v[k];
    csv += line + "\n";
  }
  const std::string manifest = Manifest("m.csv", csv);
  const std::string failed = files.Path() + "/failed.csv";
  ASSERT_TRUE(sim().AddFault({{"endpoint", "signup"}, {"mode", "status"}, {"status", 400}, {"count", 1}}));
  auto r = RunOnboard("csv", manifest, {"--parallel", "1", "--failed-out", failed});
  EXPECT_EQ(r.exitCode, 6) << Show(r);

  const json report = PythonCSV(r.out);
  ASSERT_EQ(report.size(), 4u) << r.out;
  EXPECT_EQ(report[0], json({"row", "companyName", "taxId", "documentNumber", "documentId", "outcome",
                             "errorCode", "message", "requestId"}));
  EXPECT_EQ(report[1][1], "Beta, \"the second\" d.o.o.");
  EXPECT_EQ(report[1][5], "failed");
  EXPECT_NE(report[1][7], "");
  EXPECT_EQ(report[2][5], "registered");
  EXPECT_EQ(report[3][0], "4") << "the third row starts on line 4";
  EXPECT_EQ(report[3][5], "registered");

  EXPECT_EQ(ModeOf(failed), 0600);
  const std::string text = ReadOr(failed).value_or("");
  EXPECT_FALSE(Has(text, PartnerPassword(1)));
  const json rows = PythonCSV(text);
  ASSERT_EQ(rows.size(), 2u) << text;
  std::vector<std::string> header = util::Split(OnboardHeader(false), ',');
  header.emplace_back("outcome");
  header.emplace_back("message");
  EXPECT_EQ(rows[0], json(header));
  std::vector<std::string> want = OnboardValues(1, false);
  want[0] = "Beta, \"the second\" d.o.o.";
  want.emplace_back("failed");
  want.push_back(report[1][7]);
  EXPECT_EQ(rows[1], json(want));
  EXPECT_TRUE(Has(r.err, "1 row to fix and run again: " + failed)) << r.err;

  // The file is the next manifest as it is: its outcome and message columns are not read.
  auto again = RunOnboard("json", failed, {"--dry-run", "--credentials-out", files.Path() + "/again.txt"});
  ASSERT_EQ(again.exitCode, 0) << Show(again);
  const json plan = json::parse(again.out, nullptr, false);
  ASSERT_TRUE(plan.is_array()) << again.out;
  ASSERT_EQ(plan.size(), 1u) << again.out;
  EXPECT_EQ(plan[0]["row"], 2);
  EXPECT_EQ(plan[0]["companyName"], "Beta, \"the second\" d.o.o.");
  EXPECT_EQ(plan[0]["action"], "send");
}

// A dry run's plan as CSV: what each row will do, one line each.
TEST_F(Reports, DryRunPlanAsCSV) {
  const std::string manifest = Manifest("m.csv", OnboardCSV(1, 2));
  auto r = RunOnboard("csv", manifest, {"--dry-run"});
  ASSERT_EQ(r.exitCode, 0) << Show(r);
  const json plan = PythonCSV(r.out);
  ASSERT_EQ(plan.size(), 3u) << r.out;
  EXPECT_EQ(plan[0], json({"row", "companyName", "taxId", "documentNumber", "action", "detail"}));
  EXPECT_EQ(plan[1][0], "2");
  EXPECT_EQ(plan[1][1], "Acme 1 d.o.o.");
  EXPECT_EQ(plan[2][4], "send");
  EXPECT_TRUE(RequestsTo("documents").empty());
}

// --failed-out that would overwrite the manifest, the journal or something that is not a file is
// refused before anything is sent, and the file stays as it was.
TEST_F(Reports, FailedOutThatWouldDestroySomethingIsRefusedFirst) {
  const std::string manifest = Manifest("m.csv", OnboardCSV(1, 1));
  const std::string journal = Manifest("j.journal", "");
  const std::string fifo = files.Path() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string path;
    Words extra;
    std::string error;
  };
  const std::vector<Case> cases = {
      {manifest, {}, "is the same file as " + manifest + "; it would be overwritten"},
      {journal, {"--journal", journal}, "is the same file as " + journal + "; it would be overwritten"},
      {fifo, {}, "is not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Words extra = {"--failed-out", c.path};
    extra.insert(extra.end(), c.extra.begin(), c.extra.end());
    auto r = RunOnboard("json", manifest, extra);
    EXPECT_EQ(r.exitCode, 2) << Show(r);
    EXPECT_TRUE(Has(r.err, "error: --failed-out " + c.path + ": " + c.error)) << r.err;
    EXPECT_TRUE(Has(r.err, "hint:  name a new file for the rows to fix")) << r.err;
  }
  EXPECT_EQ(ReadOr(manifest), OnboardCSV(1, 1));
  EXPECT_TRUE(RequestsTo("documents").empty());
  EXPECT_TRUE(RequestsTo("signup").empty());
}

// With --output json the problems found before sending are also a JSON document on standard
// output: the text list stays on standard error, the exit status stays 2, nothing is sent, and a
// password is never shown.
TEST_F(Reports, ManifestProblemsAsAJSONDocument) {
  std::string csv = OnboardHeader(true) + "\n";
  for (int i = 1; i <= 3; ++i) {
    auto v = OnboardValues(i, true);
    if (i == 1) v[1] = "office-at-acme.example";
    if (i == 3) v[2] = "4400000000001";  // the tax id of the first row
    if (i == 2) v[14] = "short\x01pw";   // a control character in the password
    std::string line;
    for (std::size_t k = 0; k < v.size(); ++k) line += (k ? "," : "") + v[k];
    csv += line + "\n";
  }
  csv += "only,three,fields\n";
  const std::string manifest = Manifest("m.csv", csv);
  auto r = RunOnboard("json", manifest);
  EXPECT_EQ(r.exitCode, 2) << Show(r);
  EXPECT_TRUE(Has(r.err, "  line 2, email: ")) << r.err;
  EXPECT_TRUE(Has(r.err, "has 4 problems (listed above); nothing was sent")) << r.err;
  const json doc = json::parse(r.out, nullptr, false);
  ASSERT_TRUE(doc.is_object()) << r.out;
  EXPECT_EQ(doc["manifest"], manifest);
  EXPECT_EQ(doc["problemCount"], 4);
  ASSERT_EQ(doc["problems"].size(), 4u) << doc.dump(2);
  std::map<std::pair<int, std::string>, json> byCell;
  for (const json& p : doc["problems"]) {
    EXPECT_EQ(p.size(), 4u) << p;
    EXPECT_TRUE(p["message"].is_string() && !p["message"].get<std::string>().empty()) << p;
    byCell[{p["line"].get<int>(), p["column"].is_null() ? "" : p["column"].get<std::string>()}] = p;
  }
  EXPECT_EQ(byCell.at({2, "email"})["value"], "office-at-acme.example");
  EXPECT_EQ(byCell.at({4, "taxid"})["value"], "4400000000001");
  EXPECT_TRUE(byCell.at({3, "password"})["value"].is_null()) << "a password is shown";
  EXPECT_TRUE(byCell.at({5, ""})["value"].is_null());
  EXPECT_FALSE(Has(r.out + r.err, "short\x01pw") || Has(r.out + r.err, "short\\x01pw"));
  EXPECT_TRUE(RequestsTo("documents").empty());

  // Without --output json standard output stays empty.
  r = RunOnboard("table", manifest);
  EXPECT_EQ(r.exitCode, 2) << Show(r);
  EXPECT_EQ(r.out, "");
}

// Each audit line of a batch step says which partner and document it was about, with the
// gateway's status and request id.
TEST_F(Reports, AuditLinesNameThePartnerAndTheDocument) {
  EnableAudit();
  const std::string manifest = Manifest("m.csv", OnboardCSV(1, 2));
  auto r = RunOnboard("json", manifest, {"--parallel", "1"});
  ASSERT_EQ(r.exitCode, 0) << Show(r);
  const auto lines = AuditLines();
  ASSERT_EQ(lines.size(), 4u);
  std::set<std::string> requestIds;
  for (const auto& sent : sim().Requests()) requestIds.insert(SimProcess::Header(sent, "X-Request-Id"));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const json& l = lines[i];
    SCOPED_TRACE(l.dump());
    const int partner = static_cast<int>(i / 2) + 1;
    EXPECT_EQ(l["command"], "admin onboard");
    EXPECT_EQ(l["taxId"], fmt::format("44000000{:05}", partner));
    EXPECT_EQ(l["documentNumber"], fmt::format("BR-{:05}", partner));
    EXPECT_EQ(l["url"], i % 2 == 0 ? kDocumentsPath : kSignupPath);
    EXPECT_EQ(l["httpStatus"], i % 2 == 0 ? 201 : 204);  // the sign-up answers with no content
    EXPECT_EQ(l["outcome"], "ok");
    ASSERT_TRUE(l["requestId"].is_string());
    EXPECT_TRUE(requestIds.contains(l["requestId"].get<std::string>()));
  }
}

// With JSON trace lines, each request of a batch says which row and tax id it was sent for, even
// with several rows at once.
TEST_F(Reports, JSONTraceLinesNameTheirRow) {
  const std::string manifest = Manifest("m.csv", OnboardCSV(1, 4));
  auto r = RunOnboard("json", manifest, {"--parallel", "4", "-v", "--log-format", "json"});
  ASSERT_EQ(r.exitCode, 0) << Show(r);
  int traced = 0;
  for (const auto& line : util::Split(r.err, '\n')) {
    const json j = json::parse(line, nullptr, false);
    if (!j.is_object() || !j.contains("event")) continue;
    SCOPED_TRACE(line);
    ++traced;
    ASSERT_TRUE(j.contains("row") && j.contains("taxId"));
    const int partner = j["row"].get<int>() - 1;  // row 2 holds partner 1
    EXPECT_EQ(j["taxId"], fmt::format("44000000{:05}", partner));
    const std::string url = j.value("url", "");
    EXPECT_TRUE(url.ends_with(kDocumentsPath) || url.ends_with(kSignupPath));
  }
  EXPECT_GE(traced, 8) << r.err;  // at least a line per attempt: two steps of four rows
}

// Every command that prints records prints them as CSV when asked.
TEST_F(Reports, OtherCommandsPrintTheirRecordsAsCSV) {
  struct Case {
    Words args;
    std::vector<std::string> header;
  };
  const std::vector<Case> cases = {
      {{"config", "envs"}, {"env", "url"}},
      {{"version"}, {"version", "commit", "buildDate", "runtime"}},
      {{"config", "path"}, {"path"}},
      {{"config", "get", "defaults.retries"}, {"key", "value"}},
      {{"config", "view", "--origin"}, {"key", "value", "origin"}},
      {{"admin", "auth", "whoami"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Words args = {"--output", "csv"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = Run(args);
    ASSERT_EQ(r.exitCode, 0) << Show(r);
    const json rows = PythonCSV(r.out);
    ASSERT_GE(rows.size(), 2u) << r.out;
    if (!c.header.empty()) {
      EXPECT_EQ(rows[0], json(c.header));
    }
    for (const json& row : rows) EXPECT_EQ(row.size(), rows[0].size()) << r.out;
  }
}

}  // namespace
}  // namespace tamrix::e2e
