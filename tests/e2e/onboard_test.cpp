// admin onboard through the real binary against the HTTPS simulator: a clean run in every
// manifest format, every check made before anything is sent, runs killed at random points and
// rerun until done, unknown outcomes and --resend-unknown, a sign-in that expires mid-run,
// generated passwords, and no secret in any file or output.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "e2e/e2e_util.hpp"
#include "e2e/onboard_util.hpp"
#include "util/timeutil.hpp"

namespace tamrix::e2e {
namespace {

class Onboard : public SimCase {
 protected:
  void SetUp() override {
    SimCase::SetUp();
    LoginAdmin();
  }

  // Writes a manifest into the case's folder.
  std::string Manifest(const std::string& name, const std::string& content, mode_t mode = 0600) const {
    const std::string path = files.WriteFile(name, content, mode);
    ::chmod(path.c_str(), mode);
    return path;
  }

  RunResult RunOnboard(const std::string& manifest, const Words& extra = {},
                       const EnvOverrides& env = {}) const {
    Words args = {"--no-prompt", "--output", "json", "admin", "onboard", manifest, "--username", kSimAdmin};
    args.insert(args.end(), extra.begin(), extra.end());
    return Run(args, env);
  }

  // The report of a run (a JSON array); fails the test when stdout is not one.
  static json Report(const RunResult& r) {
    auto j = json::parse(r.out, nullptr, false);
    EXPECT_TRUE(j.is_array()) << Show(r);
    return j;
  }

  static std::vector<std::string> Outcomes(const json& report) {
    std::vector<std::string> out;
    for (const auto& row : report) out.push_back(row.value("outcome", "?"));
    return out;
  }

  // Tax ids of the partners the simulator registered, in order.
  std::vector<std::string> RegisteredCompanies() const {
    std::vector<std::string> out;
    for (const auto& m : sim().Outbox()) out.push_back(m.value("company", ""));
    return out;
  }

  std::size_t ApiRequests() const {
    std::size_t n = 0;
    for (const auto& r : sim().Requests()) n += r.value("endpoint", "") != "login" ? 1 : 0;
    return n;
  }

  TempDir files;
};

// ---- a clean run in each format ------------------------------------------------------------

struct FormatCase {
  const char* name;
  std::string file;
  std::string content;
  std::vector<int> rows;  // the first line of each row
};

std::string JSONLines(int from, int to) {
  std::string out;
  for (const auto& o : OnboardObjects(from, to)) out += o.dump() + "\n";
  return out;
}

std::string YAMLList(int from, int to) {
  std::string out = "# partners of the spring migration\n";
  for (const auto& o : OnboardObjects(from, to)) {
    bool first = true;
    for (const auto& [k, v] : o.items()) {
      out += (first ? "- " : "  ") + k + ": " + v.dump() + "\n";
      first = false;
    }
  }
  return out;
}

TEST_F(Onboard, CleanRunInEveryFormat) {
  // The second CSV row spans two lines (a line break in a quoted address) and the file has a BOM
  // and CRLF line ends: the third row starts on line 5.
  std::string csv = "\xEF\xBB\xBF" + OnboardHeader(true) + "\r\n";
  for (int i = 1; i <= 3; ++i) {
    auto v = OnboardValues(i, true);
    if (i == 2) v[10] = "\"Street 2\r\nFloor 3, \"\"Blue\"\" door\"";
    std::string line;
    for (std::size_t k = 0; k < v.size(); ++k) line += (k ? "," : "") + v[k];
    csv += line + "\r\n";
  }
  const std::vector<FormatCase> cases = {
      {"csv", "m.csv", csv, {2, 3, 5}},
      {"jsonl", "m.jsonl", JSONLines(1, 3), {1, 2, 3}},
      {"ndjson", "m.ndjson", "\n" + JSONLines(1, 3), {2, 3, 4}},
      {"yaml", "m.yaml", YAMLList(1, 3), {2, 17, 32}},
      {"json",
       "m.json",
       "[\n" + OnboardObjects(1, 1)[0].dump() + ",\n" + OnboardObjects(2, 2)[0].dump() + ",\n" +
           OnboardObjects(3, 3)[0].dump() + "\n]\n",
       {2, 3, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(sim().Reset());
    ForgetEarlierRuns();  // the simulator holds none of the partners any more
    LoginAdmin();
    const std::string path = Manifest(c.file, c.content);
    auto r = RunOnboard(path);
    ASSERT_EQ(r.exitCode, 0) << Show(r);
    json report = Report(r);
    ASSERT_EQ(report.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(report[i]["row"], c.rows[i]);
      EXPECT_EQ(report[i]["outcome"], "registered");
      EXPECT_EQ(report[i]["taxId"], fmt::format("44000000{:05}", i + 1));
      EXPECT_NE(report[i]["documentId"], "");
      std::vector<std::string> keys;
      for (const auto& [k, v] : report[i].items()) keys.push_back(k);
      EXPECT_EQ(keys, (std::vector<std::string>{"companyName", "documentId", "documentNumber", "errorCode",
                                                "message", "outcome", "requestId", "row", "taxId"}));
    }
    EXPECT_TRUE(Has(r.err, "3 of 3 partners onboarded\n")) << r.err;
    auto companies = RegisteredCompanies();
    std::ranges::sort(companies);  // the rows run in parallel
    EXPECT_EQ(companies, (std::vector<std::string>{"Acme 1 d.o.o.", "Acme 2 d.o.o.", "Acme 3 d.o.o."}));
    EXPECT_EQ(sim().Documents().size(), 3u);
    // The address with its line break reached the gateway whole.
    if (std::string(c.name) == "csv") {
      bool found = false;
      for (const auto& req : RequestsTo("signup"))
        found = found || Has(req.value("body", ""), "Street 2\\r\\nFloor 3, \\\"Blue\\\" door");
      EXPECT_TRUE(found);
    }
    // Rerun: every row reads registered by an earlier run, with its date; nothing is sent.
    const std::size_t before = ApiRequests();
    auto again = RunOnboard(path);
    ASSERT_EQ(again.exitCode, 0) << Show(again);
    const json rerun = Report(again);
    EXPECT_EQ(Outcomes(rerun), (std::vector<std::string>{"registered", "registered", "registered"}));
    const std::string today = util::FormatRFC3339(util::Time::Now().UTC()).substr(0, 10);
    EXPECT_EQ(rerun[0]["message"], "registered by an earlier run on " + today) << rerun[0];
    EXPECT_TRUE(Has(again.err, "3 of 3 partners onboarded (3 already done)\n")) << again.err;
    EXPECT_EQ(ApiRequests(), before);
    EXPECT_EQ(ModeOf(path + ".journal"), 0600);
  }
}

// ---- checked before anything is sent -----------------------------------------------------

struct CheckCase {
  const char* name;
  std::string file;               // manifest name
  std::string content;            // manifest content
  std::vector<std::string> want;  // in the error output
  mode_t mode = 0600;
  Words extra = {};
  std::string config = "";
};

// A CSV manifest of partners 1..2 with row `row` (1-based) changed in column `col` to `value`.
std::string WithCell(int row, int col, const std::string& value, bool password = true) {
  std::string out = OnboardHeader(password) + "\n";
  for (int i = 1; i <= 2; ++i) {
    auto v = OnboardValues(i, password);
    if (i == row) v[static_cast<std::size_t>(col)] = value;
    std::string line;
    for (std::size_t k = 0; k < v.size(); ++k) line += (k ? "," : "") + v[k];
    out += line + "\n";
  }
  return out;
}

TEST_F(Onboard, EveryCheckBeforeAnythingIsSent) {
  std::string many = OnboardHeader(true) + "\n";
  for (int i = 1; i <= 25; ++i) many += ",,,,,,,,,,,,,,\n";
  std::string tooMany = "taxid\n";
  for (int i = 0; i <= 100000; ++i) tooMany += "T" + std::to_string(i) + "\n";
  const std::vector<CheckCase> cases = {
      {"missing_field", "m.csv", WithCell(2, 1, ""), {"  line 3, email: missing\n"}},
      {"unknown_extension", "m.txt", OnboardCSV(1, 1), {"error: manifest \"", "unknown format", ".jsonl"}},
      {"unknown_column",
       "m.csv",
       "compnyname,taxid\nA,1\n",
       {"column \"compnyname\" names no field; did you mean \"companyname\"?"}},
      {"document_type", "m.csv", WithCell(1, 13, "Passport"), {"  line 2, documenttype: "}},
      {"duplicate_tax_id",
       "m.csv",
       WithCell(2, 2, "4400000000001"),
       {"  line 3, taxid: \"4400000000001\" is also on the row of line 2\n"}},
      {"duplicate_user_and_document",
       "m.csv",
       WithCell(2, 5, "admin1"),
       {"  line 3, username: \"admin1\" is also on the row of line 2\n"}},
      {"control_character",
       "m.csv",
       WithCell(1, 0, "Acme\x1b[31m"),
       {"  line 2, companyname: \"Acme\\x1b[31m\" holds a control character\n"}},
      {"invalid_utf8", "m.csv", WithCell(1, 7, "Ana\xff"), {"is not UTF-8 text: line 2 has the byte 0xFF\n"}},
      {"unterminated_quote",
       "m.csv",
       OnboardCSV(1, 1) + "\"Acme,x\n",
       {"not valid CSV: line 3: the quoted field opened here has no closing double quote"}},
      {"field_count",
       "m.csv",
       OnboardCSV(1, 1) + "a,b\n",
       {"  line 3: the row has 2 fields, the header 15\n"}},
      {"missing_attachment",
       "m.csv",
       OnboardHeader(true) + ",file\n" +
           [] {
             auto v = OnboardValues(1, true);
             std::string line;
             for (const auto& x : v) line += x + ",";
             return line + "scan.pdf\n";
           }(),
       {"  line 2, file: "}},
      {"more_than_twenty", "m.csv", many, {"  and ", " more\n", "problems (listed above); nothing was sent"}},
      {"password_on_0644", "m.csv", OnboardCSV(1, 1), {"has a password column", "hint:  `chmod 600 "}, 0644},
      {"no_password_source", "m.csv", OnboardCSV(1, 1, false), {"--credentials-out"}},
      {"parallel_out_of_range",
       "m.csv",
       OnboardCSV(1, 1),
       {"--parallel must be a whole number from 1 to 16"},
       0600,
       {"--parallel", "17"}},
      {"max_rate_zero",
       "m.csv",
       OnboardCSV(1, 1),
       {"error: --max-rate must be a number of requests per second from 0.1 to 1000, not \"0\"\n",
        "hint:  write it as digits with an optional decimal point (--max-rate 5, --max-rate 0.5)"},
       0600,
       {"--max-rate", "0"}},
      {"max_rate_above_the_range",
       "m.csv",
       OnboardCSV(1, 1),
       {"error: --max-rate must be a number of requests per second from 0.1 to 1000, not \"1000.5\"\n",
        "hint:  write it as digits with an optional decimal point (--max-rate 5, --max-rate 0.5)"},
       0600,
       {"--max-rate", "1000.5"}},
      {"max_rate_exponent",
       "m.csv",
       OnboardCSV(1, 1),
       {"error: --max-rate must be a number of requests per second from 0.1 to 1000, not \"1e3\"\n",
        "hint:  write it as digits with an optional decimal point (--max-rate 5, --max-rate 0.5)"},
       0600,
       {"--max-rate", "1e3"}},
      {"max_rate_not_a_number",
       "m.csv",
       OnboardCSV(1, 1),
       {"error: --max-rate must be a number of requests per second from 0.1 to 1000, not \"fast\"\n",
        "hint:  write it as digits with an optional decimal point (--max-rate 5, --max-rate 0.5)"},
       0600,
       {"--max-rate", "fast"}},
      {"strict_jurisdiction",
       "m.csv",
       WithCell(1, 4, "XX"),
       {"  line 2, jurisdiction: "},
       0600,
       {},
       "environments:\n  dev:\n    partner:\n      strictJurisdiction: true\n"},
      {"too_many_rows",
       "m.csv",
       tooMany,
       {"more than 100000 rows"},
       0600,
       {"--credentials-out", "creds.csv"}},
      {"bad_jsonl_line",
       "m.jsonl",
       JSONLines(1, 1) + "{\"taxid\": [1]}\nnot json\n",
       {"  line 2, taxid: must be a text, a whole number or null\n", "  line 3: not a JSON object"}},
      {"yaml_not_a_list", "m.yaml", "companyname: Acme\n", {"not a list of partners"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(sim().ClearRequests());
    if (!c.config.empty()) WriteConfig(c.config);
    const std::string path = Manifest(c.file, c.content, c.mode);
    auto r = RunOnboard(path, c.extra);
    if (!c.config.empty()) {
      ASSERT_EQ(::unlink(ConfigPath().c_str()), 0);
    }
    EXPECT_EQ(r.exitCode, 2) << Show(r);
    for (const auto& w : c.want) EXPECT_TRUE(Has(r.err, w)) << "want: " << w << "\n" << r.err;
    // With --output json the problems of the rows come as a document too; never a report.
    if (!r.out.empty()) {
      const json doc = json::parse(r.out, nullptr, false);
      EXPECT_TRUE(doc.is_object() && !doc["problems"].empty()) << r.out;
    }
    EXPECT_EQ(ApiRequests(), 0u);
    EXPECT_EQ(ModeOf(path + ".journal"), -1) << "no journal for a refused run";
    ::unlink(path.c_str());
  }
}

TEST_F(Onboard, ValidUntilAndOversizedManifest) {
  // validuntil is the fifteenth column of this header.
  const std::string header = OnboardHeader(true) + ",validuntil\n";
  auto v = OnboardValues(1, true);
  std::string line;
  for (const auto& x : v) line += x + ",";
  const std::string path = Manifest("m.csv", header + line + "next spring\n");
  auto r = RunOnboard(path);
  EXPECT_EQ(r.exitCode, 2) << Show(r);
  EXPECT_TRUE(Has(r.err, "  line 2, validuntil: \"next spring\" is not an RFC 3339 time")) << r.err;

  // Past 64 MiB (a sparse file: nothing is written, the size alone refuses it).
  const std::string big = Manifest("big.csv", "");
  ASSERT_EQ(::truncate(big.c_str(), (64 << 20) + 1), 0);
  auto b = RunOnboard(big);
  EXPECT_EQ(b.exitCode, 2) << Show(b);
  EXPECT_TRUE(Has(b.err, "is larger than")) << b.err;
  EXPECT_EQ(ApiRequests(), 0u);
}

// ---- the journal: stop and run again, never twice -------------------------------------------

// A run killed (SIGKILL) at a random point of its journal, again and again, then left to end:
// the simulator holds every partner and every document exactly once.
TEST_F(Onboard, KilledAtRandomPointsAndRerunUntilDone) {
  const int rows = 50;
  const std::string path = Manifest("m.csv", OnboardCSV(1, rows));
  const std::string journal = path + ".journal";
  // Small delays keep requests in flight when the kill comes.
  ASSERT_TRUE(sim().AddFault({{"endpoint", "any"}, {"mode", "delay"}, {"delayMs", 20}, {"count", -1}}));
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  int kills = 0;
  for (int attempt = 0; attempt < 6; ++attempt) {
    // Each run writes four journal lines per row it runs; kill somewhere in what is left.
    const std::string before = ReadOr(journal).value_or("");
    const auto written = static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
    const std::size_t at = written + std::uniform_int_distribution<std::size_t>(1, rows * 2)(rng);
    RunOptions opts;
    opts.env = BaseEnv();
    opts.signalNumber = SIGKILL;
    opts.signalWhen = [&](const std::string&, const std::string&) {
      auto text = ReadOr(journal).value_or("");
      return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) >= at;
    };
    auto r = testsupport::RunTamrix({"--no-prompt", "--output", "json", "admin", "onboard", path,
                                     "--username", kSimAdmin, "--resend-unknown", "--parallel", "8"},
                                    opts);
    if (r.signal == SIGKILL) ++kills;
    if (r.exitCode == 0) break;
  }
  auto last = RunOnboard(path, {"--resend-unknown", "--parallel", "8"});
  ASSERT_EQ(last.exitCode, 0) << Show(last);
  json report = Report(last);
  ASSERT_EQ(report.size(), static_cast<std::size_t>(rows));
  for (const auto& row : report) EXPECT_EQ(row["outcome"], "registered") << row;
  auto companies = RegisteredCompanies();
  EXPECT_EQ(companies.size(), static_cast<std::size_t>(rows));
  EXPECT_EQ(std::set<std::string>(companies.begin(), companies.end()).size(), static_cast<std::size_t>(rows));
  EXPECT_EQ(sim().Documents().size(), static_cast<std::size_t>(rows));
  EXPECT_GE(kills, 1);
}

// The answer to a registration breaks off after the gateway took it: the row is unknown and not
// sent again by a plain rerun; with --resend-unknown the 409 of the resend counts as registered.
TEST_F(Onboard, CutRegistrationIsUnknownUntilResent) {
  const std::string path = Manifest("m.csv", OnboardCSV(1, 2));
  ASSERT_TRUE(sim().AddFault({{"endpoint", "signup"}, {"mode", "cut"}, {"count", 1}}));
  auto r = RunOnboard(path, {"--parallel", "1"});
  EXPECT_EQ(r.exitCode, 5) << Show(r);
  EXPECT_EQ(Outcomes(Report(r)), (std::vector<std::string>{"unknown", "registered"}));
  EXPECT_TRUE(Has(r.err, "1 of 2 partners onboarded; 1 unknown: see the report")) << r.err;
  // Standard error is a file here: the progress comes as plain lines, the last one at the end.
  EXPECT_TRUE(Has(r.err, "progress: 1 done, 0 failed, 1 unknown, 0 left\n")) << r.err;
  EXPECT_TRUE(Has(r.err, "--resend-unknown")) << r.err;

  auto plain = RunOnboard(path);
  EXPECT_EQ(plain.exitCode, 5) << Show(plain);
  EXPECT_EQ(Outcomes(Report(plain)), (std::vector<std::string>{"unknown", "registered"}));
  EXPECT_EQ(RequestsTo("signup").size(), 2u) << "a plain rerun sends nothing";

  auto resent = RunOnboard(path, {"--resend-unknown"});
  EXPECT_EQ(resent.exitCode, 0) << Show(resent);
  EXPECT_EQ(Outcomes(Report(resent)), (std::vector<std::string>{"registered", "registered"}));
  EXPECT_EQ(RequestsTo("signup").size(), 3u);
  EXPECT_EQ(RequestsTo("documents").size(), 2u) << "no second document";
  EXPECT_EQ(RegisteredCompanies().size(), 2u);
}

// A row whose values changed after one of its steps was done is left alone and named.
TEST_F(Onboard, ChangedRowIsNotSentAgain) {
  const std::string path = Manifest("m.csv", OnboardCSV(1, 2));
  ASSERT_TRUE(sim().AddFault({{"endpoint", "signup"}, {"mode", "status"}, {"status", 503}, {"count", 8}}));
  auto first = RunOnboard(path, {"--parallel", "1", "--retries", "0"});
  EXPECT_EQ(first.exitCode, 5) << Show(first);
  EXPECT_EQ(Outcomes(Report(first)), (std::vector<std::string>{"failed", "failed"}));
  ASSERT_TRUE(sim().ClearFaults());
  Manifest("m.csv", WithCell(1, 1, "changed@acme.example"));
  auto r = RunOnboard(path);
  EXPECT_EQ(r.exitCode, 2) << Show(r);
  json report = Report(r);
  EXPECT_EQ(Outcomes(report), (std::vector<std::string>{"changed", "registered"}));
  EXPECT_TRUE(Has(report[0]["message"].get<std::string>(), "document step was done: email;")) << report[0];
  EXPECT_EQ(RequestsTo("documents").size(), 2u) << "a failed registration gets no second document";
}

// The sign-in expires in the middle of a run: rows in flight end, no new row starts, and after a
// new sign-in the same command finishes the rest.
TEST_F(Onboard, ExpiredSignInStopsStartingRows) {
  const std::string path = Manifest("m.csv", OnboardCSV(1, 5));
  ASSERT_TRUE(sim().AddFault({{"endpoint", "documents"}, {"mode", "delay"}, {"delayMs", 1}, {"count", 2}}));
  ASSERT_TRUE(sim().AddFault({{"endpoint", "documents"}, {"mode", "status"}, {"status", 401}, {"count", 1}}));
  auto r = RunOnboard(path, {"--parallel", "1"});
  EXPECT_EQ(r.exitCode, 3) << Show(r);
  EXPECT_EQ(Outcomes(Report(r)),
            (std::vector<std::string>{"registered", "registered", "failed", "not-started", "not-started"}));
  EXPECT_TRUE(
      Has(r.err, "sign in again (`tamrix admin auth login --username " + std::string(kSimAdmin) + "`)"))
      << r.err;
  auto again = RunOnboard(path);
  EXPECT_EQ(again.exitCode, 0) << Show(again);
  EXPECT_EQ(Outcomes(Report(again)),
            (std::vector<std::string>{"registered", "registered", "registered", "registered", "registered"}));
  EXPECT_EQ(RegisteredCompanies().size(), 5u);
}

// No cached sign-in: exit 3 before the first row, and nothing is written.
TEST_F(Onboard, NoSignInStopsBeforeTheFirstRow) {
  const std::string path = Manifest("m.csv", OnboardCSV(1, 1));
  auto r = Run({"--no-prompt", "admin", "onboard", path, "--username", "nobody"});
  EXPECT_EQ(r.exitCode, 3) << Show(r);
  EXPECT_TRUE(Has(r.err, "no cached token for nobody@dev")) << r.err;
  EXPECT_EQ(ApiRequests(), 0u);
  EXPECT_EQ(ModeOf(path + ".journal"), -1);
}

// A journal line cut short by a crash is skipped with a warning naming it; the rest of the journal
// still counts. An unknown jurisdiction (not strict) is one warning for the run, naming its rows.
TEST_F(Onboard, DamagedJournalLineAndJurisdictionWarnings) {
  const std::string path = Manifest("m.csv", OnboardCSV(1, 1));
  ASSERT_EQ(RunOnboard(path).exitCode, 0);
  const std::string journal = path + ".journal";
  const std::string kept = ReadOr(journal).value_or("");
  ASSERT_TRUE(util::WriteFileAtomic(journal, kept + R"({"key":"44000000000)", 0600));
  Manifest("m.csv", WithCell(2, 4, "XX"));
  auto r = RunOnboard(path);
  ASSERT_EQ(r.exitCode, 0) << Show(r);
  EXPECT_EQ(Outcomes(Report(r)), (std::vector<std::string>{"registered", "registered"}));
  const auto lines = static_cast<int>(std::count(kept.begin(), kept.end(), '\n'));
  EXPECT_TRUE(Has(r.err, "WARNING: journal " + journal + " line " + std::to_string(lines + 1) +
                             " is damaged (cut short by a crash?) and was ignored\n"))
      << r.err;
  EXPECT_TRUE(Has(r.err, "WARNING: the jurisdiction on the rows of line 3 is not in {BA,HR,RS,EU}")) << r.err;
  // The next line went on a line of its own: the journal reads back whole but for the torn line.
  auto again = RunOnboard(path);
  EXPECT_EQ(again.exitCode, 0) << Show(again);
  EXPECT_EQ(Outcomes(Report(again)), (std::vector<std::string>{"registered", "registered"}));
}

// ---- passwords ---------------------------------------------------------------------------

TEST_F(Onboard, GeneratedPasswordsAreKeptBeforeTheyAreSent) {
  const std::string path = Manifest("m.csv", OnboardCSV(1, 3, false), 0644);
  const std::string creds = files.Path() + "/creds.csv";
  auto r = RunOnboard(path, {"--credentials-out", creds});
  ASSERT_EQ(r.exitCode, 0) << Show(r);
  EXPECT_EQ(ModeOf(creds), 0600);
  auto lines = util::Split(ReadOr(creds).value_or(""), '\n');
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0], "taxId,userName,email,companyName,password");
  auto signups = RequestsTo("signup");
  ASSERT_EQ(signups.size(), 3u);
  for (const auto& req : signups) {
    auto body = json::parse(req.value("body", "{}"));
    const std::string want = body["TaxId"].get<std::string>() + "," + body["UserName"].get<std::string>() +
                             "," + body["Email"].get<std::string>() + "," +
                             body["CompanyName"].get<std::string>() + "," +
                             body["Password"].get<std::string>();
    EXPECT_NE(std::find(lines.begin(), lines.end(), want), lines.end()) << want;
    const std::string pw = body["Password"];
    EXPECT_GE(pw.size(), 20u);
    EXPECT_TRUE(std::any_of(pw.begin(), pw.end(), ::isupper) &&
                std::any_of(pw.begin(), pw.end(), ::islower) &&
                std::any_of(pw.begin(), pw.end(), ::isdigit) && std::any_of(pw.begin(), pw.end(), ::ispunct))
        << pw;
    EXPECT_FALSE(Has(r.out + r.err + ReadOr(path + ".journal").value_or(""), pw));
  }
  // A file others may read is refused and left as it was.
  const std::string open = files.WriteFile("open.csv", "keep\n", 0644);
  ::chmod(open.c_str(), 0644);
  auto refused = RunOnboard(Manifest("n.csv", OnboardCSV(4, 4, false)), {"--credentials-out", open});
  EXPECT_EQ(refused.exitCode, 2) << Show(refused);
  EXPECT_TRUE(Has(refused.err, "hint:  it receives passwords: `chmod 600 ")) << refused.err;
  EXPECT_EQ(ReadOr(open), "keep\n");
  EXPECT_EQ(RequestsTo("signup").size(), 3u);
}

// A registration refused with field errors: the report's message has one line per item, and a line
// break the gateway put inside an item stays escaped in it.
TEST_F(Onboard, FieldErrorsOfARefusedRowKeepTheirLines) {
  const std::string path = Manifest("m.csv", OnboardCSV(1, 1));
  ASSERT_TRUE(sim().AddFault(
      {{"endpoint", "signup"},
       {"mode", "raw"},
       {"status", 422},
       {"body",
        R"({"title":"Validation failed","errors":{"Email":["bad\n  - Forged: item"],"Name":["short"]}})"}}));
  auto r = RunOnboard(path);
  EXPECT_EQ(r.exitCode, 6) << Show(r);  // the gateway refused the row
  json report = Report(r);
  ASSERT_EQ(report.size(), 1u);
  EXPECT_EQ(report[0]["outcome"], "failed");
  EXPECT_TRUE(Has(report[0]["message"].get<std::string>(),
                  "Validation failed\n  - Email: bad\\n  - Forged: item\n  - Name: short"))
      << report[0];
}

// A second run on the same journal while the first one runs is refused at once, naming the run
// that holds it, with an exit code of its own: nothing is sent twice.
TEST_F(Onboard, SecondRunOnAHeldJournalIsRefusedNamingTheOtherRun) {
  const std::string path = Manifest("m.csv", OnboardCSV(1, 4));
  const std::string journal = path + ".journal";
  // Slow documents keep the first run busy (and its journal locked) for about a second.
  ASSERT_TRUE(sim().AddFault({{"endpoint", "documents"}, {"mode", "delay"}, {"delayMs", 250}, {"count", 4}}));
  RunResult second;
  RunOptions opts;
  opts.env = BaseEnv();
  // Once the first run has written its first journal line it holds the lock: start the second
  // run then, from inside the first one's wait.
  opts.signalWhen = [&](const std::string&, const std::string&) {
    if (second.exitCode != -1 || ReadOr(journal).value_or("").empty()) return false;
    second = RunOnboard(path, {"--parallel", "4"});
    return false;
  };
  auto first = testsupport::RunTamrix({"--no-prompt", "--output", "json", "admin", "onboard", path,
                                       "--username", kSimAdmin, "--parallel", "1"},
                                      opts);
  ASSERT_EQ(first.exitCode, 0) << Show(first);
  EXPECT_EQ(Outcomes(Report(first)), std::vector<std::string>(4, "registered"));
  EXPECT_EQ(second.exitCode, 9) << Show(second);
  EXPECT_TRUE(Has(second.err, "error: another run (process ")) << second.err;
  EXPECT_TRUE(Has(second.err, ") is using journal " + journal + "; nothing was sent")) << second.err;
  EXPECT_TRUE(Has(second.err, "hint:  wait for that run to end, then run the same command again"))
      << second.err;
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(RegisteredCompanies().size(), 4u);
  EXPECT_EQ(RequestsTo("documents").size(), 4u);
}

// A --journal that is the manifest, or any file that does not start with a journal line, is refused
// before anything is written or sent; the file keeps its content and its mode.
TEST_F(Onboard, AJournalThatIsNotOneIsRefusedAndLeftAlone) {
  const std::string path = Manifest("m.csv", OnboardCSV(1, 2, false), 0644);
  const std::string creds = files.Path() + "/creds.csv";
  const std::string notes = files.WriteFile("notes.txt", "partners to call back\n", 0644);
  ::chmod(notes.c_str(), 0644);
  struct Case {
    const char* name;
    std::string journal;
    std::string errHas;
  };
  const std::vector<Case> cases = {
      {"the manifest", path,
       "error: --journal " + path + " is the manifest itself; nothing was written or sent"},
      {"another file", notes,
       "error: " + notes +
           " is not a journal (its first line is not a journal line); nothing was written or sent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = ReadOr(c.journal).value_or("");
    for (const Words& extra : {Words{}, Words{"--dry-run"}}) {
      Words args = {"--journal", c.journal, "--credentials-out", creds};
      args.insert(args.end(), extra.begin(), extra.end());
      auto r = RunOnboard(path, args);
      EXPECT_EQ(r.exitCode, 2) << Show(r);
      EXPECT_TRUE(Has(r.err, c.errHas)) << r.err;
      EXPECT_EQ(ReadOr(c.journal).value_or(""), before);
      EXPECT_EQ(ModeOf(c.journal), 0644);
    }
  }
  EXPECT_EQ(ApiRequests(), 0u);
}

// A registration whose answer was cut, sent again with --resend-unknown, is sent with the same
// password: the credentials file holds one line for the partner, with the password of the first
// request, and the gateway's words for the 409 stay in the report.
TEST_F(Onboard, ResentRegistrationCarriesTheFirstPassword) {
  const std::string path = Manifest("m.csv", OnboardCSV(1, 2, false), 0644);
  const std::string creds = files.Path() + "/creds.csv";
  ASSERT_TRUE(sim().AddFault({{"endpoint", "signup"}, {"mode", "cut"}, {"count", 1}}));
  auto r = RunOnboard(path, {"--parallel", "1", "--credentials-out", creds});
  EXPECT_EQ(r.exitCode, 5) << Show(r);
  EXPECT_EQ(Outcomes(Report(r)), (std::vector<std::string>{"unknown", "registered"}));
  auto resent = RunOnboard(path, {"--resend-unknown", "--credentials-out", creds});
  ASSERT_EQ(resent.exitCode, 0) << Show(resent);
  json report = Report(resent);
  EXPECT_EQ(Outcomes(report), (std::vector<std::string>{"registered", "registered"}));
  EXPECT_TRUE(Has(report[0]["message"].get<std::string>(), "409")) << report[0];

  auto signups = RequestsTo("signup");
  ASSERT_EQ(signups.size(), 3u);
  const json firstBody = json::parse(signups[0].value("body", "{}"));
  const json resentBody = json::parse(signups[2].value("body", "{}"));
  EXPECT_EQ(firstBody["TaxId"], resentBody["TaxId"]);
  EXPECT_EQ(firstBody["Password"], resentBody["Password"]);
  const auto lines = util::Split(ReadOr(creds).value_or(""), '\n');
  std::size_t linesOfTheRow = 0;
  for (const std::string& line : lines) {
    if (!line.starts_with(firstBody["TaxId"].get<std::string>() + ",")) continue;
    ++linesOfTheRow;
    EXPECT_TRUE(line.ends_with("," + firstBody["Password"].get<std::string>())) << line;
  }
  EXPECT_EQ(linesOfTheRow, 1u) << ReadOr(creds).value_or("");
}

// No password or token in the journal, the report, the audit log or a -vvv trace.
TEST_F(Onboard, NoSecretAnywhere) {
  EnableAudit();
  const std::string path = Manifest("m.csv", OnboardCSV(1, 2));
  ASSERT_TRUE(sim().AddFault({{"endpoint", "signup"}, {"mode", "status"}, {"status", 500}, {"count", 1}}));
  auto r = RunOnboard(path, {"-vvv", "--retries", "0"});
  EXPECT_EQ(r.exitCode, 5) << Show(r);
  auto tokens = json::parse(ReadOr(TokensPath()).value_or("{}"));
  std::string token;
  for (const auto& [k, e] : tokens["entries"].items()) token = e.value("accessToken", "");
  ASSERT_FALSE(token.empty());
  const std::string everything =
      r.out + r.err + ReadOr(path + ".journal").value_or("") + ReadOr(AuditPath()).value_or("");
  for (int i = 1; i <= 2; ++i) EXPECT_FALSE(Has(everything, PartnerPassword(i))) << i;
  EXPECT_FALSE(Has(everything, token));
  auto audit = AuditLines();
  ASSERT_EQ(audit.size(), 4u);
  for (const auto& line : audit) EXPECT_EQ(line["command"], "admin onboard");
}

// ---- dry run -------------------------------------------------------------------------------

TEST_F(Onboard, DryRunPrintsThePlanAndSendsNothing) {
  const std::string path = Manifest("m.csv", OnboardCSV(1, 3));
  auto r = RunOnboard(path, {"--dry-run"});
  ASSERT_EQ(r.exitCode, 0) << Show(r);
  json plan = json::parse(r.out);
  ASSERT_EQ(plan.size(), 3u);
  EXPECT_EQ(plan[0]["action"], "send");
  EXPECT_EQ(plan[0]["row"], 2);
  EXPECT_EQ(plan[0]["document"], (json{{"DocumentNumber", "BR-00001"},
                                       {"TaxId", "4400000000001"},
                                       {"DocumentType", "BusinessRegistration"}}));
  EXPECT_EQ(plan[2]["partner"]["CompanyName"], "Acme 3 d.o.o.");
  EXPECT_EQ(plan[2]["partner"]["WebsiteUrl"], "https://acme3.example");
  EXPECT_FALSE(plan[0]["partner"].contains("Password"));
  EXPECT_FALSE(Has(r.out, PartnerPassword(1)));
  EXPECT_EQ(ApiRequests(), 0u);
  EXPECT_EQ(ModeOf(path + ".journal"), -1);

  ASSERT_EQ(RunOnboard(Manifest("m.csv", OnboardCSV(1, 1))).exitCode, 0);
  Manifest("m.csv", OnboardCSV(1, 3));
  auto after = Run(
      {"--no-prompt", "--output", "plain", "admin", "onboard", path, "--dry-run", "--username", kSimAdmin});
  ASSERT_EQ(after.exitCode, 0) << Show(after);
  EXPECT_TRUE(Has(after.out,
                  "line 2: skip (Acme 1 d.o.o., tax id 4400000000001, document BR-00001): registered by an "
                  "earlier run on "))
      << after.out;
  EXPECT_TRUE(Has(after.out, "line 3: send (Acme 2 d.o.o.")) << after.out;
}

// A dry run checks the sign-in the run would use, after the manifest's own checks: without one it
// ends as the run would, exit 3 with the sign-in advice, and prints no plan.
TEST_F(Onboard, DryRunChecksTheSignInAfterTheManifest) {
  const std::string path = Manifest("m.csv", OnboardCSV(1, 2));
  auto r =
      Run({"--no-prompt", "--output", "json", "admin", "onboard", path, "--dry-run", "--username", "nobody"});
  EXPECT_EQ(r.exitCode, 3) << Show(r);
  EXPECT_TRUE(Has(r.err, "admin auth login --username nobody")) << r.err;
  EXPECT_EQ(r.out, "");
  // A manifest with a problem is refused for it first, whatever the sign-in.
  const std::string bad =
      Manifest("bad.csv", OnboardCSV(1, 1) + OnboardCSV(1, 1).substr(OnboardCSV(1, 1).find('\n') + 1));
  auto refused = Run({"--no-prompt", "admin", "onboard", bad, "--dry-run", "--username", "nobody"});
  EXPECT_EQ(refused.exitCode, 2) << Show(refused);
  EXPECT_EQ(ApiRequests(), 0u);
}

// A known jurisdiction in the wrong letter case is refused with its fix, as the single command
// refuses it; a dry run sends nothing and plans nothing.
TEST_F(Onboard, AJurisdictionInTheWrongCaseIsRefusedEvenInADryRun) {
  const std::string path = Manifest("m.csv", WithCell(1, 4, "hr"));
  auto r = RunOnboard(path, {"--dry-run"});
  EXPECT_EQ(r.exitCode, 2) << Show(r);
  EXPECT_TRUE(Has(r.err,
                  "  line 2, jurisdiction: \"hr\" is not a jurisdiction: the letter case must be exact "
                  "(use \"HR\")"))
      << r.err;
  // The plan is not printed; the problem comes as a document for programs.
  EXPECT_EQ(json::parse(r.out, nullptr, false)["problems"][0]["column"], "jurisdiction") << r.out;
  EXPECT_EQ(ApiRequests(), 0u);
}

// ---- a gateway that limits the rate -------------------------------------------------------

// A SIGTERM while the workers wait out a Retry-After of years ends the run at once: the pause
// and the wait inside the refused call both end on the first stop, and nothing is sent after it:
// the refused row and those waiting behind it are not started.
TEST_F(Onboard, ASigtermDuringALongRetryAfterEndsTheRunAndSendsNothingNew) {
  const std::string path = Manifest("m.csv", OnboardCSV(1, 3, false), 0644);
  ASSERT_TRUE(sim().AddFault({{"endpoint", "documents"},
                              {"mode", "status"},
                              {"status", 429},
                              {"count", 1},
                              {"headers", {{"Retry-After", "99999999"}}}}));
  RunOptions opts{.env = BaseEnv()};
  // A hang guard far below the five minutes the batch would otherwise wait.
  opts.timeout = std::chrono::seconds(60);
  opts.signalNumber = SIGTERM;
  opts.signalWhen = [](const std::string&, const std::string& err) {
    return Has(err, "notice: the gateway answered 429");
  };
  auto r =
      testsupport::RunTamrix({"--no-prompt", "--output", "json", "admin", "onboard", path, "--username",
                              kSimAdmin, "--parallel", "3", "--credentials-out", files.Path() + "/creds.csv"},
                             opts);
  ASSERT_FALSE(r.timedOut) << Show(r);
  EXPECT_EQ(r.exitCode, 130) << Show(r);
  EXPECT_EQ(Outcomes(Report(r)), std::vector<std::string>(3, "not-started")) << r.out;
  // At most the first request of each row went out (the workers that had not sent theirs when the
  // 429 came wait on the pause too), no registration, and the refused document was not sent again:
  // every document request but the refusal made a document.
  EXPECT_TRUE(RequestsTo("signup").empty());
  EXPECT_LE(ApiRequests(), 3u) << sim().Requests();
  EXPECT_LE(sim().Documents().size(), 2u);
  EXPECT_EQ(RequestsTo("documents").size(), sim().Documents().size() + 1) << sim().Requests();
}

// A simulator of the suite's own that takes at most 3 requests a second and answers 429 with
// Retry-After past that.
class OnboardRateLimited : public Onboard {
 protected:
  static void SetUpTestSuite() {
    auto started = SimProcess::Start({.https = true, .extraArgs = {"--rate-limit", "3"}});
    if (started) limited_ = std::make_unique<SimProcess>(std::move(*started));
  }
  static void TearDownTestSuite() { limited_.reset(); }
  SimProcess* simPtr() const override { return limited_.get(); }

  static inline std::unique_ptr<SimProcess> limited_;
};

// Sixteen workers against a gateway that takes three requests a second, with the default retries:
// no row fails, every partner is registered once with one password, and a 429 pauses every
// worker: after a refusal, no request reaches the gateway until the second it asked for has
// passed (those already on their way excepted).
TEST_F(OnboardRateLimited, NoRowFailsAndThePauseIsShared) {
  const std::string path = Manifest("m.csv", OnboardCSV(1, 40, false), 0644);
  const std::string creds = files.Path() + "/creds.csv";
  auto r = RunOnboard(path, {"--parallel", "16", "--credentials-out", creds});
  ASSERT_EQ(r.exitCode, 0) << Show(r);
  EXPECT_EQ(Outcomes(Report(r)), std::vector<std::string>(40, "registered"));
  EXPECT_EQ(RegisteredCompanies().size(), 40u);
  EXPECT_EQ(sim().Documents().size(), 40u);
  EXPECT_TRUE(Has(r.err, "notice: the gateway answered 429 and asked to wait 1s")) << r.err;
  std::multiset<std::string> taxIds;
  for (const std::string& line : util::Split(ReadOr(creds).value_or(""), '\n')) {
    if (!line.empty() && !line.starts_with("taxId,")) taxIds.insert(line.substr(0, line.find(',')));
  }
  EXPECT_EQ(taxIds.size(), 40u);
  for (const auto& id : taxIds) EXPECT_EQ(taxIds.count(id), 1u) << id;

  std::vector<std::pair<util::Time, bool>> record;  // when each request came, and whether it was refused
  for (const auto& req : sim().Requests()) {
    auto at = util::ParseRFC3339(req.value("receivedAt", ""));
    ASSERT_TRUE(at) << req.dump();
    record.emplace_back(*at, req.value("fault", "") == "rate-limit");
  }
  auto millisAfter = [](const util::Time& a, const util::Time& b) {
    return ((a.sec - b.sec) * 1'000'000'000 + (a.nsec - b.nsec)) / 1'000'000;
  };
  int refusals = 0;
  for (const auto& [refusedAt, refused] : record) {
    if (!refused) continue;
    ++refusals;
    for (const auto& [at, ignored] : record) {
      const auto ms = millisAfter(at, refusedAt);
      EXPECT_FALSE(ms > 300 && ms < 900) << "a request " << ms << " ms into the pause of a 429";
    }
  }
  EXPECT_GT(refusals, 0) << "the run never went past the rate limit; the test shows nothing";
}

}  // namespace
}  // namespace tamrix::e2e
