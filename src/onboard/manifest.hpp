// The manifest of a batch: one partner per row, read from CSV, JSON Lines or a YAML/JSON list.
// Column names and keys are matched ignoring letter case, "-" and "_".
#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errs/errs.hpp"

namespace tamrix::onboard {

// The columns a manifest may have, in the order of the report and the plan. They index arrays of
// columns, so they are named like the constants they are used as.
// NOLINTBEGIN(readability-identifier-naming)
enum Column : int {
  kCompanyName,
  kEmail,
  kTaxId,
  kCountryCode,
  kJurisdiction,
  kUserName,
  kUserEmail,
  kName,
  kSurname,
  kPhoneNumber,
  kAddress,
  kWebsiteUrl,
  kDocumentNumber,
  kDocumentType,
  kValidUntil,
  kFile,
  kPassword,
  kColumnCount
};
// NOLINTEND(readability-identifier-naming)
// The name of each column as messages show it ("companyname").
inline constexpr std::array<std::string_view, kColumnCount> kColumnNames = {
    "companyname",    "email",        "taxid",      "countrycode", "jurisdiction", "username",
    "useremail",      "name",         "surname",    "phonenumber", "address",      "websiteurl",
    "documentnumber", "documenttype", "validuntil", "file",        "password"};

// The column a header name or key stands for (letter case, "-" and "_" ignored), if any.
std::optional<Column> ColumnFor(std::string_view name);

// The most rows and bytes a manifest may have.
inline constexpr std::size_t kMaxManifestRows = 100000;
inline constexpr std::size_t kMaxManifestBytes = std::size_t{64} << 20;

// How the manifest is written, from its file name.
enum class Format { CSV, JSONLines, YAML };
// The format for a file name: .csv, .jsonl/.ndjson, .yaml/.yml/.json (letter case ignored);
// anything else is a USAGE_ERROR naming the accepted extensions.
errs::Result<Format> FormatOf(std::string_view path);

// One row: the line it starts on and a value per column (empty: absent).
struct ManifestRow {
  int line = 0;
  std::array<std::string, kColumnCount> cells{};
};

// A problem found while reading, tied to a row's line (and a column, when there is one).
struct Problem {
  int line = 0;
  std::string column{};
  std::string message{};
  std::optional<std::string> value{};  // the cell's value, when the problem is about one (never a password)
};

// What reading found about the file itself.
struct ManifestInfo {
  bool hasPasswordColumn = false;
  uid_t owner = 0;
  mode_t mode = 0;
  std::size_t rows = 0;
  bool tooManyRows = false;
  std::vector<std::string> header{};  // a CSV manifest's column names as its header line writes them
};

// Reads the manifest at `path` row by row, handing each row to `onRow` and each problem of the
// file's shape (a row with more or fewer fields than the header, a row that is not an object, a
// value that is not text) to `onProblem`; rows past kMaxManifestRows are not read. A file that
// cannot be read, is larger than kMaxManifestBytes, is not valid CSV, or names a column that
// names nothing is a USAGE_ERROR. The row handed over is the reader's: it may be filled again for
// the next row, so a caller that keeps rows moves them out.
errs::Result<ManifestInfo> ReadManifest(const std::string& path, Format format,
                                        const std::function<void(ManifestRow&)>& onRow,
                                        const std::function<void(Problem)>& onProblem);

// The same on text in memory (`path` names it in messages).
errs::Result<ManifestInfo> ReadManifestText(const std::string& path, Format format, std::string_view text,
                                            const std::function<void(ManifestRow&)>& onRow,
                                            const std::function<void(Problem)>& onProblem);

}  // namespace tamrix::onboard
