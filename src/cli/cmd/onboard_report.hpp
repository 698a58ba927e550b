// How admin onboard shows what the batch returns: the dry run's plan, the report, the closing
// line and the command's error.
#pragma once

#include <string>
#include <string_view>

#include "errs/errs.hpp"
#include "onboard/batch.hpp"
#include "output/output.hpp"

namespace tamrix::cli {

// A plan entry as the line "line N: ACTION (COMPANY, tax id T, document D): DETAIL" (controls
// escaped, no line end), or as one JSON object on one line (row, companyName, taxId,
// documentNumber, action, detail, document, partner; the password left out).
std::string PlanText(const onboard::PlanEntry& e);
std::string PlanJSON(const onboard::PlanEntry& e);
// The same as a CSV line (row, companyName, taxId, documentNumber, action, detail; the requests
// are left to the JSON form), after PlanCSVHeader() once.
std::string PlanCSVHeader();
std::string PlanCSV(const onboard::PlanEntry& e);

// The report: one object per row with exactly row, companyName, taxId, documentNumber,
// documentId, outcome, errorCode, message, requestId.
output::Value ReportValue(const std::vector<onboard::RowResult>& rows);

// The closing line: "298 of 300 partners onboarded (12 already done); 1 failed, 1 unknown: see the
// report", after "interrupted: " when a stop ended the run.
std::string SummaryLine(const onboard::RunResult& r);

// The closing line of --status: "spring.csv: 298 of 300 partners registered; 1 unknown, 1 not
// started" (only the counts that are not zero after the semicolon).
std::string StatusLine(const onboard::RunResult& r, std::string_view manifest);

// The command's error for a finished run: absent when every row was registered or skipped;
// otherwise the summary line as the message, with the exit code of the first other row (130
// after an interrupt) and advice naming the rows a rerun retries apart from those whose manifest
// row needs fixing first; `signIn` is the command that signs the run's admin in again.
errs::error BatchError(const onboard::RunResult& r, std::string_view signIn);

}  // namespace tamrix::cli
