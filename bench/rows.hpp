// Rows of the one summary table bench/run-all prints: each benchmark appends its figures, tab
// separated, to the file $BENCH_ROWS names (nothing happens when it is unset).
#pragma once

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace tamrix::bench {

// `ratio` NaN: a figure without a reference.
inline void SummaryRow(std::string_view area, std::string_view what, std::string_view ours,
                       std::string_view reference, double ratio) {
  const char* path = std::getenv("BENCH_ROWS");
  if (path == nullptr || *path == '\0') return;
  if (std::FILE* f = std::fopen(path, "a")) {
    const std::string r = std::isnan(ratio) ? std::string("-") : fmt::format("{:.2f}x", ratio);
    fmt::print(f, "{}\t{}\t{}\t{}\t{}\n", area, what, ours, reference, r);
    std::fclose(f);
  }
}

}  // namespace tamrix::bench
