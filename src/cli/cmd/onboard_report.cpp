#include "cli/cmd/onboard_report.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "util/strings.hpp"
#include "util/timeutil.hpp"

namespace tamrix::cli {

namespace {

// The columns of a dry run's plan as CSV.
constexpr std::string_view kPlanCSVColumns[] = {"row",    "companyName", "taxId", "documentNumber",
                                                "action", "detail"};

std::string_view actionName(onboard::Outcome o) {
  switch (o) {
    case onboard::Outcome::Skipped:
      return "skip";
    case onboard::Outcome::Changed:
      return "changed";
    case onboard::Outcome::Unknown:
      return "unknown";
    default:
      return "send";
  }
}

// A row's error code in the report: none for a row that is done, nor for one a stop left.
std::string errorCodeShown(const onboard::RowResult& r) {
  if (r.outcome == onboard::Outcome::Registered || r.outcome == onboard::Outcome::Skipped) return {};
  if (r.outcome == onboard::Outcome::NotStarted && errs::AsError(r.error) == nullptr) return {};
  return onboard::ErrorCodeOf(r.error);
}

// "line 3, 7 and 9" for at most 20 rows, then "and N more".
std::string rowLines(const std::vector<int>& lines) {
  constexpr std::size_t kShown = 20;
  std::vector<std::string> shown;
  for (std::size_t i = 0; i < lines.size() && i < kShown; ++i) shown.push_back(std::to_string(lines[i]));
  std::string out = fmt::format("{} {}", lines.size() == 1 ? "line" : "lines", fmt::join(shown, ", "));
  if (lines.size() > shown.size()) out += fmt::format(" and {} more", lines.size() - shown.size());
  return out;
}

// Whether rerunning the same command can finish the row as it is: the gateway refused its values
// (a 4xx other than 401, 408 and 429) or the row changed, and the manifest needs fixing first.
bool rerunFixes(const onboard::RowResult& r) {
  if (r.outcome == onboard::Outcome::Changed) return false;
  if (r.outcome != onboard::Outcome::Failed) return true;
  const errs::Error* rec = errs::AsError(r.error);
  const int status = rec != nullptr ? rec->HTTPStatus : 0;
  if (status >= 400 && status < 500) return status == 401 || status == 408 || status == 429;
  return rec == nullptr || rec->Cat != errs::CatUsage;
}

// What to do about the rows that did not finish: which a rerun retries, which need the manifest
// (or a file) fixed first.
std::string rerunHint(const onboard::RunResult& r) {
  std::vector<int> retry, fix;
  for (const onboard::RowResult& row : r.rows) {
    if (row.outcome == onboard::Outcome::Registered || row.outcome == onboard::Outcome::Skipped ||
        row.outcome == onboard::Outcome::Unknown) {
      continue;
    }
    (rerunFixes(row) ? retry : fix).push_back(row.line);
  }
  std::vector<std::string> parts;
  if (!retry.empty()) {
    parts.push_back(fmt::format(
        "rerun the same command to retry the rows of {} (network, gateway or not started)", rowLines(retry)));
  }
  if (!fix.empty()) {
    parts.push_back(
        fmt::format("fix the rows of {} in the manifest first (refused by the gateway, or changed): "
                    "the report says why",
                    rowLines(fix)));
  }
  if (parts.empty()) return "rerun the same command to retry the rows that did not finish";
  return fmt::format("{}", fmt::join(parts, "; "));
}

}  // namespace

std::string PlanText(const onboard::PlanEntry& e) {
  const auto& c = e.row.cells;
  return util::EscapeControls(fmt::format("line {}: {} ({}, tax id {}, document {}): {}", e.row.line,
                                          actionName(e.action), c[onboard::kCompanyName], c[onboard::kTaxId],
                                          c[onboard::kDocumentNumber], e.detail));
}

// Written directly: a plan can have a hundred thousand rows, and building a JSON document per row
// would cost more than reading and checking the manifest.
std::string PlanJSON(const onboard::PlanEntry& e) {
  const auto& c = e.row.cells;
  const onboard::RowRequests& req = e.requests;
  std::string out;
  out.reserve(1024);
  // A member follows a comma unless it opens its object.
  auto member = [&out](std::string_view key, std::string_view value) {
    if (out.back() != '{') out += ',';
    util::AppendJSONString(out, key);
    out += ':';
    util::AppendJSONString(out, value);
  };
  out += "{\"row\":" + std::to_string(e.row.line);
  member("companyName", c[onboard::kCompanyName]);
  member("taxId", c[onboard::kTaxId]);
  member("documentNumber", c[onboard::kDocumentNumber]);
  member("action", actionName(e.action));
  member("detail", e.detail);
  out += ",\"document\":{";
  member("DocumentNumber", req.document.DocumentNumber);
  member("TaxId", req.document.TaxID);
  member("DocumentType", req.document.DocumentType);
  if (req.document.ValidUntil) member("ValidUntil", util::FormatRFC3339(*req.document.ValidUntil));
  if (!req.document.FilePath.empty()) member("File", req.document.FilePath);
  out += "},\"partner\":{";
  for (const api::PartnerField& f : api::kPartnerFields) {
    if (f.member != &api::RegisterPartnerRequest::Password) member(f.jsonKey, req.partner.*(f.member));
  }
  out += "}}";
  return out;
}

std::string PlanCSVHeader() {
  std::string out;
  output::AppendCsvRecord(out,
                          std::vector<std::string>(std::begin(kPlanCSVColumns), std::end(kPlanCSVColumns)));
  return out;
}

std::string PlanCSV(const onboard::PlanEntry& e) {
  const auto& c = e.row.cells;
  std::string out;
  output::AppendCsvRecord(out, std::vector<std::string>{std::to_string(e.row.line), c[onboard::kCompanyName],
                                                        c[onboard::kTaxId], c[onboard::kDocumentNumber],
                                                        std::string(actionName(e.action)), e.detail});
  return out;
}

output::Value ReportValue(const std::vector<onboard::RowResult>& rows) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const onboard::RowResult& r : rows) {
    out.push_back({{"row", r.line},
                   {"companyName", r.companyName},
                   {"taxId", r.taxId},
                   {"documentNumber", r.documentNumber},
                   {"documentId", r.documentId},
                   {"outcome", onboard::OutcomeName(r.outcome)},
                   {"errorCode", errorCodeShown(r)},
                   {"message", onboard::RowMessage(r)},
                   {"requestId", r.requestId}});
  }
  return output::Value::Of(std::move(out));
}

// "1 failed, 2 unknown" for the counts that are not zero; empty when all are.
std::string unfinishedCounts(const onboard::RunCounts& c) {
  std::vector<std::string> bad;
  if (c.failed > 0) bad.push_back(fmt::format("{} failed", c.failed));
  if (c.unknown > 0) bad.push_back(fmt::format("{} unknown", c.unknown));
  if (c.changed > 0) bad.push_back(fmt::format("{} changed", c.changed));
  if (c.notStarted > 0) bad.push_back(fmt::format("{} not started", c.notStarted));
  return fmt::format("{}", fmt::join(bad, ", "));
}

std::string StatusLine(const onboard::RunResult& r, std::string_view manifest) {
  const onboard::RunCounts c = onboard::CountOutcomes(r);
  std::string line =
      fmt::format("{}: {} of {} partner{} registered", manifest, c.onboarded, c.rows, c.rows == 1 ? "" : "s");
  if (const std::string bad = unfinishedCounts(c); !bad.empty()) line += "; " + bad;
  return util::EscapeControls(line);
}

std::string SummaryLine(const onboard::RunResult& r) {
  const onboard::RunCounts c = onboard::CountOutcomes(r);
  // An interrupted run says so first: what it did and what is left follow.
  std::string line = fmt::format("{}{} of {} partner{} onboarded", r.interrupted ? "interrupted: " : "",
                                 c.onboarded, c.rows, c.rows == 1 ? "" : "s");
  if (c.earlier > 0) line += fmt::format(" ({} already done)", c.earlier);
  const std::string bad = unfinishedCounts(c);
  if (bad.empty()) return line;
  // What to do next depends on why each row did not finish: the hint says it, row by row (a
  // rerun does not help a row the gateway refused).
  return line + "; " + bad + ": see the report";
}

errs::error BatchError(const onboard::RunResult& r, std::string_view signIn) {
  const std::string summary = SummaryLine(r);
  if (r.interrupted) return errs::error::plain(summary, errs::error::canceled());
  const onboard::RowResult* first = nullptr;
  bool unknown = false;
  for (const onboard::RowResult& row : r.rows) {
    unknown = unknown || row.outcome == onboard::Outcome::Unknown;
    const bool done = row.outcome == onboard::Outcome::Registered || row.outcome == onboard::Outcome::Skipped;
    if (first == nullptr && !done && errs::ExitCodeFor(row.error) != 0) first = &row;
  }
  if (first == nullptr) return {};
  std::string hint = rerunHint(r);
  if (r.authExpired) {
    hint = fmt::format(
        "the sign-in expired during the run: sign in again (`{}`) and rerun the same command; nothing is "
        "lost",
        signIn);
  } else if (unknown) {
    std::vector<int> lines;
    for (const onboard::RowResult& row : r.rows) {
      if (row.outcome == onboard::Outcome::Unknown) lines.push_back(row.line);
    }
    const std::string others = rerunHint(r);
    hint = fmt::format(
        "check on the gateway whether the rows of {} (reported unknown) took effect, then rerun with "
        "--resend-unknown to send them again{}",
        rowLines(lines),
        others.starts_with("rerun the same command to retry the rows that did not") ? "" : "; " + others);
  }
  const int code = errs::ExitCodeFor(first->error);
  const auto cat = code >= errs::CatInternal && code <= errs::CatBusy ? static_cast<errs::Category>(code)
                                                                      : errs::CatInternal;
  const errs::Error* rec = errs::AsError(first->error);
  return errs::WithHint(errs::New(cat, rec ? rec->Code : errs::Code::BatchIncomplete, summary), hint);
}

}  // namespace tamrix::cli
