// The rows of a run that did not end registered, written back as a manifest of their own: the
// manifest's columns and delimiter plus the outcome and the message of each row, ready to be
// corrected and run again.
#pragma once

#include <array>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "errs/errs.hpp"
#include "onboard/manifest.hpp"
#include "onboard/run.hpp"

namespace tamrix::onboard {

// How a manifest writes its header: the names as written, the column each stands for (nothing
// for a column whose values are not kept, which is left out), and the delimiter.
struct ManifestShape {
  std::vector<std::string> names{};
  std::vector<std::optional<Column>> columns{};
  char delimiter = ',';
};

// The shape of a CSV header line as written (`header`, split by `delimiter`).
ManifestShape ShapeOfHeader(const std::vector<std::string>& header, char delimiter);
// The shape of a manifest with no header line of its own (JSON Lines, YAML): the `used` columns
// under their usual names, in the usual order, comma-separated.
ManifestShape ShapeOfColumns(const std::array<bool, kColumnCount>& used);

// Whether a row with this outcome belongs in the file: every outcome but registered and skipped.
bool NeedsAnotherRun(Outcome o);

// Collects the rows to write, given the report of a run.
class FailedRows {
 public:
  explicit FailedRows(const std::vector<RowResult>& results);

  // Keeps `row` when its report line says it did not end registered.
  void Add(const ManifestRow& row);
  std::size_t Count() const { return rows_.size(); }
  // The file: a header line (the manifest's names except a password column and the columns whose
  // values were not kept, then "outcome" and "message", which replace columns of those names),
  // then a line per kept row in manifest order, every line ending in a line feed. Cells are
  // quoted as RFC 4180 quotes them with the manifest's delimiter; the message's controls are
  // escaped. A password never enters it.
  std::string Text(const ManifestShape& shape) const;

 private:
  std::map<int, const RowResult*> byLine_;
  std::vector<ManifestRow> rows_;
};

// Replaces `path` with `text` atomically, mode 0600 (under a lock on "<path>.lock", as every file
// tamrix replaces). Failures are USAGE_ERRORs naming --failed-out and the file.
errs::Result<void> WriteFailedRowsFile(const std::string& path, const std::string& text);

// Reads the manifest at `manifest` again as `opts` says and writes the rows of `results` that did
// not end registered to `path` (see FailedRows and WriteFailedRowsFile). Returns how many rows
// were written.
errs::Result<std::size_t> WriteFailedOut(const std::string& path, const std::string& manifest,
                                         const ReadOptions& opts, const std::vector<RowResult>& results);

// Refuses, before a run, a --failed-out path that would overwrite one of `others` (the manifest,
// the journal, the credentials file), that is not a regular file, or whose name says a manifest
// format other than CSV (.jsonl, .yaml, ...); and a manifest read from standard input ("-"),
// which cannot be read again for the rows' cells.
errs::Result<void> CheckFailedOutPath(const std::string& path, const std::string& manifest,
                                      const std::vector<std::string>& others);

}  // namespace tamrix::onboard
