// Token store cost per call on both backends, and the probe on a working Secret Service. Prints the
// time per call and a ratio against a reference measured in the same run, so the figures compare
// across machines. Never used as a pass/fail test.
//
//   bench_store [calls]        (default 100; file backend only without a session bus)
//   bench/store-run [calls]    the same inside a private keyring session (both backends)
//
// References: for the file backend, writing / reading the same tokens.json bytes directly (atomic
// replace, plain read); for the Secret Service, one raw item lookup on the bus.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include <fmt/format.h>

#include "rows.hpp"
#include "secret/store.hpp"
#include "util/fs.hpp"

using namespace tamrix;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kUsers = 20;  // entries already cached in the environment

// Mean time per call of `call(i)` over `calls` calls, in microseconds, after one warm-up call.
double perCall(int calls, const std::function<void(int)>& call) {
  call(-1);
  auto t0 = Clock::now();
  for (int i = 0; i < calls; ++i) call(i);
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / calls;
}

void row(const std::string& name, double us, double refUs, std::string_view refName = {}) {
  fmt::print("{:<40} {:>10.1f} us/call {:>8.2f}x\n", name, us, us / refUs);
  if (!refName.empty())
    tamrix::bench::SummaryRow("token store", name, fmt::format("{:.1f} us/call", us), refName, us / refUs);
}

secret::Entry entry(const std::string& user) {
  return secret::Entry{"dev", user, std::string(900, 'a'), std::string(400, 'r'),
                       util::Time::FromUnix(1'900'000'000)};
}

void check(const errs::Result<void>& r) {
  if (!r) {
    std::fprintf(stderr, "bench_store: %s\n", r.error().text().c_str());
    std::exit(1);
  }
}

void benchBackend(const std::string& label, secret::Store& store, int calls, double refPut, double refGet,
                  std::string_view putRef, std::string_view getRef) {
  for (int u = 0; u < kUsers; ++u) check(store.Put(entry(fmt::format("user{}", u))));
  double put =
      perCall(calls, [&](int i) { check(store.Put(entry(fmt::format("user{}", (i + kUsers) % kUsers)))); });
  double get =
      perCall(calls, [&](int i) { (void)store.Get("dev", fmt::format("user{}", (i + kUsers) % kUsers)); });
  double find = perCall(std::max(1, calls / 10), [&](int) { (void)store.FindByEnv("dev"); });
  row(label + " Put", put, refPut, putRef);
  row(label + " Get", get, refGet, getRef);
  row(label + fmt::format(" FindByEnv ({} entries)", kUsers), find, refGet, getRef);
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::atoi(argv[1]) : 100;
  if (calls <= 0) {
    std::fprintf(stderr, "usage: bench_store [calls > 0]\n");
    return 2;
  }
  std::string dir =
      (std::filesystem::temp_directory_path() / fmt::format("tamrix-bench-store-{}", ::getpid())).string();
  std::string tokens = util::JoinPath(dir, "tokens.json");
  fmt::print("{:<40} {:>18} {:>9}\n", "operation", "time", "ratio");

  // File backend, against writing and reading the same file directly.
  {
    secret::Store store(tokens, nullptr);
    store.SetWarnFn([](std::string_view) {});
    for (int u = 0; u < kUsers; ++u) check(store.Put(entry(fmt::format("user{}", u))));
    std::string bytes = util::ReadFile(tokens).value_or("");
    std::string copy = util::JoinPath(dir, "reference.json");
    double refWrite = perCall(calls, [&](int) { check(util::WriteFileAtomic(copy, bytes, 0600)); });
    double refRead = perCall(calls, [&](int) { (void)util::ReadFile(copy); });
    row("reference: atomic write of tokens.json", refWrite, refWrite);
    row("reference: read of tokens.json", refRead, refRead);
    benchBackend("file", store, calls, refWrite, refRead, "atomic write of the file", "read of the file");
  }

  // Secret Service, against one raw lookup.
  auto keyring = secret::NewSecretServiceKeyring();
  if (auto probed = keyring->Probe(); !probed) {
    fmt::print("secret-service: skipped ({})\n", probed.error().text());
  } else {
    check(keyring->Set(secret::kServiceName, "dev/bench-ref", "x"));
    double refLookup =
        perCall(calls, [&](int) { (void)keyring->Get(secret::kServiceName, "dev/bench-ref"); });
    (void)keyring->Delete(secret::kServiceName, "dev/bench-ref");
    row("reference: one Secret Service lookup", refLookup, refLookup);

    double probe = perCall(std::max(1, calls / 10), [&](int) {
      secret::Store fresh(util::JoinPath(dir, "probe/tokens.json"), keyring);
      (void)fresh.Get("dev", "nobody");
    });
    row("secret-service probe + first Get", probe, refLookup, "one raw lookup");

    secret::Store store(util::JoinPath(dir, "kr/tokens.json"), keyring);
    benchBackend("secret-service", store, calls, refLookup, refLookup, "one raw lookup", "one raw lookup");
    for (int u = 0; u < kUsers; ++u) (void)store.Delete("dev", fmt::format("user{}", u));
  }

  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
