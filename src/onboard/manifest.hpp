// The manifest of a batch: one partner per row, read from CSV (with a comma, a semicolon or a tab
// between fields), JSON Lines, a JSON list or a YAML list, in UTF-8, UTF-16 or a code page named by
// the user. Column names and keys are matched ignoring letter case, blanks, "-", "_" and ".", and
// the names people commonly give these columns ("First name", "Company", "Phone") are understood.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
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

// The column a header name or key stands for (letter case, blanks, "-", "_" and "." ignored, or a
// common name of the column such as "Given name"), if any.
std::optional<Column> ColumnFor(std::string_view name);

// The two columns a file of rows to fix adds after the manifest's own (the outcome of each row
// and why): a manifest may hold them, and reading leaves them out as if --ignore-column named them,
// so that such a file, once corrected, runs as the next manifest.
inline constexpr std::string_view kOutcomeColumn = "outcome";
inline constexpr std::string_view kMessageColumn = "message";

// The other names each column is known by, as ColumnFor matches them ("firstname" for name).
struct ColumnAlias {
  std::string_view name;
  Column column;
};
inline constexpr std::array<ColumnAlias, 11> kColumnAliases = {{{"company", kCompanyName},
                                                                {"emailaddress", kEmail},
                                                                {"country", kCountryCode},
                                                                {"firstname", kName},
                                                                {"givenname", kName},
                                                                {"lastname", kSurname},
                                                                {"familyname", kSurname},
                                                                {"phone", kPhoneNumber},
                                                                {"telephone", kPhoneNumber},
                                                                {"website", kWebsiteUrl},
                                                                {"taxnumber", kTaxId}}};

// The most rows and bytes a manifest may have.
inline constexpr std::size_t kMaxManifestRows = 100000;
inline constexpr std::size_t kMaxManifestBytes = std::size_t{64} << 20;

// How the manifest is written.
enum class Format { CSV, JSONLines, YAML, JSON };
// The format for a file name: .csv/.tsv, .jsonl/.ndjson, .yaml/.yml, .json (letter case
// ignored); anything else is a USAGE_ERROR naming the accepted extensions and --format.
errs::Result<Format> FormatOf(std::string_view path);
// The format named by --format: csv, jsonl, yaml or json; anything else is a USAGE_ERROR.
errs::Result<Format> ParseFormat(std::string_view name);

// How to read a manifest, from the command line.
struct ReadOptions {
  std::optional<Format> format{};            // absent: from the file name
  std::string delimiter{};                   // --delimiter; empty: found from the header line (.tsv: tab)
  std::string encoding{};                    // --encoding; empty: UTF-8, or UTF-16 with a byte order mark
  std::vector<std::string> ignoreColumns{};  // --ignore-column, matched as column names are
  std::stop_token stop{};                    // ends a read with the cancellation error
};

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
  char delimiter = ',';               // a CSV manifest's delimiter
};

// A manifest opened for reading, as often as needed: a file, or standard input ("-"), which is
// copied to memory as it is read.
class ManifestSource {
 public:
  // Opens `path` ("-": `stdinFd`). The flags are checked here: an unknown format, delimiter or
  // encoding is a USAGE_ERROR, as is a file that cannot be opened or is too large.
  static errs::Result<ManifestSource> Open(const std::string& path, ReadOptions opts, int stdinFd = 0);

  // The path, or "standard input".
  const std::string& Name() const { return name_; }
  bool FromStdin() const { return stdin_; }

 private:
  friend errs::Result<ManifestInfo> ReadManifest(const ManifestSource& src,
                                                 const std::function<void(ManifestRow&)>& onRow,
                                                 const std::function<void(Problem)>& onProblem);
  ManifestSource() = default;
  std::shared_ptr<const int> fd_{};  // closed with the last copy
  std::string name_{};
  bool stdin_ = false;
  ReadOptions opts_{};
  uid_t owner_ = 0;
  mode_t mode_ = 0;
  std::size_t size_ = 0;
};

// Reads the manifest row by row, handing each row to `onRow` and each problem of a row (a row
// with more or fewer fields than the header, a row that is not an object, a value that is not
// text, a key given twice, a validuntil that is no time) to `onProblem`; rows past
// kMaxManifestRows are not read. A file that cannot be read, is larger than kMaxManifestBytes
// once decoded, does not decode, is not valid CSV or JSON, or has header problems (all listed in
// one error) is a USAGE_ERROR; a stop request ends the reading with the cancellation error. A
// date alone in validuntil is handed over as the end of that day in UTC. The row handed over is
// the reader's: it may be filled again for the next row, so a caller that keeps rows moves them out.
errs::Result<ManifestInfo> ReadManifest(const ManifestSource& src,
                                        const std::function<void(ManifestRow&)>& onRow,
                                        const std::function<void(Problem)>& onProblem);

// The same on bytes in memory (`name` names them in messages; the format, when `opts` gives
// none, comes from it).
errs::Result<ManifestInfo> ReadManifestText(const std::string& name, const ReadOptions& opts,
                                            std::string_view bytes,
                                            const std::function<void(ManifestRow&)>& onRow,
                                            const std::function<void(Problem)>& onProblem);

}  // namespace tamrix::onboard
