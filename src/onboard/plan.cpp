/*
 * Turns manifest rows into a document request and a partner request, and checks them before
 * anything is sent. FillRequests copies one row's cells into a RowRequests. ManifestChecker::Check
 * reuses one such scratch per row: it applies its own text rules first, then the api checks, then
 * looks for duplicates across rows in three SeenValues tables. Every problem goes through Add,
 * which counts all of them and keeps the first kMaxListedProblems. ProblemList and Verdict read
 * that state after the last row.
 */
#include "onboard/plan.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <string_view>
#include <utility>

#include "api/checks.hpp"
#include "util/fs.hpp"
#include "util/strings.hpp"
#include "util/timeutil.hpp"

namespace tamrix::onboard {

namespace {

// The column of a request field named by its JSON key ("WebsiteUrl" -> websiteurl).
std::string columnOfField(std::string_view jsonKey) {
  // A key ColumnFor knows no column for still names a column, in lower case.
  auto col = ColumnFor(jsonKey);
  return col ? std::string(kColumnNames[*col]) : util::ToLower(jsonKey);
}

}  // namespace

std::string BatchSettings::ManifestDir() const {
  return util::Dirname(manifest);
}

RowRequests BuildRequests(const ManifestRow& row, const BatchSettings& settings) {
  RowRequests r;
  FillRequests(row, settings, r);
  return r;
}

// Every field is assigned or reset here, because a reused RowRequests must not keep the previous
// row's ValidUntil or FilePath.
void FillRequests(const ManifestRow& row, const BatchSettings& settings, RowRequests& r) {
  const auto& c = row.cells;
  r.document.DocumentNumber = c[kDocumentNumber];
  r.document.TaxID = c[kTaxId];
  // An empty cell takes the environment's default type, which may itself be empty.
  r.document.DocumentType = c[kDocumentType].empty() ? settings.defaultDocumentType : c[kDocumentType];
  r.document.ValidUntil.reset();
  if (!c[kValidUntil].empty()) {
    // A cell that does not parse leaves ValidUntil empty, which Check reports.
    if (auto t = util::ParseRFC3339(c[kValidUntil])) r.document.ValidUntil = t->UTC();
  }
  r.document.FilePath.clear();
  if (!c[kFile].empty()) {
    // A path starting with '/' is kept as it is; any other path is joined to the manifest's
    // folder.
    r.document.FilePath =
        c[kFile].front() == '/' ? c[kFile] : util::JoinPath(settings.ManifestDir(), c[kFile]);
  }
  r.document.MaxFileSize = settings.maxFileSize;
  api::RegisterPartnerRequest& p = r.partner;
  p.CompanyName = c[kCompanyName];
  p.Email = c[kEmail];
  p.TaxID = c[kTaxId];
  p.CountryCode = c[kCountryCode];
  p.Jurisdiction = c[kJurisdiction];
  p.UserName = c[kUserName];
  p.Password = c[kPassword];
  p.UserEmail = c[kUserEmail];
  p.Name = c[kName];
  p.Surname = c[kSurname];
  p.PhoneNumber = c[kPhoneNumber];
  p.Address = c[kAddress];
  p.WebsiteURL = c[kWebsiteUrl];
  p.DocumentNumber = c[kDocumentNumber];
}

std::map<std::string, std::string> RowFields(const ManifestRow& row) {
  std::map<std::string, std::string> out;
  for (int i = 0; i < kColumnCount; ++i) {
    // The password never enters the journal's copy, and blank cells are left out, so the map holds
    // only filled cells.
    if (i == kPassword || row.cells[i].empty()) continue;
    out.emplace(kColumnNames[i], row.cells[i]);
  }
  return out;
}

void ManifestChecker::Add(Problem p) {
  ++count_;
  // Every problem is counted, but only the first kMaxListedProblems (20) are kept: 25 problems
  // keep 20, and ProblemList adds "and 5 more".
  if (listed_.size() < kMaxListedProblems) listed_.push_back(std::move(p));
}

int ManifestChecker::SeenValues::FirstLine(std::string_view value, int line) {
  // Growing before the table passes half full keeps an empty slot reachable, so the probe below
  // always ends. The first call grows 0 slots to 64, and the 33rd value grows 64 to 128.
  if ((used_ + 1) * 2 > slots_.size()) grow();
  const std::uint64_t h = std::hash<std::string_view>{}(value);
  const std::size_t mask = slots_.size() - 1;
  // Linear probing from the hash's low bits; the mask works because sizes stay powers of two (64,
  // doubled).
  for (std::size_t i = h & mask;; i = (i + 1) & mask) {
    Slot& s = slots_[i];
    // A line of 0 marks an empty slot. The new value is stored as an offset and size into text_,
    // and 0 tells the caller it is new.
    if (s.line == 0) {
      s = {h, static_cast<std::uint32_t>(text_.size()), static_cast<std::uint32_t>(value.size()), line};
      text_.append(value);
      ++used_;
      return 0;
    }
    // The stored hash is compared first, so the text comparison runs only on a probable match.
    if (s.hash == h && std::string_view(text_).substr(s.offset, s.size) == value) return s.line;
  }
}

void ManifestChecker::SeenValues::grow() {
  std::vector<Slot> old =
      std::exchange(slots_, std::vector<Slot>(std::max<std::size_t>(64, slots_.size() * 2)));
  const std::size_t mask = slots_.size() - 1;
  for (const Slot& s : old) {
    if (s.line == 0) continue;
    std::size_t i = s.hash & mask;
    while (slots_[i].line != 0) i = (i + 1) & mask;
    slots_[i] = s;
  }
}

void ManifestChecker::unique(SeenValues& seen, const ManifestRow& row, Column col) {
  const std::string& v = row.cells[col];
  // Blank cells are never recorded, so many blank values are not duplicates.
  if (v.empty()) return;
  if (const int first = seen.FirstLine(v, row.line); first != 0) {
    Add({row.line, std::string(kColumnNames[col]),
         fmt::format("{} is also on the row of line {}", util::Quote(util::EscapeControls(v)), first), v});
  }
}

void ManifestChecker::Check(const ManifestRow& row) {
  std::set<std::pair<std::string, std::string>> said;
  auto add = [&](std::string column, std::string message) {
    // A column and message already said for this row is dropped, so a problem reported by more
    // than one check is listed once.
    if (!said.emplace(column, message).second) return;
    std::optional<std::string> value;
    // The cell's value goes with the problem, except for the password, whose value stays null.
    if (auto c = ColumnFor(column); c && *c != kPassword) value = row.cells[*c];
    Add({row.line, std::move(column), std::move(message), std::move(value)});
  };
  // Columns already reported for their text; the request checks below skip their problems for
  // these columns.
  std::array<bool, kColumnCount> badText{};
  for (int i = 0; i < kColumnCount; ++i) {
    const std::string& v = row.cells[i];
    // Printable ASCII, nearly every cell of a real manifest, is valid text without a control.
    if (std::all_of(v.begin(), v.end(), [](char ch) { return ch >= 0x20 && ch < 0x7f; })) continue;
    // A cell that util::ValidUTF8 does not give back unchanged is reported as invalid, and its
    // control check is skipped.
    if (util::ValidUTF8(v) != v) {
      add(std::string(kColumnNames[i]), "is not valid UTF-8 text");
      badText[i] = true;
      continue;
    }
    std::string rest = v;
    // A line break is fine inside an address; nowhere else.
    if (i == kAddress) std::erase_if(rest, [](char ch) { return ch == '\n' || ch == '\r'; });
    if (util::HasControlChar(rest)) {
      // The password's message leaves its value out.
      add(std::string(kColumnNames[i]), i == kPassword
                                            ? "holds a control character"
                                            : fmt::format("{} holds a control character", util::Quote(v)));
      badText[i] = true;
    }
  }
  RowRequests& req = scratch_;
  FillRequests(row, settings_, req);
  // FillRequests left ValidUntil empty because the cell did not parse.
  if (!row.cells[kValidUntil].empty() && !req.document.ValidUntil) {
    add("validuntil", fmt::format("{} is not an RFC 3339 time (such as 2027-12-31T23:59:59Z)",
                                  util::Quote(util::EscapeControls(row.cells[kValidUntil]))));
  }
  if (row.cells[kDocumentType].empty() && req.document.DocumentType.empty()) {
    add("documenttype", "missing (and the environment sets no documents.defaultDocumentType)");
  }
  // Generated passwords are made later; the check only needs one to be there.
  if (!settings_.PasswordsFromManifest()) req.partner.Password = "generated";
  for (const api::FieldProblem& fp : api::CheckDocumentRequest(req.document)) {
    const std::string col = columnOfField(fp.field);
    // An empty document type was already reported above with its own message.
    if (col == "documenttype" && req.document.DocumentType.empty()) continue;
    if (auto c = ColumnFor(col); c && badText[*c]) continue;
    add(col, fp.hint.empty() ? fp.message : fp.message + " (" + fp.hint + ")");
  }
  for (const api::FieldProblem& fp : api::CheckRegisterPartner(req.partner, settings_.strictJurisdiction)) {
    const std::string col = columnOfField(fp.field);
    if (auto c = ColumnFor(col); c && badText[*c]) continue;
    add(col, fp.hint.empty() ? fp.message : fp.message + " (" + fp.hint + ")");
  }
  // The scratch requests held the manifest's password; it is zeroed once checked.
  util::SecureZero(req.partner.Password.data(), req.partner.Password.size());
  // With strict jurisdiction off, only the row's line is collected here, for a warning.
  if (!row.cells[kJurisdiction].empty() && !api::IsKnownJurisdiction(row.cells[kJurisdiction]) &&
      !settings_.strictJurisdiction) {
    unknownJurisdiction_.push_back(row.line);
  }
  // Duplicates are looked for after the row's own checks, in the three columns that must differ
  // across rows.
  unique(documentNumbers_, row, kDocumentNumber);
  unique(taxIds_, row, kTaxId);
  unique(userNames_, row, kUserName);
}

std::string ManifestChecker::ProblemList() const {
  std::string out;
  for (const Problem& p : listed_) {
    std::string line = fmt::format("  line {}", p.line);
    if (!p.column.empty()) line += ", " + p.column;
    line += ": " + p.message;
    out += util::EscapeControls(line) + "\n";
  }
  if (count_ > listed_.size()) out += fmt::format("  and {} more\n", count_ - listed_.size());
  return out;
}

errs::error ManifestChecker::Verdict(const std::string& path) const {
  // No problems give an empty error; the plural "s" is dropped only for exactly one problem.
  if (count_ == 0) return {};
  return errs::WithHint(errs::UsageErrorf("manifest {} has {} problem{} (listed above); nothing was sent",
                                          path, count_, count_ == 1 ? "" : "s"),
                        "correct the manifest and run the same command again");
}

}  // namespace tamrix::onboard
