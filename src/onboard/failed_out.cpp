/*
 * Writes the rows of a run that did not end registered or skipped back out as a CSV manifest of
 * their own. CheckFailedOutPath runs before the run and refuses standard input, a non-CSV
 * extension, a path that is not a regular file, and a path that is one of the other files. After
 * the run, WriteFailedOut builds FailedRows from the report, reads the manifest again, passes each
 * row to FailedRows::Add and notes which columns had values, then picks a shape from the header or
 * from those columns. It writes FailedRows::Text under a lock, replacing the file atomically. Rows
 * are matched to the report by manifest line number, not by content.
 */
#include "onboard/failed_out.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "output/output.hpp"
#include "util/fs.hpp"
#include "util/private_file.hpp"
#include "util/strings.hpp"

namespace tamrix::onboard {

namespace {

// Every refusal names --failed-out and the path in the same form, with a hint saying what to do
// instead.
errs::error failedOutError(const std::string& path, const std::string& why, std::string hint) {
  return errs::WithHint(errs::UsageErrorf("--failed-out {}: {}", path, why), std::move(hint));
}

}  // namespace

// `names` and `columns` stay parallel, so entry i of each is header cell i; ColumnFor may give
// nothing for a name, and Text then drops that column.
ManifestShape ShapeOfHeader(const std::vector<std::string>& header, char delimiter) {
  ManifestShape shape{.delimiter = delimiter};
  for (const std::string& name : header) {
    shape.names.push_back(name);
    shape.columns.push_back(ColumnFor(name));
  }
  return shape;
}

// Columns come in the order of Column's values with ManifestShape's default ',' delimiter: `used`
// true at 0 and 2 gives kColumnNames[0], then kColumnNames[2].
ManifestShape ShapeOfColumns(const std::array<bool, kColumnCount>& used) {
  ManifestShape shape;
  for (int c = 0; c < kColumnCount; ++c) {
    if (!used[c]) continue;
    shape.names.emplace_back(kColumnNames[c]);
    shape.columns.emplace_back(static_cast<Column>(c));
  }
  return shape;
}

bool NeedsAnotherRun(Outcome o) {
  return o != Outcome::Registered && o != Outcome::Skipped;
}

// Pointers into `results` are kept, so that vector must outlive this object and stay unchanged
// until Text has run; for a line reported twice, emplace keeps the first result.
FailedRows::FailedRows(const std::vector<RowResult>& results) {
  for (const RowResult& r : results) {
    if (NeedsAnotherRun(r.outcome)) byLine_.emplace(r.line, &r);
  }
}

void FailedRows::Add(const ManifestRow& row) {
  // A row is kept only when its line number is a key of byLine_.
  if (!byLine_.contains(row.line)) return;
  ManifestRow& kept = rows_.emplace_back(row);
  // The file is for fixing and running again: the password is neither needed there nor allowed.
  std::string& password = kept.cells[kPassword];
  // Zeroed before clear, because clear leaves the old bytes in the string's buffer.
  util::SecureZero(password.data(), password.size());
  password.clear();
}

std::string FailedRows::Text(const ManifestShape& shape) const {
  std::vector<std::size_t> kept;
  std::vector<std::string> fields;
  for (std::size_t i = 0; i < shape.names.size(); ++i) {
    // A name with no column entry, or whose column is nothing or the password, is left out of both
    // the header and every row.
    const auto& col = i < shape.columns.size() ? shape.columns[i] : std::nullopt;
    if (!col || *col == kPassword) continue;
    kept.push_back(i);
    fields.push_back(shape.names[i]);
  }
  fields.emplace_back(kOutcomeColumn);
  fields.emplace_back(kMessageColumn);
  std::string out;
  output::AppendCsvRecord(out, fields, shape.delimiter);
  std::vector<const ManifestRow*> ordered;
  ordered.reserve(rows_.size());
  for (const ManifestRow& row : rows_) ordered.push_back(&row);
  // A stable sort by line, so the file follows manifest order whatever order Add saw; rows with
  // equal lines keep the order they were added in.
  std::ranges::stable_sort(ordered, {}, &ManifestRow::line);
  for (const ManifestRow* row : ordered) {
    fields.clear();
    for (std::size_t i : kept) fields.push_back(row->cells[*shape.columns[i]]);
    // at() finds the line, because Add kept only rows whose line is in byLine_.
    const RowResult& r = *byLine_.at(row->line);
    fields.emplace_back(OutcomeName(r.outcome));
    fields.push_back(RowMessage(r));
    output::AppendCsvRecord(out, fields, shape.delimiter);
  }
  return out;
}

errs::Result<void> WriteFailedRowsFile(const std::string& path, const std::string& text) {
  auto refuse = [&](const errs::error& cause) {
    return errs::fail(failedOutError(path, fmt::format("cannot write the rows to fix: {}", cause.text()),
                                     "name a file in a folder you can write to; the report above has the "
                                     "same rows"));
  };
  // The lock is released when `lock` leaves scope, after the write.
  auto lock = util::FileLock::Acquire(path);
  if (!lock) return refuse(lock.error());
  if (auto written = util::WritePrivateFileAtomic(path, text); !written) return refuse(written.error());
  return {};
}

errs::Result<std::size_t> WriteFailedOut(const std::string& path, const std::string& manifest,
                                         const ReadOptions& opts, const std::vector<RowResult>& results) {
  FailedRows failed(results);
  TRY_ASSIGN(const ManifestSource source, ManifestSource::Open(manifest, opts));
  // A column is kept when any row had a value in it, whether that row failed or not.
  std::array<bool, kColumnCount> used{};  // the columns of a manifest without a header line
  TRY_ASSIGN(const ManifestInfo info, ReadManifest(
                                          source,
                                          [&](const ManifestRow& row) {
                                            failed.Add(row);
                                            for (int c = 0; c < kColumnCount; ++c) {
                                              used[c] = used[c] || !row.cells[c].empty();
                                            }
                                          },
                                          [](const Problem&) {}));
  const ManifestShape shape =
      info.header.empty() ? ShapeOfColumns(used) : ShapeOfHeader(info.header, info.delimiter);
  TRY(WriteFailedRowsFile(path, failed.Text(shape)));
  // The count of rows found again in the manifest, not the count of failed results.
  return failed.Count();
}

errs::Result<void> CheckFailedOutPath(const std::string& path, const std::string& manifest,
                                      const std::vector<std::string>& others) {
  if (manifest == "-") {
    return errs::fail(
        failedOutError(path, "needs a manifest file: standard input cannot be read again for the rows",
                       "save the manifest to a file and name it instead of -"));
  }
  // The file is CSV: under another manifest's name the next run would read it as that format.
  if (auto format = FormatOf(path); format && *format != Format::CSV) {
    return errs::fail(failedOutError(
        path, "the rows to fix are written as CSV, not as this file's extension says", "name the file .csv"));
  }
  struct stat target {};
  // lstat, so a symbolic link is judged itself, not followed; a path lstat cannot read passes, to
  // be created by the write.
  if (::lstat(path.c_str(), &target) != 0) return {};
  if (!S_ISREG(target.st_mode)) {
    return errs::fail(failedOutError(path,
                                     S_ISLNK(target.st_mode) ? "is a symbolic link" : "is not a regular file",
                                     "name a new file for the rows to fix"));
  }
  std::vector<std::string> all = others;
  // The manifest goes first, so its name is the one reported when it matches.
  all.insert(all.begin(), manifest);
  for (const std::string& other : all) {
    struct stat st {};
    // Device and inode are compared, so another name for the same file is caught, including a link
    // that stat follows; empty names are skipped.
    if (!other.empty() && ::stat(other.c_str(), &st) == 0 && st.st_dev == target.st_dev &&
        st.st_ino == target.st_ino) {
      return errs::fail(failedOutError(path,
                                       fmt::format("is the same file as {}; it would be overwritten", other),
                                       "name a new file for the rows to fix"));
    }
  }
  return {};
}

}  // namespace tamrix::onboard
