#include "onboard/manifest.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <yaml-cpp/yaml.h>
#include <nlohmann/json.hpp>

#include "config/yaml_util.hpp"
#include "onboard/csv.hpp"
#include "util/fs.hpp"
#include "util/strings.hpp"

namespace tamrix::onboard {

namespace {

std::string normalName(std::string_view name) {
  std::string out;
  for (char c : util::TrimSpace(name)) {
    if (c == '-' || c == '_') continue;
    out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  }
  return out;
}

// USAGE_ERROR for a column or key that names nothing, with the closest known name.
errs::error unknownColumn(const std::string& path, int line, std::string_view name) {
  std::vector<std::string> known(kColumnNames.begin(), kColumnNames.end());
  auto close = util::CloseMatches(normalName(name), known);
  std::string msg = fmt::format("{} line {}: column {} names no field", path, line,
                                util::Quote(util::EscapeControls(name)));
  if (!close.empty()) msg += fmt::format("; did you mean {}?", util::Quote(close.front()));
  return errs::WithHint(errs::UsageErrorf("{}", msg),
                        "the columns are " + util::ListV(known) +
                            R"( (letter case, "-" and "_" do not matter); rename or remove the column)");
}

using RowFn = std::function<void(ManifestRow&)>;
using ProblemFn = std::function<void(Problem)>;

// Counts a row and says whether it may still be read.
bool admit(ManifestInfo& info) {
  if (info.rows >= kMaxManifestRows) {
    info.tooManyRows = true;
    return false;
  }
  ++info.rows;
  return true;
}

errs::Result<void> readCSV(const std::string& path, ByteSource source, ManifestInfo& info, const RowFn& onRow,
                           const ProblemFn& onProblem) {
  CsvReader reader(std::move(source));
  CsvRecord rec;
  auto next = [&]() -> errs::Result<bool> {
    auto r = reader.Next(rec);
    if (!r) {
      if (r.error().sysErrno() != 0) return r;
      return errs::fail(errs::UsageErrorf("{}: not valid CSV: {}", path, r.error().text()));
    }
    return r;
  };
  TRY_ASSIGN(const bool any, next());
  if (!any) return {};
  std::vector<std::optional<Column>> columns;
  std::vector<bool> seen(kColumnCount, false);
  for (const std::string& name : rec.fields) {
    auto col = ColumnFor(name);
    if (!col) return errs::fail(unknownColumn(path, rec.line, name));
    if (seen[*col]) {
      return errs::fail(errs::UsageErrorf("{} line {}: column {} appears twice", path, rec.line,
                                          util::Quote(kColumnNames[*col])));
    }
    seen[*col] = true;
    columns.push_back(col);
  }
  info.hasPasswordColumn = seen[kPassword];
  info.header = rec.fields;
  // One row is filled again for every record by swapping strings with it, so a caller that does
  // not keep the rows costs no allocation per field (one that keeps them moves them out).
  ManifestRow row;
  for (;;) {
    TRY_ASSIGN(const bool more, next());
    if (!more) return {};
    if (!admit(info)) return {};
    if (rec.fields.size() != columns.size()) {
      onProblem({rec.line, "",
                 fmt::format("the row has {} fields, the header {}", rec.fields.size(), columns.size())});
      continue;
    }
    row.line = rec.line;
    for (std::string& cell : row.cells) cell.clear();
    for (std::size_t i = 0; i < columns.size(); ++i) row.cells[*columns[i]].swap(rec.fields[i]);
    onRow(row);
  }
}

// The text of a JSON value for a cell; false when it is not a scalar.
bool jsonCell(const nlohmann::json& v, std::string& out) {
  if (v.is_null()) return true;
  if (v.is_string()) {
    out = v.get<std::string>();
    return true;
  }
  if (v.is_number() || v.is_boolean()) {
    out = v.dump();
    return true;
  }
  return false;
}

errs::Result<void> readJSONLines(const std::string& path, const ByteSource& source, ManifestInfo& info,
                                 const RowFn& onRow, const ProblemFn& onProblem) {
  std::string pending;
  std::string chunk(std::size_t{64} << 10, '\0');
  int lineNo = 0;
  auto handle = [&](std::string_view line) -> errs::Result<bool> {
    ++lineNo;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (lineNo == 1 && util::StartsWith(line, "\xEF\xBB\xBF")) line.remove_prefix(3);
    if (util::TrimSpace(line).empty()) return true;
    if (!admit(info)) return false;
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
      onProblem(
          {lineNo, "",
           j.is_discarded() ? "not a JSON object (a line that JSON cannot read)" : "not a JSON object"});
      return true;
    }
    ManifestRow row;
    row.line = lineNo;
    for (const auto& [key, value] : j.items()) {
      auto col = ColumnFor(key);
      if (!col) return errs::fail(unknownColumn(path, lineNo, key));
      if (*col == kPassword) info.hasPasswordColumn = true;
      if (!jsonCell(value, row.cells[*col])) {
        onProblem({lineNo, std::string(kColumnNames[*col]), "must be a text, a number or null"});
      }
    }
    onRow(row);
    return true;
  };
  for (;;) {
    TRY_ASSIGN(const std::size_t n, source(chunk.data(), chunk.size()));
    if (n == 0) break;
    pending.append(chunk.data(), n);
    std::size_t start = 0;
    for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      TRY_ASSIGN(const bool more, handle(std::string_view(pending).substr(start, nl - start)));
      if (!more) return {};
    }
    pending.erase(0, start);
  }
  if (!pending.empty()) TRY(handle(pending));
  return {};
}

errs::Result<void> readYAML(const std::string& path, std::string_view text, ManifestInfo& info,
                            const RowFn& onRow, const ProblemFn& onProblem) {
  if (util::StartsWith(text, "\xEF\xBB\xBF")) text.remove_prefix(3);
  auto loaded = config::LoadYAML(text);
  if (!loaded)
    return errs::fail(errs::UsageErrorf("{}: not a YAML or JSON list: {}", path, loaded.error().text()));
  const YAML::Node& root = *loaded;
  if (root.IsNull()) return {};
  if (!root.IsSequence()) {
    return errs::fail(errs::WithHint(errs::UsageErrorf("{}: not a list of partners", path),
                                     "write one mapping of columns to values per partner, as a list"));
  }
  for (const YAML::Node& item : root) {
    const int line = item.Mark().line + 1;
    if (!admit(info)) return {};
    if (!item.IsMap()) {
      onProblem({line, "", "not a mapping of columns to values"});
      continue;
    }
    ManifestRow row;
    row.line = line;
    for (const auto& kv : item) {
      if (!kv.first.IsScalar()) {
        onProblem({line, "", "a key that is not a text"});
        continue;
      }
      const std::string key = kv.first.Scalar();
      auto col = ColumnFor(key);
      if (!col) return errs::fail(unknownColumn(path, kv.first.Mark().line + 1, key));
      if (*col == kPassword) info.hasPasswordColumn = true;
      if (kv.second.IsNull()) continue;
      if (!kv.second.IsScalar()) {
        onProblem({line, std::string(kColumnNames[*col]), "must be a text, a number or null"});
        continue;
      }
      row.cells[*col] = kv.second.Scalar();
    }
    onRow(row);
  }
  return {};
}

}  // namespace

std::optional<Column> ColumnFor(std::string_view name) {
  const std::string n = normalName(name);
  for (int i = 0; i < kColumnCount; ++i) {
    if (kColumnNames[i] == n) return static_cast<Column>(i);
  }
  return std::nullopt;
}

errs::Result<Format> FormatOf(std::string_view path) {
  const std::string lower = util::ToLower(util::Basename(path));
  if (util::EndsWith(lower, ".csv")) return Format::CSV;
  if (util::EndsWith(lower, ".jsonl") || util::EndsWith(lower, ".ndjson")) return Format::JSONLines;
  if (util::EndsWith(lower, ".yaml") || util::EndsWith(lower, ".yml") || util::EndsWith(lower, ".json"))
    return Format::YAML;
  return errs::fail(errs::WithHint(
      errs::UsageErrorf("manifest {}: unknown format", util::Quote(std::string(path))),
      "name the manifest .csv (CSV with a header row), .jsonl or .ndjson (JSON Lines), or .yaml, .yml or "
      ".json (a list of mappings)"));
}

errs::Result<ManifestInfo> ReadManifestText(const std::string& path, Format format, std::string_view text,
                                            const std::function<void(ManifestRow&)>& onRow,
                                            const std::function<void(Problem)>& onProblem) {
  ManifestInfo info;
  switch (format) {
    case Format::CSV:
      TRY(readCSV(path, TextSource(text), info, onRow, onProblem));
      break;
    case Format::JSONLines:
      TRY(readJSONLines(path, TextSource(text), info, onRow, onProblem));
      break;
    case Format::YAML:
      TRY(readYAML(path, text, info, onRow, onProblem));
      break;
  }
  return info;
}

errs::Result<ManifestInfo> ReadManifest(const std::string& path, Format format,
                                        const std::function<void(ManifestRow&)>& onRow,
                                        const std::function<void(Problem)>& onProblem) {
  auto opened = util::OpenInputFile(path, kMaxManifestBytes);
  if (!opened) {
    return errs::fail(errs::WithHint(errs::UsageErrorf("manifest: {}", opened.error().text()),
                                     opened.error().sysErrno() == EFBIG
                                         ? "split the manifest into files of at most 64 MiB and 100000 rows"
                                         : ""));
  }
  struct stat st {};
  if (::fstat(opened->fd.fd, &st) != 0) return errs::fail(util::OsError("stat", path, errno));
  ManifestInfo info;
  const int fd = opened->fd.fd;
  std::size_t total = 0;
  ByteSource source = [fd, &path, &total](char* buf, std::size_t cap) -> errs::Result<std::size_t> {
    for (;;) {
      const ssize_t n = ::read(fd, buf, cap);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return errs::fail(util::OsError("read", path, errno));
      total += static_cast<std::size_t>(n);
      if (total > kMaxManifestBytes) {
        return errs::fail(errs::UsageErrorf("manifest {} grew past {} while it was read", path,
                                            util::FormatSize(kMaxManifestBytes)));
      }
      return static_cast<std::size_t>(n);
    }
  };
  switch (format) {
    case Format::CSV:
      TRY(readCSV(path, source, info, onRow, onProblem));
      break;
    case Format::JSONLines:
      TRY(readJSONLines(path, source, info, onRow, onProblem));
      break;
    case Format::YAML: {
      TRY_ASSIGN(const std::string text, util::ReadAll(fd, path, opened->size, kMaxManifestBytes));
      TRY(readYAML(path, text, info, onRow, onProblem));
      break;
    }
  }
  info.owner = st.st_uid;
  info.mode = st.st_mode;
  return info;
}

}  // namespace tamrix::onboard
