// admin onboard with manifests as spreadsheets really export them (the files in
// tests/e2e/manifests): Excel on a Croatian locale (";", Windows-1250, people's headers, a date
// alone, trailing empty columns), LibreOffice's tab-separated export, Excel's "Unicode text"
// (UTF-16 LE), a comma export with a column left out, and JSON Lines piped in. Each row's values
// are compared as the simulator received them; the Windows-1250 file without --encoding is one
// error and sends nothing.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include "e2e/e2e_util.hpp"
#include "e2e/onboard_util.hpp"
#include "support/sanitized.hpp"

namespace tamrix::e2e {
namespace {

std::string Fixture(const std::string& name) {
  std::ifstream in(std::string(TAMRIX_SOURCE_DIR) + "/tests/e2e/manifests/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The two partners every fixture holds, as the gateway must receive them.
const std::vector<std::map<std::string, std::string>> kPartners = {
    {{"CompanyName", "Anić d.o.o."},
     {"Email", "ured@anic.example"},
     {"TaxId", "4400000000101"},
     {"CountryCode", "BA"},
     {"Jurisdiction", "BA"},
     {"UserName", "anic.admin"},
     {"UserEmail", "admin@anic.example"},
     {"Name", "Ana"},
     {"Surname", "Anić"},
     {"PhoneNumber", "+387 33 123 456"},
     {"Address", "Titova 1, Sarajevo"},
     {"WebsiteUrl", "https://anic.example"},
     {"DocumentNumber", "BR-101"}},
    {{"CompanyName", "Škoda Müller GmbH"},
     {"Email", "office@skoda.example"},
     {"TaxId", "4400000000102"},
     {"CountryCode", "HR"},
     {"Jurisdiction", "HR"},
     {"UserName", "skoda.admin"},
     {"UserEmail", "it@skoda.example"},
     {"Name", "Željko"},
     {"Surname", "Müller"},
     {"PhoneNumber", "+385 1 234 567"},
     {"Address", "Ilica 2; Zagreb"},
     {"WebsiteUrl", "https://skoda.example"},
     {"DocumentNumber", "BR-102"}},
};

struct ExportCase {
  const char* name;
  std::string fixture;
  Words flags;
  bool onStdin = false;
  std::string validUntil;  // as the gateway keeps it; empty: none sent
};

class OnboardManifest : public SimCase {
 protected:
  void SetUp() override {
    SimCase::SetUp();
    LoginAdmin();
  }
  TempDir files;
};

TEST_F(OnboardManifest, SpreadsheetExportsReachTheGatewayAsWritten) {
  const std::vector<ExportCase> cases = {
      {"excel_semicolon_windows1250",
       "excel_hr_windows1250.csv",
       {"--encoding", "windows-1250"},
       false,
       "2027-12-31T23:59:59Z"},
      {"libreoffice_tab", "libreoffice_tab.tsv", {}, false, "2028-06-30T10:00:00Z"},
      {"excel_unicode_text_utf16le", "excel_unicode_text.txt", {"--format", "csv"}, false, ""},
      {"human_headers_ignored_column", "with_notes.csv", {"--ignore-column", "Notes"}, false, ""},
      {"stdin_with_format", "piped.jsonl", {"--format", "jsonl"}, true, "2027-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(sim().Reset());
    ForgetEarlierRuns();  // the simulator holds none of the partners any more
    LoginAdmin();
    const std::string bytes = Fixture(c.fixture);
    ASSERT_FALSE(bytes.empty()) << c.fixture;
    const std::string dir = files.Path() + "/" + c.name;
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    std::string manifest = "-";
    std::optional<std::string> in;
    if (c.onStdin) {
      in = bytes;
    } else {
      manifest = dir + "/" + c.fixture;
      std::ofstream(manifest, std::ios::binary) << bytes;
    }
    Words args = {"--no-prompt",
                  "--output",
                  "json",
                  "admin",
                  "onboard",
                  manifest,
                  "--username",
                  kSimAdmin,
                  "--journal",
                  dir + "/run.journal",
                  "--credentials-out",
                  dir + "/credentials.csv"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto r = Run(args, {}, in);
    ASSERT_EQ(r.exitCode, 0) << Show(r);
    EXPECT_TRUE(Has(r.err, "2 of 2 partners onboarded\n")) << r.err;

    std::map<std::string, json> sent;  // registrations by tax id
    for (const auto& req : RequestsTo("signup")) {
      json body = json::parse(req.value("body", ""), nullptr, false);
      ASSERT_TRUE(body.is_object()) << req.dump();
      sent[body.value("TaxId", "")] = body;
    }
    ASSERT_EQ(sent.size(), 2u);
    for (const auto& want : kPartners) {
      const json& got = sent[want.at("TaxId")];
      for (const auto& [key, value] : want) EXPECT_EQ(got.value(key, "?"), value) << key;
    }
    std::map<std::string, json> docs;
    for (const auto& d : sim().Documents()) docs[d.value("taxId", "")] = d;
    ASSERT_EQ(docs.size(), 2u);
    for (const auto& want : kPartners) {
      const json& d = docs[want.at("TaxId")];
      EXPECT_EQ(d.value("documentNumber", ""), want.at("DocumentNumber"));
      EXPECT_EQ(d.value("documentType", ""), "BusinessRegistration");
      if (c.validUntil.empty()) {
        EXPECT_TRUE(d["validUntil"].is_null()) << d.dump();
      } else {
        EXPECT_EQ(d["validUntil"], c.validUntil) << d.dump();
      }
    }
  }
}

TEST_F(OnboardManifest, WindowsCodePageWithoutEncodingIsOneErrorAndSendsNothing) {
  const std::string manifest = files.WriteFile("export.csv", Fixture("excel_hr_windows1250.csv"));
  auto r = Run({"--no-prompt", "admin", "onboard", manifest, "--username", kSimAdmin, "--credentials-out",
                files.Path() + "/credentials.csv"});
  EXPECT_EQ(r.exitCode, 2) << Show(r);
  EXPECT_TRUE(Has(r.err, "error: manifest " + manifest + " is not UTF-8 text: line 2 has the byte 0xE6\n"))
      << r.err;
  EXPECT_TRUE(Has(r.err, "--encoding windows-1250")) << r.err;
  EXPECT_TRUE(Has(r.err, "iconv -f WINDOWS-1250 -t UTF-8 " + manifest)) << r.err;
  // One error, not one per field.
  EXPECT_EQ(r.err.find("error:"), r.err.rfind("error:")) << r.err;
  EXPECT_EQ(r.err.find("line 3"), std::string::npos) << r.err;
  EXPECT_EQ(RequestsTo("documents").size() + RequestsTo("signup").size(), 0u);

  // Followed, the hint's conversion makes a file that runs as it is.
  const std::string converted = files.Path() + "/converted.csv";
  auto conv = testsupport::Run({"iconv", "-f", "WINDOWS-1250", "-t", "UTF-8", manifest, "-o", converted}, {});
  ASSERT_EQ(conv.exitCode, 0) << conv.err;
  LoginAdmin();  // a dry run checks the sign-in too
  auto dry = Run({"--no-prompt", "--output", "json", "admin", "onboard", converted, "--dry-run", "--username",
                  kSimAdmin, "--credentials-out", files.Path() + "/credentials.csv"});
  ASSERT_EQ(dry.exitCode, 0) << Show(dry);
  // The plan shows the end of the day a date alone stands for.
  EXPECT_TRUE(Has(dry.out, "\"ValidUntil\":\"2027-12-31T23:59:59Z\"")) << dry.out;
  EXPECT_TRUE(Has(dry.out, "\"companyName\":\"Škoda Müller GmbH\"")) << dry.out;
}

TEST_F(OnboardManifest, StandardInputNeedsAJournalAndAFormat) {
  const std::string jsonl = Fixture("piped.jsonl");
  auto noFormat = Run({"--no-prompt", "admin", "onboard", "-", "--username", kSimAdmin, "--journal",
                       files.Path() + "/j", "--credentials-out", files.Path() + "/c.csv"},
                      {}, jsonl);
  EXPECT_EQ(noFormat.exitCode, 2) << Show(noFormat);
  EXPECT_TRUE(Has(noFormat.err, "a manifest on standard input needs --format")) << noFormat.err;
  auto noJournal = Run({"--no-prompt", "admin", "onboard", "-", "--format", "jsonl", "--username", kSimAdmin,
                        "--credentials-out", files.Path() + "/c.csv"},
                       {}, jsonl);
  EXPECT_EQ(noJournal.exitCode, 2) << Show(noJournal);
  EXPECT_TRUE(Has(noJournal.err, "needs --journal FILE")) << noJournal.err;
  EXPECT_EQ(RequestsTo("documents").size() + RequestsTo("signup").size(), 0u);
}

// ---- memory and stops while a manifest is read ----------------------------------------------

// The peak memory (KiB) of tamrix run with `args`, its standard output thrown away; absent (the
// test skipped) without GNU time.
std::optional<long> PeakKiB(const Words& args, const EnvOverrides& env) {
  Words argv = {"/usr/bin/time", "-f", "%M", "sh", "-c", "exec \"$0\" \"$@\" >/dev/null", TAMRIX_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  RunOptions opts{.env = env, .timeout = std::chrono::seconds(240)};
  auto r = testsupport::Run(argv, opts);
  if (!r.startError.empty()) return std::nullopt;
  EXPECT_EQ(r.exitCode, 0) << r.err.substr(0, 2000);
  const auto nl = r.err.find_last_of('\n', r.err.size() - 2);
  return std::stol(r.err.substr(nl == std::string::npos ? 0 : nl + 1));
}

TEST_F(OnboardManifest, JSONAndYAMLListsOfAHundredThousandRowsStayWithin64MiB) {
  if (testsupport::kSanitized) GTEST_SKIP() << "sanitizer build";
  std::string json = "[\n";
  std::string yaml;
  const auto names = util::Split(OnboardHeader(false), ',');
  for (int i = 1; i <= 100000; ++i) {
    const auto v = OnboardValues(i, false);
    nlohmann::ordered_json o;
    for (std::size_t k = 0; k < v.size(); ++k) {
      o[names[k]] = v[k];
      yaml += (k == 0 ? "- " : "  ") + names[k] + ": " + nlohmann::json(v[k]).dump() + "\n";
    }
    json += (i == 1 ? "" : ",\n") + o.dump();
  }
  json += "\n]\n";
  LoginAdmin();  // a dry run checks the sign-in too
  for (const auto& [file, text] :
       {std::pair<std::string, std::string>{"big.json", json}, {"big.yaml", yaml}}) {
    SCOPED_TRACE(file);
    const std::string path = files.WriteFile(file, text);
    auto kib = PeakKiB({"--output", "json", "admin", "onboard", path, "--dry-run", "--username", kSimAdmin,
                        "--credentials-out", files.Path() + "/never.csv"},
                       BaseEnv());
    if (!kib) GTEST_SKIP() << "/usr/bin/time is not installed";
    EXPECT_LT(*kib, 64 * 1024) << file << " peaked at " << *kib << " KiB";
  }
}

TEST_F(OnboardManifest, AYAMLPartnerFileOfAMebibyteStaysWithin64MiB) {
  if (testsupport::kSanitized) GTEST_SKIP() << "sanitizer build";
  std::string list = "notes: [";
  while (list.size() < (std::size_t{1} << 20) - 16) list += "{a: 1}, ";
  list += "{a: 1}]\n";
  const std::string path = files.WriteFile("p.yaml", list);
  Words argv = {"/usr/bin/time", "-f",      "%M",       TAMRIX_BIN,    "--no-prompt",
                "--dry-run",     "partner", "register", "--from-file", path};
  auto r = testsupport::Run(argv, RunOptions{.env = BaseEnv()});
  if (!r.startError.empty()) GTEST_SKIP() << "/usr/bin/time is not installed";
  // The file names no field: the command goes on to say which are missing.
  EXPECT_EQ(r.exitCode, 2) << Show(r);
  const auto nl = r.err.find_last_of('\n', r.err.size() - 2);
  const long kib = std::stol(r.err.substr(nl == std::string::npos ? 0 : nl + 1));
  EXPECT_LT(kib, 64 * 1024) << r.err;
}

TEST_F(OnboardManifest, AStopWhileTheManifestIsReadEndsWith130) {
  // Standard input that never ends: the test holds the pipe's other end open. Once tamrix has
  // taken the bytes written so far it is waiting for more; Ctrl+C then ends the command.
  const std::string fifo = files.Path() + "/in";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int keep = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(keep, 0);
  const std::string head = OnboardHeader(false) + "\n";
  ASSERT_EQ(::write(keep, head.data(), head.size()), static_cast<ssize_t>(head.size()));
  RunOptions opts;
  opts.env = BaseEnv();
  opts.stdinFile = fifo;
  opts.signalWhen = [keep](const std::string&, const std::string&) {
    int unread = -1;
    return ::ioctl(keep, FIONREAD, &unread) == 0 && unread == 0;
  };
  auto r = testsupport::RunTamrix(
      {"--no-prompt", "admin", "onboard", "-", "--format", "csv", "--username", kSimAdmin, "--journal",
       files.Path() + "/j", "--credentials-out", files.Path() + "/c.csv"},
      opts);
  ::close(keep);
  EXPECT_EQ(r.exitCode, 130) << Show(r);
  EXPECT_EQ(RequestsTo("documents").size() + RequestsTo("signup").size(), 0u);
}

}  // namespace
}  // namespace tamrix::e2e
