// Rendering and audit-log throughput. Prints the time per item and a ratio against a reference
// measured in the same run, so the figures compare across machines. Never used as a pass/fail test.
//
//   bench_render [rows]      (default 10000)
#include <fcntl.h>
#include <unistd.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "logging/audit.hpp"
#include "output/output.hpp"
#include "rows.hpp"

using namespace tamrix;
using Clock = std::chrono::steady_clock;

namespace {

// Best of three runs after one warm-up run, in nanoseconds per item.
double perItem(int items, const std::function<void()>& run) {
  // The warm-up run is not timed, so one-time costs of the first call do not count toward the best
  // figure.
  run();
  double best = 0;
  for (int rep = 0; rep < 3; ++rep) {
    auto t0 = Clock::now();
    run();
    // Elapsed time is divided by `items`; the audit-log lambdas loop n times, so there too the
    // figure is per single line.
    double ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / items;
    // The first timed run seeds `best`, since the initial 0 would otherwise beat every
    // measurement; runs of 120, 110 and 115 ns give 110.
    if (rep == 0 || ns < best) best = ns;
  }
  return best;
}

// `refName` null: the reference's own row, which the summary leaves out.
void row(const char* name, double ns, double refNs, const char* refName = nullptr,
         const char* area = "render") {
  // The ratio is ns / refNs, so a reference row passed its own figure prints 1.00x.
  fmt::print("{:<34} {:>12.0f} ns/item {:>8.2f}x\n", name, ns, ns / refNs);
  // Only rows given a reference name reach the summary table; the reference rows pass none and
  // stay out of it.
  if (refName != nullptr)
    tamrix::bench::SummaryRow(area, name, fmt::format("{:.0f} ns/item", ns), refName, ns / refNs);
}

// These labels name the reference in summary rows: kDump for the render group, kRaw for the
// audit-log group.
constexpr const char* kDump = "compact JSON dump";
constexpr const char* kRaw = "open/write/close of a line";

// Builds n records: env alternates dev and prod by parity, and expired is true for every third
// index (0, 3, 6, ...).
nlohmann::ordered_json rows(int n) {
  auto list = nlohmann::ordered_json::array();
  for (int i = 0; i < n; ++i) {
    list.push_back({{"username", fmt::format("user{}@example.com", i)},
                    {"env", i % 2 ? "prod" : "dev"},
                    {"expiresAt", "2026-05-25T12:26:22.123Z"},
                    {"expired", i % 3 == 0}});
  }
  return list;
}

}  // namespace

int main(int argc, char** argv) {
  // atoi yields 0 for non-numeric text, which the check below refuses along with negative counts.
  const int n = argc > 1 ? std::atoi(argv[1]) : 10000;
  if (n <= 0) {
    std::fprintf(stderr, "usage: bench_render [rows > 0]\n");
    return 2;
  }
  // The tree is built once, outside timing, so each timed run measures only dumping or rendering
  // it.
  const output::Value value = output::Value::Of(rows(n));

  fmt::print("rendering a list of {} records (reference: a compact JSON dump of the same tree)\n", n);
  const double ref = perItem(n, [&] { (void)value.json().dump(); });
  row("reference dump", ref, ref);
  for (const char* format : {"json", "plain", "table"}) {
    row(format,
        perItem(n,
                [&] {
                  // A fresh writer in every run keeps output from piling up across the warm-up and
                  // timed runs.
                  util::StringWriter w;
                  (void)output::New(format, w)->Render(value);
                }),
        ref, kDump);
  }
  row("table, true colour",
      perItem(n,
              [&] {
                util::StringWriter w;
                (void)output::NewTableRenderer(w, {true, {tui::Profile::TrueColor, true}})->Render(value);
              }),
      ref, kDump);

  // The process id in the directory name keeps concurrent runs from sharing one log file.
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("tamrix-bench-{}", ::getpid());
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "audit.log").string();
  const logging::AuditEvent ev{.Command = "admin auth login",
                               .Env = "dev",
                               .Username = "alice",
                               .Method = "POST",
                               .URL = "/api/v1/identity/open/auth/token/login",
                               .Outcome = "ok"};
  // The line is encoded once here so the reference measures file I/O only, not encoding.
  const std::string line = logging::EncodeAuditLine(ev);

  fmt::print("\nappending {} audit lines (reference: open, write and close of a ready line)\n", n);
  const double rawRef = perItem(n, [&] {
    for (int i = 0; i < n; ++i) {
      // O_APPEND makes the file grow over every run; Append later writes to the same path.
      int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
      // A failed open or write aborts, so a broken reference never yields a figure.
      if (fd < 0 || ::write(fd, line.data(), line.size()) < 0) std::abort();
      ::close(fd);
    }
  });
  row("reference open/write/close", rawRef, rawRef);
  auto logger = logging::NewAuditLogger(true, path);
  if (!logger) {
    std::fprintf(stderr, "%s\n", logger.error().text().c_str());
    return 1;
  }
  row("AuditLogger::Append",
      perItem(n,
              [&] {
                for (int i = 0; i < n; ++i) (void)(*logger)->Append(ev);
              }),
      rawRef, kRaw, "audit log");
  row("encode only",
      perItem(n,
              [&] {
                for (int i = 0; i < n; ++i) (void)logging::EncodeAuditLine(ev);
              }),
      rawRef, kRaw, "audit log");
  // Removes the log and its directory; the early error return above leaves them in place.
  std::filesystem::remove_all(dir);
  return 0;
}
