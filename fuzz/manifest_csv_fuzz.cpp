// The CSV reader of batch manifests, with each of the delimiters a spreadsheet writes (",", ";",
// tab; the first byte picks one): any bytes read as records or fail with a message naming a line;
// record lines only grow and never pass the input's line count; a record's fields never hold more
// bytes than the input; reading in one-byte pieces gives what reading it whole gives. Then the
// same bytes as a whole manifest through each decoder (UTF-8, UTF-16 by its byte order mark,
// windows-1250 and iso-8859-1 through iconv) and the delimiter found from the header line or
// forced: rows or a USAGE_ERROR naming the file, never a crash, and every cell valid UTF-8.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "onboard/csv.hpp"
#include "onboard/manifest.hpp"
#include "util/strings.hpp"

namespace {

struct Read {
  std::vector<tamrix::onboard::CsvRecord> records;
  std::string error;
};

Read ReadAll(std::string_view text, std::size_t piece, char delimiter) {
  std::size_t at = 0;
  tamrix::onboard::CsvReader r(
      [&](char* buf, std::size_t cap) -> tamrix::errs::Result<std::size_t> {
        const std::size_t n = std::min({cap, piece, text.size() - at});
        std::memcpy(buf, text.data() + at, n);
        at += n;
        return n;
      },
      delimiter);
  Read out;
  tamrix::onboard::CsvRecord rec;
  for (;;) {
    auto more = r.Next(rec);
    if (!more) {
      out.error = more.error().text();
      return out;
    }
    if (!*more) return out;
    out.records.push_back(rec);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tamrix;
  if (size == 0) return 0;
  static constexpr char kDelimiters[] = {',', ';', '\t'};
  const char delimiter = kDelimiters[data[0] % 3];
  const std::string_view text = fuzz::AsText(data + 1, size - 1);
  const Read whole = ReadAll(text, SIZE_MAX, delimiter);
  const int lines = static_cast<int>(std::count(text.begin(), text.end(), '\n') +
                                     std::count(text.begin(), text.end(), '\r')) +
                    1;
  int last = 0;
  for (const auto& rec : whole.records) {
    FUZZ_CHECK(rec.line > last && rec.line <= lines, "record line %d after %d (of %d)", rec.line, last,
               lines);
    last = rec.line;
    std::size_t bytes = 0;
    for (const auto& f : rec.fields) bytes += f.size();
    FUZZ_CHECK(bytes <= text.size(), "a record holds %zu bytes of a %zu-byte input", bytes, text.size());
  }
  if (!whole.error.empty()) {
    FUZZ_CHECK(whole.error.rfind("line ", 0) == 0, "message names no line: %s", whole.error.c_str());
  }
  const Read bytewise = ReadAll(text, 1, delimiter);
  FUZZ_CHECK(bytewise.error == whole.error && bytewise.records.size() == whole.records.size(),
             "reading in pieces differs: %zu vs %zu records", bytewise.records.size(), whole.records.size());
  for (std::size_t i = 0; i < whole.records.size(); ++i) {
    FUZZ_CHECK(bytewise.records[i].fields == whole.records[i].fields &&
                   bytewise.records[i].line == whole.records[i].line,
               "record %zu differs when read in pieces", i);
  }

  const std::string path = "/nonexistent/tamrix-fuzz/m.csv";
  static const char* const kEncodings[] = {"", "windows-1250", "iso-8859-1"};
  const int pick = data[0] / 3;
  onboard::ReadOptions opts{.format = onboard::Format::CSV,
                            .delimiter = pick % 2 == 0 ? "" : std::string(1, delimiter),
                            .encoding = kEncodings[(pick / 2) % 3]};
  std::size_t rows = 0;
  auto read = onboard::ReadManifestText(
      path, opts, text,
      [&](onboard::ManifestRow& row) {
        ++rows;
        for (const std::string& cell : row.cells) {
          FUZZ_CHECK(util::ValidUTF8(cell) == cell, "a cell of row %zu is not UTF-8", rows);
        }
      },
      [](onboard::Problem) {});
  if (!read) {
    const errs::Error* rec = read.error().record();
    FUZZ_CHECK(rec != nullptr && rec->Cat == errs::CatUsage, "not a USAGE_ERROR: %s",
               read.error().text().c_str());
    FUZZ_CHECK(rec->Message.find(path) != std::string::npos, "message does not name the file: %s",
               rec->Message.c_str());
  }
  return 0;
}
