// The -v trace of a batch, where several rows are sent at once: each JSON trace line says which
// row and which tax id its request belongs to.
#pragma once

#include <string>
#include <string_view>

#include "errs/errs.hpp"
#include "util/io.hpp"

namespace tamrix::onboard {

// Names the row the calling thread sends requests for, while the object lives (a worker opens
// one around each step of a row).
class TraceRowScope {
 public:
  TraceRowScope(int row, std::string_view taxId);
  ~TraceRowScope();
  TraceRowScope(const TraceRowScope&) = delete;
  TraceRowScope& operator=(const TraceRowScope&) = delete;

 private:
  int previousRow_;
  std::string previousTaxId_;
};

// A writer for trace lines: every JSON line (one that starts with "{" and ends with "}") written
// while a TraceRowScope is open on the writing thread gets "row" and "taxId" as its last
// members; other lines, and lines written outside a scope, pass as they are. One write of the
// data is one write to `inner`.
class RowTaggedWriter final : public util::Writer {
 public:
  explicit RowTaggedWriter(util::Writer& inner) : inner_(inner) {}
  errs::Result<void> Write(std::string_view data) override;
  int Fd() const override { return inner_.Fd(); }

 private:
  util::Writer& inner_;
};

}  // namespace tamrix::onboard
