/*
 * The thread-local row and tax id are set by TraceRowScope and restored when it ends, so nested
 * scopes unwind correctly. RowTaggedWriter reads them on the writing thread to add members to each
 * JSON line.
 */
#include "onboard/row_trace.hpp"

#include <utility>

#include "util/strings.hpp"

namespace tamrix::onboard {

namespace {

// The row of the calling thread's requests; 0 outside a scope.
thread_local int currentRow = 0;
thread_local std::string currentTaxId;

}  // namespace

// std::exchange saves the enclosing scope's values, which the destructor puts back.
TraceRowScope::TraceRowScope(int row, std::string_view taxId)
    : previousRow_(std::exchange(currentRow, row)),
      previousTaxId_(std::exchange(currentTaxId, std::string(taxId))) {}

TraceRowScope::~TraceRowScope() {
  currentRow = previousRow_;
  currentTaxId = std::move(previousTaxId_);
}

errs::Result<void> RowTaggedWriter::Write(std::string_view data) {
  // Outside any scope the data passes through unchanged.
  if (currentRow == 0) return inner_.Write(data);
  std::string members = ",\"row\":" + std::to_string(currentRow) + ",\"taxId\":";
  util::AppendJSONString(members, currentTaxId);
  std::string out;
  out.reserve(data.size() + members.size() * 2);
  while (!data.empty()) {
    const std::size_t end = data.find('\n');
    std::string_view line = data.substr(0, end);
    // A final piece without a line feed is consumed whole and gets no line feed added.
    data.remove_prefix(end == std::string_view::npos ? data.size() : end + 1);
    // An object with members of its own gets ours before its closing brace.
    if (line.size() > 2 && line.front() == '{' && line.back() == '}') {
      out.append(line.substr(0, line.size() - 1));
      out += members;
      out += '}';
    } else {
      out.append(line);
    }
    if (end != std::string_view::npos) out += '\n';
  }
  return inner_.Write(out);
}

}  // namespace tamrix::onboard
