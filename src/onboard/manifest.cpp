/*
 * Reads a partner manifest as a stream in one of four formats (CSV, JSON Lines, a JSON list or a
 * YAML list). Each row goes to one callback and each fault of a single row to another, while bad
 * column names end the read with one USAGE_ERROR. ManifestSource::Open settles the format, checks
 * the delimiter and the encoding and opens the file, or copies standard input into a memory file,
 * without reading any rows. ReadManifest reads from offset zero each time, so one source can be
 * read more than once. The bytes pass through DecodedSource and a counter that enforces
 * kMaxManifestBytes and the stop token. Every reader fills one reused ManifestRow, passes it
 * through normalizeValidUntil by way of deliver, and stops without error at kMaxManifestRows.
 */
#include "onboard/manifest.hpp"

#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>
#include <streambuf>

#include <fmt/format.h>

#include "api/json_decode.hpp"
#include "config/yaml_stream.hpp"
#include "onboard/csv.hpp"
#include "onboard/decode.hpp"
#include "util/fs.hpp"
#include "util/strings.hpp"
#include "util/timeutil.hpp"

namespace tamrix::onboard {

namespace {

// The most bytes a manifest file may have before it is decoded: UTF-16 takes up to twice the
// bytes of the UTF-8 it decodes to, and the decoded text is what the limit is about.
constexpr std::size_t kMaxRawBytes = 2 * kMaxManifestBytes + 2;
// The size of each read from a source; the CSV header search grows by steps of this size.
constexpr std::size_t kChunk = std::size_t{64} << 10;

// Trims the name, drops '-', '_', '.', blanks and tabs, and lowers ASCII capitals only: "
// Company_Name " becomes "companyname".
std::string normalName(std::string_view name) {
  std::string out;
  for (char c : util::TrimSpace(name)) {
    if (c == '-' || c == '_' || c == '.' || c == ' ' || c == '\t') continue;
    out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  }
  return out;
}

// Every name a column is matched by, normalized: the columns' own names, then the common ones.
std::vector<std::string> knownNames() {
  // The order matters to CloseMatches: the columns' own names come before the aliases.
  std::vector<std::string> known(kColumnNames.begin(), kColumnNames.end());
  for (const ColumnAlias& a : kColumnAliases) known.emplace_back(a.name);
  return known;
}

const char* const kColumnsHint =
    R"(letter case, blanks, "-", "_" and "." do not matter, and "First name", "Last name", "Company", )"
    R"("Country", "Phone" and "Website" are understood)";

// "column "X" names no field; did you mean "companyname"?"
std::string unknownColumnText(std::string_view name) {
  std::string msg = fmt::format("column {} names no field", util::Quote(util::EscapeControls(name)));
  // The suggestion is looked up by the normalized name; a close alias is shown as the column it
  // maps to, so the user sees the real column name.
  auto close = util::CloseMatches(normalName(name), knownNames());
  if (!close.empty()) {
    const auto col = ColumnFor(close.front());
    msg += fmt::format("; did you mean {}?", util::Quote(col ? kColumnNames[*col] : close.front()));
  }
  return msg;
}

// One USAGE_ERROR for every problem of a header (or of a row's keys), with the way out.
errs::error headerError(const std::string& name, int line, std::vector<std::string> problems) {
  // The hint lists every column name and the way to leave a column out, whatever the problems
  // were.
  const std::string hint =
      "the columns are " + util::ListV(std::vector<std::string>(kColumnNames.begin(), kColumnNames.end())) +
      " (" + kColumnsHint + "); rename a column, or leave one out of the run with --ignore-column NAME";
  // A single problem goes into the message itself; several are counted in the message and listed
  // as the error's items.
  if (problems.size() == 1) {
    return errs::WithHint(errs::UsageErrorf("{} line {}: {}", name, line, problems.front()), hint);
  }
  auto err = std::make_shared<errs::Error>(
      *errs::UsageErrorf("{} line {}: {} problems with the column names", name, line, problems.size()));
  err->Items = std::move(problems);
  err->Hint = hint;
  return errs::error(std::move(err));
}

using RowFn = std::function<void(ManifestRow&)>;
using ProblemFn = std::function<void(Problem)>;

// Counts a row and says whether it may still be read.
bool admit(ManifestInfo& info) {
  // The row that would pass the limit is not counted, so rows stops at exactly kMaxManifestRows.
  // Every reader treats false as the end of the manifest, not as an error.
  if (info.rows >= kMaxManifestRows) {
    info.tooManyRows = true;
    return false;
  }
  ++info.rows;
  return true;
}

// A date alone ("2027-12-31") becomes the end of that day in UTC; a date written another way
// ("31.12.2027", "31/12/2027", "2027/12/31") is a problem that says what to write instead.
// Anything else is left to the checks of the document.
void normalizeValidUntil(ManifestRow& row, const ProblemFn& onProblem) {
  std::string& v = row.cells[kValidUntil];
  // Empty cells and cells longer than 32 bytes are left for the document's own checks.
  if (v.empty() || v.size() > 32) return;
  const std::string t(util::TrimSpace(v));
  auto endOfDay = [](int y, int m, int d) -> std::optional<std::string> {
    // February allows 29 here; the leap-year test below rejects the 29th in other years.
    static constexpr std::array<int, 12> kDays = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (y < 1 || y > 9999 || m < 1 || m > 12 || d < 1 || d > kDays[static_cast<std::size_t>(m - 1)]) {
      return std::nullopt;
    }
    // Gregorian rule: 2028-02-29 and 2000-02-29 pass, but 2027-02-29 and 1900-02-29 do not.
    if (m == 2 && d == 29 && (y % 4 != 0 || (y % 100 == 0 && y % 400 != 0))) return std::nullopt;
    std::string s = fmt::format("{:04}-{:02}-{:02}T23:59:59Z", y, m, d);
    if (!util::ParseRFC3339(s)) return std::nullopt;
    return s;
  };
  auto number = [](std::string_view s, int& out) {
    // One to four ASCII digits only, so stoi can neither throw nor overflow.
    if (s.empty() || s.size() > 4 ||
        !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return false;
    out = std::stoi(std::string(s));
    return true;
  };
  int y = 0, m = 0, d = 0;
  // Only the exact form YYYY-MM-DD is rewritten. An impossible date such as 2027-02-30 is left as
  // written for the document checks.
  if (t.size() == 10 && t[4] == '-' && t[7] == '-' && number(t.substr(0, 4), y) &&
      number(t.substr(5, 2), m) && number(t.substr(8, 2), d)) {
    if (auto s = endOfDay(y, m, d)) v = *s;
    return;
  }
  std::string_view sep;
  for (std::string_view c : {".", "/"}) {
    if (t.find(c) != std::string::npos) sep = c;
  }
  // Of "." and "/", the last one found in the text wins; text with neither is left alone.
  if (sep.empty()) return;
  std::string_view rest = t;
  // Allows the trailing dot some locales write after the year.
  if (sep == "." && !rest.empty() && rest.back() == '.') rest.remove_suffix(1);  // "31.12.2027."
  const auto parts = util::Split(rest, sep[0]);
  if (parts.size() != 3) return;
  int a = 0, b = 0, c = 0;
  if (!number(parts[0], a) || !number(parts[1], b) || !number(parts[2], c)) return;
  std::optional<std::string> want;
  // A four-digit first part is year-month-day whatever the separator.
  if (parts[0].size() == 4) {
    want = endOfDay(a, b, c);  // 2027/12/31
  } else if (parts[2].size() == 4) {
    // Day first, as every European locale writes it; month first only when the day cannot be first.
    if (sep == "." || b <= 12) want = endOfDay(c, b, a);
    // Dotted dates are always taken day first. A slashed date is taken day first when its middle
    // part can be a month, else month first: "31/12/2027" and "12/31/2027" both give the last day
    // of 2027.
    if (!want && sep == "/" && a <= 12) want = endOfDay(c, a, b);
    // When both readings are possible and differ, no replacement is suggested. "04/04/2027" still
    // gets one, since both readings agree.
    if (sep == "/" && a <= 12 && b <= 12 && a != b) want.reset();  // 03/04/2027 could be either
  }
  // A value that matches none of these forms is left for the document checks.
  if (!want) return;
  onProblem({row.line, "validuntil",
             fmt::format("{} is not an RFC 3339 time; write {} (or {}, the end of that day in UTC)",
                         util::Quote(util::EscapeControls(v)), *want, want->substr(0, 10))});
  // Cleared so the document checks do not add a second complaint about the same cell.
  v.clear();  // said once here, not again by the checks
}

// Hands a row over once its validuntil is read.
void deliver(ManifestRow& row, const RowFn& onRow, const ProblemFn& onProblem) {
  normalizeValidUntil(row, onProblem);
  onRow(row);
}

// The column names to leave out, normalized: --ignore-column's, and the columns a file of rows
// to fix adds.
std::vector<std::string> ignoredNames(const ReadOptions& opts) {
  // The outcome and message columns are always ignored, so a file of rows to fix from an earlier
  // run reads back without renaming.
  std::vector<std::string> out = {normalName(kOutcomeColumn), normalName(kMessageColumn)};
  out.reserve(out.size() + opts.ignoreColumns.size());
  for (const std::string& n : opts.ignoreColumns) out.push_back(normalName(n));
  return out;
}

bool isIgnored(const std::vector<std::string>& ignored, std::string_view name) {
  // Compared after normalizing both sides, so "--ignore-column Company_Name" also drops "company
  // name".
  return std::ranges::find(ignored, normalName(name)) != ignored.end();
}

// ---- CSV ------------------------------------------------------------------------------------

std::string delimiterName(char d) {
  if (d == '\t') return "tab";
  return util::Quote(std::string(1, d));
}

// The delimiter --delimiter names: one character, or "tab" ("\t").
errs::Result<char> parseDelimiter(const std::string& value) {
  // Accepts the word tab, a literal backslash-t, or a real tab. Otherwise it takes one ASCII
  // character that is not a letter, digit, quote or line end, such as "|".
  if (value == "tab" || value == "\\t" || value == "\t") return '\t';
  if (value.size() == 1 && value[0] != '"' && value[0] != '\n' && value[0] != '\r' &&
      static_cast<unsigned char>(value[0]) < 0x80 && !std::isalnum(static_cast<unsigned char>(value[0]))) {
    return value[0];
  }
  return errs::fail(errs::WithHint(
      errs::UsageErrorf(R"(--delimiter must be one character such as ",", ";" or "tab", not {})",
                        util::Quote(util::EscapeControls(value))),
      "leave --delimiter out to have it found from the header line"));
}

// The fields of a header line split at `d`, and how many name a column.
struct Split {
  std::vector<std::string> fields;
  int known = 0;
};
Split splitHeader(std::string_view line, char d, const std::vector<std::string>& ignored) {
  Split out;
  CsvReader r = CsvReader::FromText(line, d);
  CsvRecord rec;
  // Only the first record is taken; if the reader cannot read the line at all, there are no fields
  // and nothing known.
  if (auto more = r.Next(rec); more && *more) out.fields = rec.fields;
  for (const std::string& f : out.fields) {
    // An ignored name counts as known, so a header full of ignored columns still picks its
    // delimiter.
    if (ColumnFor(f) || (!f.empty() && isIgnored(ignored, f))) ++out.known;
  }
  return out;
}

// A source that gives `head` first, then the rest of `rest`.
ByteSource prefixed(std::string head, ByteSource rest) {
  // Replays the bytes already read to find the delimiter, so the CSV reader sees the whole text
  // while the source is read only once.
  return [head = std::move(head), at = std::size_t{0}, rest = std::move(rest)](
             char* buf, std::size_t cap) mutable -> errs::Result<std::size_t> {
    if (at < head.size()) {
      const std::size_t n = std::min(cap, head.size() - at);
      std::copy_n(head.data() + at, n, buf);
      at += n;
      return n;
    }
    return rest(buf, cap);
  };
}

errs::Result<void> readCSV(const std::string& name, ByteSource source, const ReadOptions& opts, char forced,
                           ManifestInfo& info, const RowFn& onRow, const ProblemFn& onProblem) {
  // The header line decides the delimiter: read up to its end first.
  std::string head;
  // Reads in 64 KiB steps until a line feed shows up in the part just read, the input ends, or 1
  // MiB has been read without one.
  for (;;) {
    const std::size_t was = head.size();
    head.resize(was + kChunk);
    TRY_ASSIGN(const std::size_t n, source(head.data() + was, kChunk));
    head.resize(was + n);
    if (n == 0 || head.find('\n', was) != std::string::npos || head.size() >= (std::size_t{1} << 20)) break;
  }
  std::string_view firstLine = head;
  // Empty lines before the header are skipped by the reader; so are they here.
  while (!firstLine.empty() && (firstLine.front() == '\n' || firstLine.front() == '\r'))
    firstLine.remove_prefix(1);
  // Without any line feed, the whole text read so far is the first line.
  firstLine = firstLine.substr(0, firstLine.find('\n'));
  const std::vector<std::string> ignored = ignoredNames(opts);
  char delimiter = forced;
  std::vector<Split> splits;
  constexpr std::array<char, 3> kDelimiters = {',', ';', '\t'};
  splits.reserve(kDelimiters.size());
  // All three splits are kept even when the delimiter is forced, because the check below compares
  // them with the forced one.
  for (char d : kDelimiters) splits.push_back(splitHeader(firstLine, d, ignored));
  if (delimiter == 0) {
    // The one that gives the most known columns (then the most columns).
    std::size_t best = 0;
    // The most known columns wins, then the most fields, then the earlier of comma, semicolon and
    // tab. For "x;y" with no known names, the semicolon wins with two fields against one.
    for (std::size_t i = 1; i < splits.size(); ++i) {
      if (splits[i].known > splits[best].known ||
          (splits[i].known == splits[best].known && splits[i].fields.size() > splits[best].fields.size()))
        best = i;
    }
    delimiter = kDelimiters[best];
  } else {
    const Split mine = splitHeader(firstLine, delimiter, ignored);
    for (std::size_t i = 0; i < splits.size(); ++i) {
      // A forced delimiter that makes the header one field, while another delimiter finds at least
      // two known columns, is taken as a mistake. An example is ";" on a comma-separated header.
      if (mine.fields.size() == 1 && kDelimiters[i] != delimiter && splits[i].known >= 2) {
        return errs::fail(errs::WithHint(
            errs::UsageErrorf("{} line 1: the header is one column when split at {}, but split at {} it "
                              "names {} columns",
                              name, delimiterName(delimiter), delimiterName(kDelimiters[i]), splits[i].known),
            fmt::format("pass --delimiter {}",
                        kDelimiters[i] == '\t' ? "tab" : std::string(1, kDelimiters[i]))));
      }
    }
  }

  // The header bytes already read are given first, so the reader starts at the file's beginning.
  CsvReader reader(prefixed(std::move(head), std::move(source)), delimiter);
  CsvRecord rec;
  auto next = [&]() -> errs::Result<bool> {
    auto r = reader.Next(rec);
    if (!r) {
      // Read, cancel and record-bound errors pass through unchanged; every other reader error
      // becomes a USAGE_ERROR that says the file is not valid CSV.
      if (r.error().sysErrno() != 0 || r.error().record() != nullptr || errs::IsCanceled(r.error())) return r;
      return errs::fail(errs::UsageErrorf("{}: not valid CSV: {}", name, r.error().text()));
    }
    return r;
  };
  TRY_ASSIGN(const bool any, next());
  // An empty input has no header and no rows, and that is not an error.
  if (!any) return {};

  // The header: trailing columns without a name (a spreadsheet's habit) are left out as long as
  // their cells are empty too.
  std::size_t named = rec.fields.size();
  while (named > 0 && util::TrimSpace(rec.fields[named - 1]).empty()) --named;
  // Trailing header fields without names are forgiven but still allowed in rows. For the header
  // "a,b,,", named is 2 and width is 4.
  const std::size_t width = rec.fields.size();
  std::vector<std::optional<Column>> columns;
  // Numbers start at 1, so 0 means the column has not been seen.
  std::vector<int> firstAt(kColumnCount, 0);  // the column number that first named each column
  std::vector<std::string> problems;
  for (std::size_t i = 0; i < named; ++i) {
    const std::string& n = rec.fields[i];
    columns.emplace_back();
    // Only trailing nameless columns are forgiven; one in the middle is a problem.
    if (util::TrimSpace(n).empty()) {
      problems.push_back(fmt::format("column {} has no name", i + 1));
      continue;
    }
    // An ignored column gets no Column, so its cells are never copied into the row.
    if (isIgnored(ignored, n)) continue;
    auto col = ColumnFor(n);
    if (!col) {
      problems.push_back(unknownColumnText(n));
      continue;
    }
    if (firstAt[*col] != 0) {
      problems.push_back(fmt::format("column {} ({}) names {}, as column {} does", i + 1,
                                     util::Quote(util::EscapeControls(n)), kColumnNames[*col],
                                     firstAt[*col]));
      continue;
    }
    firstAt[*col] = static_cast<int>(i + 1);
    columns.back() = col;
  }
  // Every header problem is gathered first so that one error reports them all.
  if (!problems.empty()) return errs::fail(headerError(name, rec.line, std::move(problems)));
  info.hasPasswordColumn = firstAt[kPassword] != 0;
  // The header keeps every field, trailing nameless ones included.
  info.header = rec.fields;
  info.delimiter = delimiter;
  // One row is filled again for every record by swapping strings with it, so a caller that does
  // not keep the rows costs no allocation per field (one that keeps them moves them out).
  ManifestRow row;
  // The fields are swapped into the reused row, so there is no allocation per field.
  for (;;) {
    TRY_ASSIGN(const bool more, next());
    if (!more) return {};
    // A row is counted before its shape is checked, so malformed rows also count toward the limit.
    if (!admit(info)) return {};
    const std::size_t got = rec.fields.size();
    // A row may have between named and width fields. With named 2 and width 4, a row of three
    // fields is read only when its third is empty.
    if (got < named || got > width) {
      onProblem({rec.line, "", fmt::format("the row has {} fields, the header {}", got, named)});
      continue;
    }
    bool stray = false;
    for (std::size_t i = named; i < got && !stray; ++i) {
      if (!rec.fields[i].empty()) {
        onProblem({rec.line, "",
                   fmt::format("field {} has a value, but its column has no name in the header", i + 1)});
        stray = true;
      }
    }
    if (stray) continue;
    row.line = rec.line;
    // Cleared because the row is reused; a column missing from this file or ignored would
    // otherwise keep an earlier row's value.
    for (std::string& cell : row.cells) cell.clear();
    for (std::size_t i = 0; i < named; ++i) {
      // Swapping hands the old cell string back to the record, which the reader overwrites on the
      // next Next.
      if (columns[i]) row.cells[*columns[i]].swap(rec.fields[i]);
    }
    deliver(row, onRow, onProblem);
  }
}

// ---- JSON -----------------------------------------------------------------------------------

// The row of one JSON value (a line of JSON Lines, an element of a list). Keys that name no column
// are one error listing them all; every other fault is a problem of the row.
errs::Result<void> jsonRow(const std::string& name, std::string_view text, int line,
                           const std::vector<std::string>& ignored, ManifestInfo& info, ManifestRow& row,
                           const RowFn& onRow, const ProblemFn& onProblem) {
  // A value that does not parse is a problem of its row and reading goes on.
  if (api::detail::ValidateJSON(text)) {
    onProblem({line, "", "not a JSON object (a value that JSON cannot read)"});
    return {};
  }
  // Arrays, strings, numbers and other non-objects are problems of their row, not errors of the
  // file.
  if (api::detail::JSONKind(text) != "object") {
    onProblem({line, "", "not a JSON object"});
    return {};
  }
  row.line = line;
  // The reused row is cleared because a key missing from this object must leave its cell empty.
  for (std::string& cell : row.cells) cell.clear();
  std::array<bool, kColumnCount> given{};
  std::vector<std::string> unknown;
  for (const api::detail::RawMember& m : api::detail::ObjectMembers(text)) {
    if (isIgnored(ignored, m.key)) continue;
    auto col = ColumnFor(m.key);
    if (!col) {
      // Unknown keys are gathered, and after the loop they end the whole read, as a bad header
      // would in CSV.
      unknown.push_back(unknownColumnText(m.key));
      continue;
    }
    const std::string column(kColumnNames[*col]);
    if (given[*col]) {
      onProblem(
          {line, column, fmt::format("given twice (key {})", util::Quote(util::EscapeControls(m.key)))});
      continue;
    }
    given[*col] = true;
    // A password key found in any row marks the manifest as having a password column.
    if (*col == kPassword) info.hasPasswordColumn = true;
    const std::string_view kind = api::detail::JSONKind(m.raw);
    std::string& cell = row.cells[*col];
    if (kind == "string") {
      (void)api::detail::DecodeString(m, cell);
    } else if (kind == "bool") {
      // true and false are kept as the text written.
      cell = m.raw;
    } else if (kind == "number") {
      // A whole number is taken as written; any other would be sent as the reader rounds it
      // ("4.4e12" as 4400000000000.0), which is never what a text field means.
      if (m.raw.find_first_not_of("-0123456789") == std::string_view::npos) {
        // Digits and minus signs only: 12345 and -7 are kept as written, while 1.5 or 1e3 is a
        // problem and leaves the cell empty.
        cell = m.raw;
      } else {
        onProblem(
            {line, column,
             fmt::format("is the number {}, not a text; write the value in double quotes as it should be "
                         "sent",
                         m.raw)});
      }
    } else if (kind != "null") {
      // A null leaves the cell empty; an object or an array is a problem.
      onProblem({line, column, "must be a text, a whole number or null"});
    }
  }
  // The row is not delivered when it has unknown keys; the error ends the read.
  if (!unknown.empty()) return errs::fail(headerError(name, line, std::move(unknown)));
  deliver(row, onRow, onProblem);
  return {};
}

errs::Result<void> readJSONLines(const std::string& name, const ByteSource& source, const ReadOptions& opts,
                                 ManifestInfo& info, const RowFn& onRow, const ProblemFn& onProblem) {
  const std::vector<std::string> ignored = ignoredNames(opts);
  std::string pending;
  std::string chunk(kChunk, '\0');
  // Every physical line is counted, blank ones too, so problems name the file's own line numbers.
  int lineNo = 0;
  ManifestRow row;
  auto handle = [&](std::string_view line) -> errs::Result<bool> {
    ++lineNo;
    // Lines ending CR LF are read like those ending LF.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Blank lines are skipped and do not count as rows.
    if (util::TrimSpace(line).empty()) return true;
    if (!admit(info)) return false;
    TRY(jsonRow(name, line, lineNo, ignored, info, row, onRow, onProblem));
    return true;
  };
  for (;;) {
    TRY_ASSIGN(const std::size_t n, source(chunk.data(), chunk.size()));
    if (n == 0) break;
    pending.append(chunk.data(), n);
    std::size_t start = 0;
    // Hands over each complete line in pending; the tail after the last line feed waits for more
    // bytes.
    for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      TRY_ASSIGN(const bool more, handle(std::string_view(pending).substr(start, nl - start)));
      if (!more) return {};
    }
    pending.erase(0, start);
  }
  // A last line without a line feed is still read.
  if (!pending.empty()) TRY(handle(pending));
  return {};
}

// Bytes taken one at a time from a source, with the line they are on.
class ByteReader {
 public:
  // Holds the source by reference, so the reader must not outlive the source it was given.
  explicit ByteReader(const ByteSource& source) : source_(source), buf_(kChunk, '\0') {}

  errs::Result<int> Peek() {
    if (at_ == len_) {
      TRY_ASSIGN(len_, source_(buf_.data(), buf_.size()));
      at_ = 0;
      if (len_ == 0) return -1;
    }
    // Returned as unsigned char, so a byte of 0x80 or more is never mistaken for the end marker
    // -1.
    return static_cast<unsigned char>(buf_[at_]);
  }
  errs::Result<int> Get() {
    TRY_ASSIGN(const int c, Peek());
    if (c >= 0) {
      ++at_;
      // Lines are counted as bytes are taken, so Line() is the line of the next byte.
      if (c == '\n') ++line_;
    }
    return c;
  }
  // The next byte that is not JSON's white space (-1 at the end).
  errs::Result<int> SkipSpace() {
    for (;;) {
      TRY_ASSIGN(const int c, Peek());
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return c;
      (void)Get();
    }
  }
  int Line() const { return line_; }

 private:
  const ByteSource& source_;
  std::string buf_;
  std::size_t at_ = 0, len_ = 0;
  int line_ = 1;
};

// A JSON list, read an element at a time: memory holds one element, whatever the list's length.
errs::Result<void> readJSONList(const std::string& name, const ByteSource& source, const ReadOptions& opts,
                                ManifestInfo& info, const RowFn& onRow, const ProblemFn& onProblem) {
  const std::vector<std::string> ignored = ignoredNames(opts);
  ByteReader in(source);
  auto invalid = [&](std::string_view what) {
    return errs::fail(errs::UsageErrorf("{}: not valid JSON: line {}: {}", name, in.Line(), what));
  };
  // A document that is empty or only white space has no rows and is not an error.
  TRY_ASSIGN(int c, in.SkipSpace());
  if (c == -1) return {};
  // A single object gets its own advice, since it is the likely mistake of leaving out the list
  // brackets.
  if (c == '{') {
    return errs::fail(errs::WithHint(errs::UsageErrorf("{}: not a list of partners", name),
                                     "write one object of columns to values per partner, in a list [ ... ]"));
  }
  if (c != '[') {
    std::string word;
    // Reads at most five lowercase letters, so only a document of exactly null with nothing after
    // it counts as empty.
    while (word.size() < 5) {
      TRY_ASSIGN(const int w, in.Peek());
      if (w < 'a' || w > 'z') break;
      word.push_back(static_cast<char>(w));
      (void)in.Get();
    }
    TRY_ASSIGN(const int after, in.SkipSpace());
    if (word == "null" && after == -1) return {};
    return invalid("the document is not a list");
  }
  (void)in.Get();
  std::string element;
  ManifestRow row;
  for (bool first = true;; first = false) {
    TRY_ASSIGN(c, in.SkipSpace());
    // Only an immediate ']' closes an empty list; after a comma, ']' makes an empty element, which
    // is an error.
    if (c == ']' && first) {
      (void)in.Get();
      break;
    }
    if (c == -1) return invalid("the list has no closing \"]\"");
    // One element: up to the comma or bracket that ends it outside strings and inner brackets.
    const int line = in.Line();
    element.clear();
    int depth = 0;
    bool inString = false;
    for (;;) {
      TRY_ASSIGN(const int b, in.Peek());
      if (b == -1) return invalid("the list has no closing \"]\"");
      if (inString) {
        element.push_back(static_cast<char>(b));
        (void)in.Get();
        // An escaped character is copied along with its backslash, so \" does not end the string.
        if (b == '\\') {
          TRY_ASSIGN(const int e, in.Get());
          if (e == -1) return invalid("the list has no closing \"]\"");
          element.push_back(static_cast<char>(e));
        } else if (b == '"') {
          inString = false;
        }
        continue;
      }
      // A comma or ']' at depth zero ends the element and is left unread for the separator read
      // below.
      if (depth == 0 && (b == ',' || b == ']')) break;
      if (b == '"') inString = true;
      // Braces and brackets are counted alike; the element's own JSON is checked later by jsonRow.
      if (b == '{' || b == '[') ++depth;
      if (b == '}' || b == ']') --depth;
      element.push_back(static_cast<char>(b));
      (void)in.Get();
    }
    // An empty element, as between two commas, makes the whole list invalid.
    if (util::TrimSpace(element).empty()) return invalid("an empty element in the list");
    // At the row limit the rest of the list is left unread without error.
    if (!admit(info)) return {};
    TRY(jsonRow(name, util::TrimSpace(element), line, ignored, info, row, onRow, onProblem));
    // The separator is the ',' or ']' the scan stopped at; a comma goes on to the next element.
    TRY_ASSIGN(const int sep, in.Get());
    if (sep == ']') break;
  }
  TRY_ASSIGN(c, in.SkipSpace());
  // Only white space may follow the list.
  if (c != -1) return invalid("text after the end of the list");
  return {};
}

// ---- YAML -----------------------------------------------------------------------------------

// A stream buffer over a byte source; the source's error is kept for the caller.
class SourceBuffer : public std::streambuf {
 public:
  // Lets the YAML parser, which reads a std::istream, pull bytes from a ByteSource.
  explicit SourceBuffer(const ByteSource& source) : source_(source), buf_(kChunk, '\0') {}
  errs::error Failure() const { return failure_; }

 protected:
  int_type underflow() override {
    // Once the source has failed, every later read is the end of input, so the parser stops.
    if (failure_) return traits_type::eof();
    auto n = source_(buf_.data(), buf_.size());
    if (!n) {
      // The parser sees only the end of input, so the error is kept here and readYAML checks it
      // first.
      failure_ = n.error();
      return traits_type::eof();
    }
    if (*n == 0) return traits_type::eof();
    setg(buf_.data(), buf_.data(), buf_.data() + *n);
    return traits_type::to_int_type(buf_[0]);
  }

 private:
  const ByteSource& source_;
  std::string buf_;
  errs::error failure_;
};

errs::Result<void> readYAML(const std::string& name, const ByteSource& source, const ReadOptions& opts,
                            ManifestInfo& info, const RowFn& onRow, const ProblemFn& onProblem) {
  using Kind = config::YAMLEvent::Kind;
  const std::vector<std::string> ignored = ignoredNames(opts);
  SourceBuffer buf(source);
  std::istream stream(&buf);
  ManifestRow row;
  std::array<bool, kColumnCount> given{};
  std::vector<std::string> unknown;
  // Scalar values with an anchor are recorded, so that an alias used as a key or a value can be
  // resolved.
  std::map<std::size_t, std::string> anchored;  // anchored texts an alias may name
  bool full = false;
  bool inRow = false;    // inside a row's mapping
  bool haveKey = false;  // a key was read; its value comes next
  std::optional<Column> col;
  bool skipCol = false;  // the key names a column left out
  std::string key;
  // While this is set, every event is skipped until the collection opened at this depth closes.
  int skipFrom = -1;  // the depth of a collection passed over
  // Returned to make the stream stop at the row limit; `full` tells it apart from a real error.
  errs::error enough = errs::error::plain("enough rows");
  auto value = [&](const std::string& text, int line) {
    // A value whose key names no column, or is ignored, is dropped.
    if (!col) return;
    if (given[*col]) {
      onProblem({line, std::string(kColumnNames[*col]),
                 fmt::format("given twice (key {})", util::Quote(util::EscapeControls(key)))});
      return;
    }
    given[*col] = true;
    row.cells[*col] = text;
  };
  auto onEvent = [&](const config::YAMLEvent& ev) -> errs::error {
    const bool opens = ev.kind == Kind::MapStart || ev.kind == Kind::SequenceStart;
    const bool closes = ev.kind == Kind::MapEnd || ev.kind == Kind::SequenceEnd;
    // At most 10000 anchors are kept; an alias to one not kept is a problem of its row.
    if ((ev.kind == Kind::Scalar || ev.kind == Kind::Null) && ev.anchor != 0 && anchored.size() < 10000) {
      anchored[ev.anchor] = ev.value;
    }
    if (ev.depth == 0) {
      // The top level must be a sequence or null (an empty document); a mapping or a scalar ends
      // the read with advice.
      if (ev.kind == Kind::SequenceStart || closes || ev.kind == Kind::Null) return {};
      return errs::WithHint(errs::UsageErrorf("{}: not a list of partners", name),
                            "write one mapping of columns to values per partner, as a list");
    }
    if (skipFrom >= 0) {
      if (closes && ev.depth == skipFrom) {
        skipFrom = -1;
        if (inRow) {
          // Back at the row's level, the skipped collection took the place of a key or a value.
          // Flipping haveKey moves on to the other. After a skipped key, col is reset so the value
          // that follows is dropped.
          haveKey = !haveKey;
          if (haveKey) col.reset();
        }
      }
      return {};
    }
    if (ev.depth == 1) {
      if (ev.kind == Kind::MapStart) {
        // Each element of the list is counted before it is read; at the limit the stream is
        // stopped with the sentinel.
        if (!admit(info)) {
          full = true;
          return enough;
        }
        inRow = true;
        haveKey = false;
        row.line = ev.line;
        // The row and the record of given columns are reused, so both are cleared for each
        // mapping.
        for (std::string& cell : row.cells) cell.clear();
        given.fill(false);
        return {};
      }
      if (ev.kind == Kind::MapEnd) {
        inRow = false;
        // Unknown keys end the read at the end of their row, before it is delivered.
        if (!unknown.empty()) return headerError(name, row.line, std::move(unknown));
        deliver(row, onRow, onProblem);
        return {};
      }
      // An element that is not a mapping still counts as a row and is reported. If it is a
      // collection, its contents are skipped.
      if (!admit(info)) {
        full = true;
        return enough;
      }
      onProblem({ev.line, "", "not a mapping of columns to values"});
      if (opens) skipFrom = ev.depth;
      return {};
    }
    // Inside a row: keys and values.
    if (!haveKey) {
      haveKey = true;
      col.reset();
      skipCol = false;
      key.clear();
      if (ev.kind == Kind::Scalar) {
        key = ev.value;
      } else if (ev.kind == Kind::Alias && anchored.contains(ev.anchor)) {
        // An alias key takes the text of its anchor.
        key = anchored[ev.anchor];
      } else {
        onProblem({ev.line, "", "a key that is not a text"});
        // A collection used as a key is skipped. haveKey is set to false here because the flip at
        // the collection's end turns it into "a value comes next".
        if (opens) {
          skipFrom = ev.depth;
          haveKey = false;
        }
        return {};
      }
      // An ignored key sets skipCol, and its value is dropped.
      if (isIgnored(ignored, key)) {
        skipCol = true;
        return {};
      }
      col = ColumnFor(key);
      if (!col) {
        // The unknown key is recorded, col stays empty, and its value is dropped.
        unknown.push_back(unknownColumnText(key));
      } else if (*col == kPassword) {
        info.hasPasswordColumn = true;
      }
      return {};
    }
    haveKey = false;
    if (opens) {
      // A mapping or list as a value is reported only for a known column and is then skipped.
      // haveKey is set here so that the flip at its end makes the next event a key again.
      if (col && !skipCol) onProblem({ev.line, std::string(kColumnNames[*col]), "must be a text or null"});
      skipFrom = ev.depth;
      haveKey = true;  // flipped back when the collection ends
      return {};
    }
    if (skipCol || !col) return {};
    if (ev.kind == Kind::Scalar) {
      value(ev.value, ev.line);
    } else if (ev.kind == Kind::Null) {
      // A null counts as given and leaves the cell empty, so a later duplicate of the key is still
      // reported.
      value("", ev.line);
    } else if (ev.kind == Kind::Alias) {
      auto it = anchored.find(ev.anchor);
      if (it == anchored.end()) {
        // An alias to an anchor that was not kept, or that was not a scalar, is a problem of the
        // cell.
        onProblem({ev.line, std::string(kColumnNames[*col]), "must be a text or null"});
      } else {
        value(it->second, ev.line);
      }
    }
    return {};
  };
  auto r = config::StreamYAML(stream, onEvent, 8, opts.stop);
  // An error of the source is reported before the parser's, since the parser only saw an early
  // end.
  if (errs::error failed = buf.Failure()) return errs::fail(failed);
  if (!r) {
    // The row-limit sentinel is not an error: the rows read so far stand.
    if (full) return {};
    if (r.error().record() != nullptr || errs::IsCanceled(r.error())) return r;
    // Any other parser error becomes a USAGE_ERROR that says the file is not a YAML list.
    return errs::fail(errs::UsageErrorf("{}: not a YAML list: {}", name, r.error().text()));
  }
  return {};
}

// ---- the file -------------------------------------------------------------------------------

// The delimiter the options force, 0 when it is to be found.
errs::Result<char> forcedDelimiter(const std::string& name, const ReadOptions& opts) {
  // An explicit --delimiter wins; a file named .tsv forces a tab; otherwise 0 lets readCSV find
  // the delimiter from the header.
  if (!opts.delimiter.empty()) return parseDelimiter(opts.delimiter);
  if (util::EndsWith(util::ToLower(name), ".tsv")) return '\t';
  return '\0';
}

errs::Result<void> readDecoded(const std::string& name, Format format, ByteSource decoded,
                               const ReadOptions& opts, ManifestInfo& info, const RowFn& onRow,
                               const ProblemFn& onProblem) {
  switch (format) {
    case Format::CSV: {
      TRY_ASSIGN(const char d, forcedDelimiter(name, opts));
      return readCSV(name, std::move(decoded), opts, d, info, onRow, onProblem);
    }
    case Format::JSONLines:
      return readJSONLines(name, decoded, opts, info, onRow, onProblem);
    case Format::JSON:
      return readJSONList(name, decoded, opts, info, onRow, onProblem);
    case Format::YAML:
      return readYAML(name, decoded, opts, info, onRow, onProblem);
  }
  return {};
}

// The decoded text of `raw`, counted against the limit and stopped by a stop request.
errs::Result<ByteSource> limitedText(const std::string& name, ByteSource raw, const ReadOptions& opts) {
  // The decoded text is counted, not the raw bytes, so a UTF-16 file is measured by what it
  // decodes to.
  TRY_ASSIGN(ByteSource decoded, DecodedSource(std::move(raw), opts.encoding, name));
  return ByteSource([decoded = std::move(decoded), total = std::size_t{0}, stop = opts.stop, name](
                        char* buf, std::size_t cap) mutable -> errs::Result<std::size_t> {
    // The stop token is checked before each read, so every reader stops at its next read.
    if (stop.stop_requested()) return errs::fail(errs::error::canceled());
    TRY_ASSIGN(const std::size_t n, decoded(buf, cap));
    total += n;
    // The read fails on the first read that goes past the limit, and that read's bytes are not
    // handed over.
    if (total > kMaxManifestBytes) {
      return errs::fail(errs::WithHint(errs::UsageErrorf("manifest {} is larger than {} of text", name,
                                                         util::FormatSize(kMaxManifestBytes)),
                                       "split the manifest into files of at most 64 MiB and 100000 rows"));
    }
    return n;
  });
}

errs::Result<std::size_t> readFully(int fd, char* buf, std::size_t cap, const std::string& name) {
  for (;;) {
    // A single read, retried when interrupted by a signal; 0 means the end of input.
    const ssize_t n = ::read(fd, buf, cap);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errs::fail(util::OsError("read", name, errno));
    return static_cast<std::size_t>(n);
  }
}

// Standard input copied to a file in memory, so that it can be read again; a stop request ends
// the wait for more.
errs::Result<util::Fd> copyStdin(int in, const std::stop_token& stop) {
  // A memory file can be read at any offset, so ReadManifest can read standard input from the
  // start more than once, which a pipe cannot do.
  util::Fd mem(::memfd_create("tamrix-manifest", MFD_CLOEXEC));
  if (mem.fd < 0) return errs::fail(util::OsError("create a buffer for", kStdinName, errno));
  std::string chunk(kChunk, '\0');
  std::size_t total = 0;
  for (;;) {
    if (stop.stop_requested()) return errs::fail(errs::error::canceled());
    pollfd p{.fd = in, .events = POLLIN, .revents = 0};
    // The 100 ms timeout makes the loop check the stop token at least ten times a second while
    // standard input is silent.
    const int ready = ::poll(&p, 1, 100);
    if (ready < 0 && errno != EINTR) return errs::fail(util::OsError("wait for", kStdinName, errno));
    if (ready <= 0) continue;
    TRY_ASSIGN(const std::size_t n, readFully(in, chunk.data(), chunk.size(), kStdinName));
    if (n == 0) break;
    total += n;
    // Raw bytes are counted against kMaxRawBytes, which leaves room for UTF-16 input.
    if (total > kMaxRawBytes) {
      return errs::fail(errs::WithHint(errs::UsageErrorf("manifest on {} is larger than {}", kStdinName,
                                                         util::FormatSize(kMaxManifestBytes)),
                                       "split the manifest into files of at most 64 MiB and 100000 rows"));
    }
    // Writes the whole chunk, resuming after short or interrupted writes.
    for (std::size_t off = 0; off < n;) {
      const ssize_t w = ::write(mem.fd, chunk.data() + off, n - off);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return errs::fail(util::OsError("buffer", kStdinName, errno));
      off += static_cast<std::size_t>(w);
    }
  }
  return mem;
}

}  // namespace

std::optional<Column> ColumnFor(std::string_view name) {
  // Column names and alias names are compared in normalized form, and a column's own name is tried
  // before the aliases.
  const std::string n = normalName(name);
  for (int i = 0; i < kColumnCount; ++i) {
    if (kColumnNames[i] == n) return static_cast<Column>(i);
  }
  for (const ColumnAlias& a : kColumnAliases) {
    if (a.name == n) return a.column;
  }
  return std::nullopt;
}

errs::Result<Format> FormatOf(std::string_view path) {
  // Only the file name's extension counts, without regard to case, so "Partners.CSV" is read as
  // CSV.
  const std::string lower = util::ToLower(util::Basename(path));
  if (util::EndsWith(lower, ".csv") || util::EndsWith(lower, ".tsv")) return Format::CSV;
  if (util::EndsWith(lower, ".jsonl") || util::EndsWith(lower, ".ndjson")) return Format::JSONLines;
  if (util::EndsWith(lower, ".yaml") || util::EndsWith(lower, ".yml")) return Format::YAML;
  if (util::EndsWith(lower, ".json")) return Format::JSON;
  return errs::fail(errs::WithHint(
      errs::UsageErrorf("manifest {}: unknown format", util::Quote(std::string(path))),
      "name the manifest .csv or .tsv (with a header row), .jsonl or .ndjson (JSON Lines), .yaml or .yml (a "
      "list of mappings) or .json (a list of objects), or say what it is with --format csv|jsonl|yaml|json"));
}

errs::Result<Format> ParseFormat(std::string_view name) {
  const std::string lower = util::ToLower(name);
  // "tsv" is CSV as well; the tab comes from forcedDelimiter, which looks only at the file name
  // and --delimiter.
  if (lower == "csv" || lower == "tsv") return Format::CSV;
  if (lower == "jsonl" || lower == "ndjson") return Format::JSONLines;
  if (lower == "yaml" || lower == "yml") return Format::YAML;
  if (lower == "json") return Format::JSON;
  return errs::fail(errs::UsageErrorf("--format must be csv, jsonl, yaml or json, not {}",
                                      util::Quote(util::EscapeControls(name))));
}

errs::Result<ManifestSource> ManifestSource::Open(const std::string& path, ReadOptions opts, int stdinFd) {
  ManifestSource src;
  // The path "-" means standard input.
  src.stdin_ = path == "-";
  src.name_ = src.stdin_ ? kStdinName : path;
  // Standard input has no file name to tell the format from, so --format is required for it.
  if (!opts.format) {
    if (src.stdin_) {
      return errs::fail(errs::WithHint(errs::UsageErrorf("a manifest on standard input needs --format"),
                                       "pass --format csv, jsonl, yaml or json"));
    }
    TRY_ASSIGN(const Format f, FormatOf(path));
    opts.format = f;
  }
  // A bad --delimiter or encoding is reported here, before any input is read or standard input is
  // copied.
  if (*opts.format == Format::CSV) TRY(forcedDelimiter(src.name_, opts));
  if (errs::error e = CheckEncoding(opts.encoding)) return errs::fail(e);
  util::Fd fd;
  if (src.stdin_) {
    TRY_ASSIGN(fd, copyStdin(stdinFd, opts.stop));
  } else {
    // Opening is bounded by the raw limit; an EFBIG error from it gets the advice to split the
    // file.
    auto opened = util::OpenInputFile(path, kMaxRawBytes);
    if (!opened) {
      return errs::fail(errs::WithHint(errs::UsageErrorf("manifest: {}", opened.error().text()),
                                       opened.error().sysErrno() == EFBIG
                                           ? "split the manifest into files of at most 64 MiB and 100000 rows"
                                           : ""));
    }
    fd = std::move(opened->fd);
  }
  struct stat st {};
  if (::fstat(fd.fd, &st) != 0) return errs::fail(util::OsError("stat", src.name_, errno));
  src.owner_ = st.st_uid;
  src.mode_ = st.st_mode;
  // Standard input was copied into a memory file of this process, so its owner and mode are those
  // of a private file.
  if (src.stdin_) {
    // What came through a pipe left no file anyone else could read: it counts as a private file.
    src.owner_ = ::geteuid();
    src.mode_ = S_IFREG | 0600;
  }
  // A negative size is clamped to zero.
  src.size_ = static_cast<std::size_t>(std::max<off_t>(st.st_size, 0));
  // The descriptor is shared by every copy of the source and closed when the last copy goes away.
  src.fd_ = std::shared_ptr<const int>(new int(fd.fd), [](const int* p) {
    ::close(*p);
    delete p;
  });
  // Setting the fd to -1 means the util::Fd no longer holds a descriptor now owned by the shared
  // pointer.
  fd.fd = -1;
  src.opts_ = std::move(opts);
  return src;
}

errs::Result<ManifestInfo> ReadManifest(const ManifestSource& src,
                                        const std::function<void(ManifestRow&)>& onRow,
                                        const std::function<void(Problem)>& onProblem) {
  // offset starts at 0 for each call, so every read covers the whole file.
  const int fd = *src.fd_;
  const std::string& name = src.name_;
  std::size_t offset = 0;
  // The file is read from its start every time; what it holds past the size it had when opened
  // (it grew meanwhile) is read as well, up to the limit.
  ByteSource raw = [fd, &name, &offset](char* buf, std::size_t cap) -> errs::Result<std::size_t> {
    // Reads with pread at this call's own offset, so the descriptor's position is never used and
    // copies of the source do not disturb each other.
    for (;;) {
      const ssize_t n = ::pread(fd, buf, cap, static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return errs::fail(util::OsError("read", name, errno));
      offset += static_cast<std::size_t>(n);
      // A file that grew past the raw limit while it was read fails here, even though it passed
      // the size check at the start.
      if (offset > kMaxRawBytes) {
        return errs::fail(errs::UsageErrorf("manifest {} grew past {} while it was read", name,
                                            util::FormatSize(kMaxManifestBytes)));
      }
      return static_cast<std::size_t>(n);
    }
  };
  // Only UTF-16 decodes to fewer bytes than the file has (a UTF-8 byte order mark is dropped); any
  // other file larger than the limit is refused unread.
  std::array<char, 3> head{};
  // Peeks at the first three bytes for a byte order mark; a failed or short read gives an empty or
  // shorter start.
  const ssize_t got = ::pread(fd, head.data(), head.size(), 0);
  const std::string_view start(head.data(), got > 0 ? static_cast<std::size_t>(got) : 0);
  // UTF-16 is exempt from the size check below, since its decoded text can be about half its
  // bytes. The decoded limit still applies to it.
  const bool utf16 = util::StartsWith(start, "\xFF\xFE") || util::StartsWith(start, "\xFE\xFF");
  // A UTF-8 byte order mark is dropped when decoded, so a file may be 3 bytes over the limit when
  // it starts with one.
  const std::size_t most = kMaxManifestBytes + (util::StartsWith(start, "\xEF\xBB\xBF") ? 3 : 0);
  if (!utf16 && src.size_ > most) {
    return errs::fail(errs::WithHint(errs::UsageErrorf("manifest: {} is larger than {} ({} bytes)", name,
                                                       util::FormatSize(kMaxManifestBytes), src.size_),
                                     "split the manifest into files of at most 64 MiB and 100000 rows"));
  }
  TRY_ASSIGN(ByteSource text, limitedText(name, std::move(raw), src.opts_));
  ManifestInfo info;
  TRY(readDecoded(name, *src.opts_.format, std::move(text), src.opts_, info, onRow, onProblem));
  // The owner and mode come from the source; for standard input they are those of a private file.
  info.owner = src.owner_;
  info.mode = src.mode_;
  return info;
}

errs::Result<ManifestInfo> ReadManifestText(const std::string& name, const ReadOptions& opts,
                                            std::string_view bytes,
                                            const std::function<void(ManifestRow&)>& onRow,
                                            const std::function<void(Problem)>& onProblem) {
  // The format comes from --format, or else from the name's extension.
  Format format = Format::CSV;
  if (opts.format) {
    format = *opts.format;
  } else {
    TRY_ASSIGN(format, FormatOf(name));
  }
  if (errs::error e = CheckEncoding(opts.encoding)) return errs::fail(e);
  // Text given directly has the same decoding, byte limit and stop token as a file. Its owner and
  // mode are left as ManifestInfo's defaults.
  TRY_ASSIGN(ByteSource text, limitedText(name, TextSource(bytes), opts));
  ManifestInfo info;
  TRY(readDecoded(name, format, std::move(text), opts, info, onRow, onProblem));
  return info;
}

}  // namespace tamrix::onboard
