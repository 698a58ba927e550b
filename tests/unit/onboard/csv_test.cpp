/*
 * Tests CsvReader, which pulls bytes through a read function given by the caller and returns one
 * CsvRecord per Next call, holding the record's fields and the line it started on. ParseAll drives
 * a reader to the end and collects the records, their lines and the first error's text. The
 * parameterized table runs every case twice, once in one large read and once a byte at a time, so
 * no result can depend on where a read happens to end. Two plain tests cover FromText and errors
 * raised by the source.
 */
#include "onboard/csv.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace tamrix::onboard {
namespace {

// The result of one pass: records and lines always have the same length, and error is empty unless
// Next failed.
struct Parsed {
  std::vector<std::vector<std::string>> records;
  std::vector<int> lines;
  std::string error;
};

// Every record of `text`, read through a source that hands out `chunk` bytes at a time.
Parsed ParseAll(const std::string& text, std::size_t chunk) {
  std::size_t at = 0;
  // Each call copies min(cap, chunk, remaining) bytes, so with chunk 1 every call returns a single
  // byte; once the text is used up it returns 0, which ends the input.
  CsvReader r([&](char* buf, std::size_t cap) -> errs::Result<std::size_t> {
    const std::size_t n = std::min({cap, chunk, text.size() - at});
    std::memcpy(buf, text.data() + at, n);
    at += n;
    return n;
  });
  Parsed out;
  CsvRecord rec;
  // Next returns an error, false at the end, or true with rec filled in; rec is reused across
  // calls, so each record is copied out at once.
  for (;;) {
    auto more = r.Next(rec);
    if (!more) {
      out.error = more.error().text();
      return out;
    }
    if (!*more) return out;
    out.records.push_back(rec.fields);
    out.lines.push_back(rec.line);
  }
}

struct CsvCase {
  const char* name;
  std::string text;
  std::vector<std::vector<std::string>> records;
  std::vector<int> lines;
  std::string error;  // empty: no error
};

class CsvReaderTable : public ::testing::TestWithParam<CsvCase> {};

TEST_P(CsvReaderTable, ReadsRecordsAndLines) {
  const CsvCase& c = GetParam();
  // Whole, and one byte at a time (every buffer boundary inside quotes, CRLF and the BOM).
  for (std::size_t chunk : {std::size_t{1 << 20}, std::size_t{1}}) {
    SCOPED_TRACE(chunk);
    const Parsed p = ParseAll(c.text, chunk);
    EXPECT_EQ(p.records, c.records);
    EXPECT_EQ(p.lines, c.lines);
    EXPECT_EQ(p.error, c.error);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CsvReaderTable,
    ::testing::Values(
        CsvCase{"lf", "a,b\n1,2\n", {{"a", "b"}, {"1", "2"}}, {1, 2}, ""},
        CsvCase{"crlf_no_final_break", "a,b\r\n1,2", {{"a", "b"}, {"1", "2"}}, {1, 2}, ""},
        CsvCase{"bom",
                "\xEF\xBB\xBF"
                "a,b\n1,2\n",
                {{"a", "b"}, {"1", "2"}},
                {1, 2},
                ""},
        CsvCase{"bom_only_at_start", "a\n\xEF\xBB\xBF\n", {{"a"}, {"\xEF\xBB\xBF"}}, {1, 2}, ""},
        CsvCase{"quoted_comma_and_doubled_quote",
                "name,addr\n\"Acme, d.o.o.\",\"say \"\"hi\"\"\"\n",
                {{"name", "addr"}, {"Acme, d.o.o.", "say \"hi\""}},
                {1, 2},
                ""},
        CsvCase{"line_breaks_inside_quotes_count_lines",
                "a,b\r\n1,\"x\r\ny\nz\"\r\n2,3\r\n",
                {{"a", "b"}, {"1", "x\r\ny\nz"}, {"2", "3"}},
                {1, 2, 5},
                ""},
        CsvCase{"empty_lines_skipped", "a\n\n\r\nb\n\n", {{"a"}, {"b"}}, {1, 4}, ""},
        CsvCase{"empty_fields", "a,,b,\n,\n", {{"a", "", "b", ""}, {"", ""}}, {1, 2}, ""},
        CsvCase{"empty_quoted_field", "\"\",x\n", {{"", "x"}}, {1}, ""},
        // Each record starts clean, however long the same field of the record before was.
        CsvCase{"records_shorter_and_longer_than_before",
                "abcdefghijklmnopqrstuvwxyz,\"q\"\"x\",ghi\nz\n,\n\"\"\"\",b,c,d\n",
                {{"abcdefghijklmnopqrstuvwxyz", "q\"x", "ghi"}, {"z"}, {"", ""}, {"\"", "b", "c", "d"}},
                {1, 2, 3, 4},
                ""},
        CsvCase{"unterminated_quote",
                "a,b\n1,\"open\n2,3\n",
                {{"a", "b"}},
                {1},
                "line 2: the quoted field opened here has no closing double quote"},
        CsvCase{
            "text_after_closing_quote",
            "a\n\"x\"y\n",
            {{"a"}},
            {1},
            "line 2: a character follows the closing double quote of a field; a quote inside a quoted field "
            "must be doubled"},
        CsvCase{
            "quote_inside_unquoted_field",
            "a\nab\"c\n",
            {{"a"}},
            {1},
            "line 2: a double quote inside an unquoted field; quote the whole field and double the quote"},
        CsvCase{"empty_input", "", {}, {}, ""}),
    [](const ::testing::TestParamInfo<CsvCase>& i) { return std::string(i.param.name); });

TEST(CsvReader, FromTextReadsTheSameAsASource) {
  CsvReader r = CsvReader::FromText("h\n\"multi\nline\"\nlast\n");
  CsvRecord rec;
  std::vector<int> lines;
  while (true) {
    auto more = r.Next(rec);
    ASSERT_TRUE(more) << more.error().text();
    if (!*more) break;
    lines.push_back(rec.line);
  }
  EXPECT_EQ(lines, (std::vector<int>{1, 2, 4}));
}

// The source's error text reaches the caller unchanged, with no line prefix added.
TEST(CsvReader, SourceErrorsArePassedOn) {
  CsvReader r([](char*, std::size_t) -> errs::Result<std::size_t> {
    return errs::fail(errs::error::plain("read m.csv: input/output error"));
  });
  CsvRecord rec;
  auto more = r.Next(rec);
  ASSERT_FALSE(more);
  EXPECT_EQ(more.error().text(), "read m.csv: input/output error");
}

}  // namespace
}  // namespace tamrix::onboard
