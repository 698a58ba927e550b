// Manifests as spreadsheets and people write them, read into rows: the delimiter found from the
// header line, every encoding a spreadsheet saves in, the names people give the columns, columns
// left out on request, trailing unnamed columns, dates alone in validuntil, and the faults of each
// format (a key given twice, a number that is not a text, a list that is not one), each found
// once with a message that names where it is and what to do.
#include "onboard/manifest.hpp"

#include <gtest/gtest.h>

#include <map>
#include <stop_token>
#include <string>
#include <vector>

namespace tamrix::onboard {
namespace {

// Read gathers everything one read delivers, in order, so a case can compare rows, problems and
// any refusal together.
struct Read {
  std::vector<std::map<std::string, std::string>> rows;  // non-empty cells by column name
  // lines[i] is the manifest line that rows[i] came from.
  std::vector<int> lines;
  std::vector<std::string> problems;  // "line N, column: message"
  std::string error;                  // message, items and hint of a refusal
};

// Each row becomes a map keyed by the canonical names in kColumnNames. Empty cells are left out,
// so a case lists only the cells that were given.
Read ReadText(const std::string& name, const std::string& bytes, ReadOptions opts = {}) {
  Read out;
  auto r = ReadManifestText(
      name, opts, bytes,
      [&](ManifestRow& row) {
        std::map<std::string, std::string> cells;
        for (int i = 0; i < kColumnCount; ++i) {
          if (!row.cells[i].empty()) cells[std::string(kColumnNames[i])] = row.cells[i];
        }
        out.rows.push_back(cells);
        out.lines.push_back(row.line);
      },
      [&](const Problem& p) {
        // A problem with no column, such as a whole-row fault, reads "line N: message".
        out.problems.push_back("line " + std::to_string(p.line) + (p.column.empty() ? "" : ", " + p.column) +
                               ": " + p.message);
      });
  // A refusal does not take back rows already delivered; they stay in out.rows and are compared as
  // well.
  if (!r) {
    out.error = r.error().text();
    // The record's items are appended as "\n- item" and its hint as "\nhint: ...", so a case can
    // match a whole item with its dash. Every refusal that carries a record must be a usage error.
    if (const errs::Error* rec = r.error().record()) {
      EXPECT_EQ(rec->Cat, errs::CatUsage) << out.error;
      for (const auto& item : rec->Items) out.error += "\n- " + item;
      out.error += "\nhint: " + rec->Hint;
    }
  }
  return out;
}

// UTF-16 of ASCII-and-Latin text given as UTF-8 (code points below U+0800 only), with a BOM.
std::string UTF16(std::string_view utf8, bool bigEndian) {
  // The byte order mark for the chosen order opens the text.
  std::string out = bigEndian ? "\xFE\xFF" : "\xFF\xFE";
  for (std::size_t i = 0; i < utf8.size();) {
    auto c = static_cast<unsigned char>(utf8[i]);
    unsigned cp = c;
    // A lead byte of 0xC0 or above starts a two-byte sequence: five bits come from it and six from
    // the next byte. For 0xC4 0x87 that is (4 << 6) | 7 = 263, U+0107. Longer sequences would be
    // misread, hence the limit stated above.
    if (c >= 0xC0) {
      cp = ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(utf8[i + 1]) & 0x3Fu);
      i += 2;
    } else {
      ++i;
    }
    // Every such code point fits in one 16-bit unit, split into high and low bytes and written in
    // the chosen order.
    const char hi = static_cast<char>(cp >> 8), lo = static_cast<char>(cp & 0xFF);
    out += bigEndian ? std::string{hi, lo} : std::string{lo, hi};
  }
  return out;
}

using Cells = std::map<std::string, std::string>;

// One manifest read and what must come of it: problems defaults to none, and an empty errorHas
// means no refusal.
struct Case {
  const char* name;
  std::string file;
  std::string bytes;
  ReadOptions opts;
  std::vector<Cells> rows;
  std::vector<std::string> problems = {};
  std::vector<std::string> errorHas = {};  // a refusal: these in its text
};

class ManifestTable : public ::testing::TestWithParam<Case> {};

TEST_P(ManifestTable, ReadsAsTheSpreadsheetMeantIt) {
  const Case& c = GetParam();
  const Read r = ReadText(c.file, c.bytes, c.opts);
  // With no expected substrings, the read must succeed with an empty error. Otherwise each
  // substring must appear in the text ReadText built, items and hint included.
  if (c.errorHas.empty()) {
    EXPECT_EQ(r.error, "");
  } else {
    for (const auto& w : c.errorHas)
      EXPECT_NE(r.error.find(w), std::string::npos) << "want: " << w << "\n" << r.error;
  }
  // Rows and problems are compared in both branches, so a case refused partway also states the
  // rows read before the refusal.
  EXPECT_EQ(r.rows, c.rows);
  EXPECT_EQ(r.problems, c.problems);
}

// The same bytes serve two cases. With windows-1250 named, they must give kWin1250Rows. Without
// it, the first byte that is not valid UTF-8 refuses the whole file once. The human header names
// and CRLF line ends must leave no CR in the last cell.
const std::string kWin1250 =
    "Company Name;E-mail;Tax ID\r\n"
    "Ani\xE6 d.o.o.;ana@anic.example;4400000000001\r\n"
    "\x8Akoda;info@skoda.example;4400000000002\r\n"
    "M\xFCller GmbH;m@mueller.example;4400000000003\r\n";
// The expected rows, as UTF-8 keyed by canonical column names.
const std::vector<Cells> kWin1250Rows = {
    {{"companyname", "Anić d.o.o."}, {"email", "ana@anic.example"}, {"taxid", "4400000000001"}},
    {{"companyname", "Škoda"}, {"email", "info@skoda.example"}, {"taxid", "4400000000002"}},
    {{"companyname", "Müller GmbH"}, {"email", "m@mueller.example"}, {"taxid", "4400000000003"}}};

// Each case's name becomes its test name, so names must be unique and use only letters, digits and
// underscores. Less obvious outcomes: the delimiter comes from the header line. A forced delimiter
// that leaves the header one column, while another splits it, is refused with a hint. A UTF-16
// file cut mid-character yields its whole rows and is then refused. A date alone in validuntil
// becomes that day's last second in UTC. 2028-02-30 and 03/04/2027 pass unchanged, while
// 31.12.2027 is dropped with a problem.
INSTANTIATE_TEST_SUITE_P(
    Cases, ManifestTable,
    ::testing::Values(
        // ---- delimiters ----
        Case{"semicolon_found",
             "m.csv",
             "companyname;taxid\nAcme, d.o.o.;1\n",
             {},
             {{{"companyname", "Acme, d.o.o."}, {"taxid", "1"}}}},
        Case{"tab_found",
             "m.csv",
             "companyname\ttaxid\nAcme; d.o.o.\t1\n",
             {},
             {{{"companyname", "Acme; d.o.o."}, {"taxid", "1"}}}},
        Case{"tsv_is_tab",
             "m.tsv",
             "companyname\ttaxid\nA,B\t1\n",
             {},
             {{{"companyname", "A,B"}, {"taxid", "1"}}}},
        Case{"flag_overrides",
             "m.csv",
             "companyname|taxid\nA|1\n",
             {.delimiter = "|"},
             {{{"companyname", "A"}, {"taxid", "1"}}}},
        Case{"forced_comma_on_semicolons",
             "m.csv",
             "companyname;taxid;email\nA;1;a@b.example\n",
             {.delimiter = ","},
             {},
             {},
             {"m.csv line 1: the header is one column when split at \",\", but split at \";\" it names 3 "
              "columns",
              "hint: pass --delimiter ;"}},
        Case{"bad_delimiter_flag",
             "m.csv",
             "a\n",
             {.delimiter = "ab"},
             {},
             {},
             {"--delimiter must be one character"}},
        // ---- encodings ----
        Case{"utf8_bom",
             "m.csv",
             "\xEF\xBB\xBF"
             "companyname;taxid\nAni\xC4\x87;1\n",
             {},
             {{{"companyname", "Anić"}, {"taxid", "1"}}}},
        Case{"utf16le_bom_tab",
             "m.txt",
             UTF16("Company Name\tTax ID\r\nAnić d.o.o.\t1\r\n", false),
             {.format = Format::CSV},
             {{{"companyname", "Anić d.o.o."}, {"taxid", "1"}}}},
        Case{"utf16be_bom",
             "m.csv",
             UTF16("companyname,taxid\nMüller,1\n", true),
             {},
             {{{"companyname", "Müller"}, {"taxid", "1"}}}},
        Case{"windows1250_named", "m.csv", kWin1250, {.encoding = "windows-1250"}, kWin1250Rows},
        Case{"windows1250_unnamed_is_one_error",
             "m.csv",
             kWin1250,
             {},
             {},
             {},
             {"manifest m.csv is not UTF-8 text: line 2 has the byte 0xE6", "--encoding windows-1250",
              "iconv -f WINDOWS-1250 -t UTF-8 m.csv > converted.csv"}},
        Case{"iso8859_2_named",
             "m.csv",
             "companyname;taxid\n\xA9koda;1\n",
             {.encoding = "iso-8859-2"},
             {{{"companyname", "Škoda"}, {"taxid", "1"}}}},
        Case{"unknown_encoding",
             "m.csv",
             "a\n",
             {.encoding = "klingon-9"},
             {},
             {},
             {"--encoding \"klingon-9\": not an encoding this system can read", "iconv -l"}},
        Case{"utf16_cut_in_a_character",
             "m.csv",
             UTF16("taxid\n1\n", false) + "\x31",
             {},
             {{{"taxid", "1"}}},
             {},
             {"ends in the middle of a character"}},
        // ---- headers ----
        Case{"human_headers",
             "m.csv",
             "Company Name,E-mail,Tax ID,First name,Family name,Telephone,Website URL,Country,Valid.Until\n"
             "A,a@b.example,1,Ana,Anic,+387,https://a.example,BA,2027-12-31T10:00:00Z\n",
             {},
             {{{"companyname", "A"},
               {"email", "a@b.example"},
               {"taxid", "1"},
               {"name", "Ana"},
               {"surname", "Anic"},
               {"phonenumber", "+387"},
               {"websiteurl", "https://a.example"},
               {"countrycode", "BA"},
               {"validuntil", "2027-12-31T10:00:00Z"}}}},
        Case{
            "every_header_problem_at_once",
            "m.csv",
            "Compnay,taxid,notes,Tax-ID,,email\n",
            {},
            {},
            {},
            {"m.csv line 1: 4 problems with the column names",
             "\n- column \"Compnay\" names no field; did you mean "
             "\"companyname\"?",
             "\n- column \"notes\" names no field", "\n- column 4 (\"Tax-ID\") names taxid, as column 2 does",
             "\n- column 5 has no name", "--ignore-column NAME"}},
        Case{"ignored_column",
             "m.csv",
             "companyname,Notes,taxid\nA,call back,1\n",
             {.ignoreColumns = {"notes"}},
             {{{"companyname", "A"}, {"taxid", "1"}}}},
        // A file of rows to fix, corrected, is the next manifest: its outcome and message columns
        // (wherever they stand, in any letter case) are left out without --ignore-column.
        Case{"rows_to_fix_columns_left_out",
             "m.csv",
             "Company Name;Outcome;Tax ID;MESSAGE\nA;failed;1;\"the gateway refused it; taken\"\n",
             {},
             {{{"companyname", "A"}, {"taxid", "1"}}}},
        Case{"rows_to_fix_keys_left_out_of_jsonl",
             "m.jsonl",
             "{\"taxid\": \"1\", \"outcome\": \"failed\", \"message\": \"no\"}\n",
             {},
             {{{"taxid", "1"}}}},
        Case{"trailing_unnamed_columns",
             "m.csv",
             "companyname;taxid;;\nA;1;;\nB;2\nC;3;x;\n",
             {},
             {{{"companyname", "A"}, {"taxid", "1"}}, {{"companyname", "B"}, {"taxid", "2"}}},
             {"line 4: field 3 has a value, but its column has no name in the header"}},
        // ---- validuntil ----
        Case{"date_alone_is_end_of_day",
             "m.csv",
             "taxid,validuntil\n1,2027-12-31\n2,2028-02-30\n",
             {},
             {{{"taxid", "1"}, {"validuntil", "2027-12-31T23:59:59Z"}},
              {{"taxid", "2"}, {"validuntil", "2028-02-30"}}}},
        Case{"other_date_forms_say_what_to_write",
             "m.csv",
             "taxid;validuntil\n1;31.12.2027\n2;31/12/2027\n3;03/04/2027\n",
             {},
             {{{"taxid", "1"}}, {{"taxid", "2"}}, {{"taxid", "3"}, {"validuntil", "03/04/2027"}}},
             {"line 2, validuntil: \"31.12.2027\" is not an RFC 3339 time; write 2027-12-31T23:59:59Z (or "
              "2027-12-31, "
              "the end of that day in UTC)",
              "line 3, validuntil: \"31/12/2027\" is not an RFC 3339 time; write 2027-12-31T23:59:59Z (or "
              "2027-12-31, "
              "the end of that day in UTC)"}},
        // ---- JSON Lines and JSON lists ----
        Case{"jsonl_key_twice_and_numbers",
             "m.jsonl",
             "{\"taxid\": \"1\", \"Tax ID\": \"2\"}\n{\"taxid\": 4.4e12, \"phone\": 38733123456}\n",
             {},
             {{{"taxid", "1"}}, {{"phonenumber", "38733123456"}}},
             {"line 1, taxid: given twice (key \"Tax ID\")",
              "line 2, taxid: is the number 4.4e12, not a text; write the value in double quotes as it "
              "should be sent"}},
        Case{"jsonl_unknown_keys_listed",
             "m.jsonl",
             "{\"taxid\": \"1\", \"Compnay\": \"A\", \"notes\": \"x\"}\n",
             {},
             {},
             {},
             {"m.jsonl line 1: 2 problems with the column names", "did you mean \"companyname\"?"}},
        Case{"json_list_streamed",
             "m.json",
             "[\n {\"Company\": \"A\", \"taxid\": \"1\"},\n 7,\n {\"taxid\": \"2\"}\n]\n",
             {},
             {{{"companyname", "A"}, {"taxid", "1"}}, {{"taxid", "2"}}},
             {"line 3: not a JSON object"}},
        Case{"json_null_and_empty", "m.json", " null ", {}, {}},
        Case{"json_object_is_not_a_list",
             "m.json",
             "{\"taxid\": \"1\"}",
             {},
             {},
             {},
             {"m.json: not a list of partners"}},
        Case{"json_text_after_the_list",
             "m.json",
             "[{\"taxid\": \"1\"}] x",
             {},
             {{{"taxid", "1"}}},
             {},
             {"not valid JSON: line 1: text after the end of the list"}},
        Case{"json_unclosed_list",
             "m.json",
             "[{\"taxid\": \"1\"},",
             {},
             {{{"taxid", "1"}}},
             {},
             {"the list has no closing \"]\""}},
        // ---- YAML ----
        Case{"yaml_list",
             "m.yaml",
             "- Company: A\n  taxid: '1'\n  notes: x\n- taxid: 2\n  taxid: 3\n",
             {.ignoreColumns = {"notes"}},
             {{{"companyname", "A"}, {"taxid", "1"}}, {{"taxid", "2"}}},
             {"line 5, taxid: given twice (key \"taxid\")"}},
        Case{"yaml_nested_value",
             "m.yml",
             "- taxid: [1, 2]\n  companyname: A\n",
             {},
             {{{"companyname", "A"}}},
             {"line 1, taxid: must be a text or null"}},
        Case{"yaml_not_a_list", "m.yaml", "companyname: A\n", {}, {}, {}, {"m.yaml: not a list of partners"}},
        Case{"stdin_format_names_it",
             "standard input",
             "companyname;taxid\nA;1\n",
             {.format = Format::CSV},
             {{{"companyname", "A"}, {"taxid", "1"}}}}),
    [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

// Extensions match in any letter case and .ndjson counts as JSON Lines. .txt has no format, which
// is why the UTF-16 tab case passes Format::CSV.
TEST(ManifestFormat, NamesAndFlags) {
  EXPECT_EQ(*FormatOf("A.TSV"), Format::CSV);
  EXPECT_EQ(*FormatOf("m.json"), Format::JSON);
  EXPECT_EQ(*FormatOf("m.ndjson"), Format::JSONLines);
  EXPECT_NE(FormatOf("m.txt").error().text().find("unknown format"), std::string::npos);
  // ParseFormat reads the --format value; its error names the flag and quotes the value given.
  EXPECT_EQ(*ParseFormat("yaml"), Format::YAML);
  EXPECT_EQ(ParseFormat("xlsx").error().text(), "--format must be csv, jsonl, yaml or json, not \"xlsx\"");
}

TEST(ManifestRead, AStopRequestEndsEveryFormat) {
  // The stop is requested before reading starts. Each format must end with a cancel error rather
  // than return what it read, even though the text is only an empty list.
  std::stop_source stop;
  stop.request_stop();
  for (const char* file : {"m.csv", "m.jsonl", "m.json", "m.yaml"}) {
    SCOPED_TRACE(file);
    auto r = ReadManifestText(
        file, {.stop = stop.get_token()}, "[]\n", [](ManifestRow&) {}, [](const Problem&) {});
    ASSERT_FALSE(r);
    // IsCanceled tells this refusal apart from the usage errors of a bad manifest.
    EXPECT_TRUE(errs::IsCanceled(r.error())) << r.error().text();
  }
}

TEST(ManifestRead, RowsPastTheLimitAreNotRead) {
  // The limit holds for a JSON list and a YAML list as for CSV: a hundred thousand rows are read,
  // the next one is not.
  std::string json = "[";
  std::string yaml;
  // The loop runs from 0 through kMaxManifestRows inclusive, one row past the limit. Each row's
  // taxid is its index written as text.
  for (std::size_t i = 0; i <= kMaxManifestRows; ++i) {
    // Commas go only between objects, so the list stays valid JSON.
    json += (i ? ",{\"taxid\":\"" : "{\"taxid\":\"") + std::to_string(i) + "\"}";
    // The quoted taxid keeps each YAML value a text rather than a number, which would be reported
    // as a problem.
    yaml += "- {taxid: '" + std::to_string(i) + "'}\n";
  }
  json += "]";
  for (const auto& [file, text] : {std::pair<std::string, std::string>{"m.json", json}, {"m.yaml", yaml}}) {
    SCOPED_TRACE(file);
    std::size_t rows = 0;
    auto r = ReadManifestText(
        file, {}, text, [&](ManifestRow&) { ++rows; }, [](const Problem&) {});
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(rows, kMaxManifestRows);
    EXPECT_TRUE(r->tooManyRows);
  }
}

}  // namespace
}  // namespace tamrix::onboard
