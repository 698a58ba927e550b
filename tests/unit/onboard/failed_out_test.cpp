/*
 * Tests how the rows to fix are written after an onboarding run. FailedRows takes the run's
 * results per line and is fed manifest rows in order through Add. It drops rows that ended
 * Registered or Skipped and rows the results do not mention, and Text renders the rest in a
 * ManifestShape taken from the manifest's header (ShapeOfHeader) or from the columns used
 * (ShapeOfColumns). WriteFailedOut reads the manifest again from disk and writes that text as a
 * private file, and CheckFailedOutPath vets the output path beforehand.
 */
#include "onboard/failed_out.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/process.hpp"
#include "util/fs.hpp"

namespace tamrix::onboard {
namespace {

// Fills the company, tax ID, a fixed email and an optional password; all other cells keep their
// defaults.
ManifestRow row(int line, std::string company, std::string taxId, std::string password = "") {
  ManifestRow r;
  r.line = line;
  r.cells[kCompanyName] = std::move(company);
  r.cells[kTaxId] = std::move(taxId);
  r.cells[kEmail] = "info@x.example";
  r.cells[kPassword] = std::move(password);
  return r;
}

// An empty message stands for no error and is built as a default errs::error.
RowResult result(int line, Outcome o, std::string message = "") {
  return RowResult{.line = line,
                   .outcome = o,
                   .error = message.empty() ? errs::error() : errs::error::plain(std::move(message))};
}

TEST(FailedRows, OnlyRowsThatDidNotEndRegisteredInTheManifestsOwnColumns) {
  const std::vector<RowResult> results = {
      result(2, Outcome::Registered),
      result(3, Outcome::Failed, "the gateway refused the document: taken"),
      result(4, Outcome::Skipped),
      result(5, Outcome::Unknown, "no answer; check before sending again"),
      result(6, Outcome::NotStarted, "interrupted"),
      result(7, Outcome::Changed, "email changed since the last run"),
  };
  // The results are given first; rows are then matched to them by line number.
  FailedRows failed(results);
  // Rows arrive in manifest order; a row the report does not know is not written.
  for (const ManifestRow& r :
       {row(2, "Acme", "1", "Secret-Pass-1"), row(3, "Beta; Co", "2", "Secret-Pass-2"), row(4, "Gamma", "3"),
        row(5, "Delta \"D\"", "4"), row(6, "Eps", "5"), row(7, "Zeta", "6"), row(8, "Eta", "7")}) {
    failed.Add(r);
  }
  EXPECT_EQ(failed.Count(), 4u);
  // The header as a spreadsheet wrote it: its names and delimiter stay, the password column and
  // the columns not kept are left out, and an outcome or message column of an earlier file is
  // replaced by the new one at the end.
  const ManifestShape shape =
      ShapeOfHeader({"Company_Name", "Password", "notes", "TaxID", "E-Mail", "outcome", "message"}, ';');
  // Fields containing the delimiter or a quote are quoted, with inner quotes doubled; outcomes are
  // written as lowercase words such as not-started.
  EXPECT_EQ(failed.Text(shape),
            "Company_Name;TaxID;E-Mail;outcome;message\n"
            "\"Beta; Co\";2;info@x.example;failed;the gateway refused the document: taken\n"
            "\"Delta \"\"D\"\"\";4;info@x.example;unknown;\"no answer; check before sending again\"\n"
            "Eps;5;info@x.example;not-started;interrupted\n"
            "Zeta;6;info@x.example;changed;email changed since the last run\n");
}

TEST(FailedRows, NeverHoldsAPasswordAndEscapesTheMessagesControls) {
  // The message carries an escape sequence and a newline.
  const std::vector<RowResult> results = {result(2, Outcome::Failed, "bad\x1b[31m\nanswer")};
  FailedRows failed(results);
  failed.Add(row(2, "Acme", "1", "Secret-Pass-1"));
  // With no header to copy, the names are the lowercase canonical ones and the delimiter is a
  // comma; Password is marked used but is still left out.
  std::array<bool, kColumnCount> used{};
  used[kPassword] = used[kCompanyName] = used[kTaxId] = true;
  const std::string text = failed.Text(ShapeOfColumns(used));
  // Controls in the message become backslash escapes, so each row stays on one physical line and
  // no terminal sequence reaches the file.
  EXPECT_EQ(text,
            "companyname,taxid,outcome,message\n"
            "Acme,1,failed,bad\\x1b[31m\\nanswer\n");
  EXPECT_EQ(text.find("Secret-Pass"), std::string::npos);
}

// With no rows to fix, the text is the header alone, still ending in outcome and message and using
// the tab delimiter given.
TEST(FailedRows, NothingToFixIsTheHeaderAlone) {
  const std::vector<RowResult> results = {result(2, Outcome::Registered)};
  FailedRows failed(results);
  failed.Add(row(2, "Acme", "1"));
  EXPECT_EQ(failed.Count(), 0u);
  EXPECT_EQ(failed.Text(ShapeOfHeader({"companyname", "taxid"}, '\t')),
            "companyname\ttaxid\toutcome\tmessage\n");
}

TEST(WriteFailedOut, ReadsTheManifestAgainAndWritesAPrivateFile) {
  testsupport::TempDir dir;
  const std::string manifest = dir.WriteFile("m.csv",
                                             "Company-Name,taxid,email,Password\n"
                                             "Acme,1,a@x.example,Secret-Pass-1\n"
                                             "\"Beta\nTwo\",2,b@x.example,Secret-Pass-2\n");
  const std::string out = dir.Path() + "/failed.csv";
  // An older file of the same name, readable by others, is replaced by a private one.
  dir.WriteFile("failed.csv", "old\n", 0644);
  // A zero umask means the 0600 seen below comes from the writer itself and not from the process
  // mask; the old mask is restored right after the call.
  const mode_t old = ::umask(0);
  const std::vector<RowResult> results = {result(2, Outcome::Registered), result(3, Outcome::Failed, "no")};
  auto written = WriteFailedOut(out, manifest, {}, results);
  ::umask(old);
  ASSERT_TRUE(written) << written.error().text();
  EXPECT_EQ(*written, 1u);
  struct stat st {};
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600);
  // The quoted field with a line break is written back quoted with the break intact, and Password
  // is gone from the header.
  EXPECT_EQ(*util::ReadFile(out),
            "Company-Name,taxid,email,outcome,message\n\"Beta\nTwo\",2,b@x.example,failed,no\n");
}

// A manifest with a semicolon, people's column names and a column the run ignores: the rows to fix
// keep the names and the delimiter, and leave out what the run did not read.
TEST(WriteFailedOut, KeepsTheSpreadsheetsDelimiterAndNames) {
  testsupport::TempDir dir;
  const std::string manifest = dir.WriteFile("m.csv",
                                             "Company Name;Tax ID;E-mail;notes\n"
                                             "Acme;1;a@x.example;call first\n"
                                             "Beta, Two;2;b@x.example;\n");
  const std::string out = dir.Path() + "/failed.csv";
  const std::vector<RowResult> results = {result(2, Outcome::Failed, "no; never"),
                                          result(3, Outcome::Skipped)};
  // notes is ignored, so it is dropped from the output even though the manifest has it.
  auto written = WriteFailedOut(out, manifest, {.ignoreColumns = {"notes"}}, results);
  ASSERT_TRUE(written) << written.error().text();
  const auto text = util::ReadFile(out);
  ASSERT_TRUE(text) << text.error().text();
  EXPECT_EQ(*text, "Company Name;Tax ID;E-mail;outcome;message\nAcme;1;a@x.example;failed;\"no; never\"\n");
  // The file runs as the next manifest as it is: its outcome and message are not read as columns.
  std::vector<ManifestRow> again;
  std::vector<std::string> problems;
  // The first callback gets each row and the second each problem; no problems means the trailing
  // outcome and message columns were accepted.
  auto read = ReadManifestText(
      out, {}, *text, [&](ManifestRow& r) { again.push_back(r); },
      [&](const Problem& p) { problems.push_back(p.message); });
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_TRUE(problems.empty());
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].cells[kCompanyName], "Acme");
  EXPECT_EQ(again[0].cells[kTaxId], "1");
  EXPECT_EQ(again[0].cells[kEmail], "a@x.example");
}

TEST(CheckFailedOutPath, RefusesWhatWouldBeOverwrittenOrIsNoFile) {
  testsupport::TempDir dir;
  const std::string manifest = dir.WriteFile("m.csv", "taxid\n1\n");
  // The journal is passed among the paths that must not be overwritten, together with an empty
  // entry.
  const std::string journal = dir.WriteFile("m.csv.journal", "");
  const std::string fifo = dir.Path() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string link = dir.Path() + "/link";
  ASSERT_EQ(::symlink(manifest.c_str(), link.c_str()), 0);
  const std::string hardLink = dir.Path() + "/hard.csv";
  // A hard link shares the manifest's inode, so the same-file check must compare files, not names;
  // the error names the manifest it matched.
  ASSERT_EQ(::link(manifest.c_str(), hardLink.c_str()), 0);
  struct Case {
    std::string path;
    std::string want;  // empty: accepted
  };
  // .jsonl is refused for its extension while .txt passes, so only some extensions are rejected.
  const Case cases[] = {
      {dir.Path() + "/new.csv", ""},
      {manifest,
       "--failed-out " + manifest + ": is the same file as " + manifest + "; it would be overwritten"},
      {hardLink,
       "--failed-out " + hardLink + ": is the same file as " + manifest + "; it would be overwritten"},
      {journal, "--failed-out " + journal + ": is the same file as " + journal + "; it would be overwritten"},
      {fifo, "--failed-out " + fifo + ": is not a regular file"},
      {link, "--failed-out " + link + ": is a symbolic link"},
      {dir.Path(), "--failed-out " + dir.Path() + ": is not a regular file"},
      {dir.Path() + "/failed.jsonl",
       "--failed-out " + dir.Path() +
           "/failed.jsonl: the rows to fix are written as CSV, not as this file's "
           "extension says"},
      {dir.Path() + "/failed.txt", ""},
  };
  // "-" as the manifest means standard input, which cannot be read a second time, so the output
  // path is refused whatever it is.
  auto fromStdin = CheckFailedOutPath(dir.Path() + "/new.csv", "-", {});
  ASSERT_FALSE(fromStdin);
  EXPECT_EQ(fromStdin.error().text(),
            "--failed-out " + dir.Path() +
                "/new.csv: needs a manifest file: standard input cannot be read again for "
                "the rows");
  for (const auto& c : cases) {
    auto checked = CheckFailedOutPath(c.path, manifest, {journal, ""});
    if (c.want.empty()) {
      EXPECT_TRUE(checked) << c.path;
    } else {
      ASSERT_FALSE(checked) << c.path;
      EXPECT_EQ(checked.error().text(), c.want);
      // Every refusal also carries a hint.
      EXPECT_FALSE(errs::AsError(checked.error())->Hint.empty());
    }
  }
}

}  // namespace
}  // namespace tamrix::onboard
