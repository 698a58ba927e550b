// Gateway transport benchmark: sequential calls through one client (one connection kept open),
// and how long a transfer takes to end after a stop request. Driven by bench/transport.sh, which
// starts the simulator, measures curl on the same requests and prints the ratio table.
// Never used as a pass/fail test.
//
//   bench_transport BASE_URL CONTROL_URL CALLS
// prints "calls_ns <total>" and "cancel_ns <median> <min> <max>" (nanoseconds).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "api/client.hpp"

using namespace tamrix;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// One control call to the simulator (plain HTTP).
bool control(const std::string& url, const std::string& body) {
  auto http = api::NewCurlHttpClient(5s, true);
  api::HttpRequest req{"POST", url, {{"Content-Type", "application/json"}}, body};
  auto resp = http->Send(req, {}).response;
  return resp && resp->status / 100 == 2;
}

int64_t sequentialCalls(const api::Client& c, int calls) {
  auto t0 = Clock::now();
  for (int i = 0; i < calls; ++i) {
    // An unknown token: the gateway answers 400 at once, the same answer curl gets.
    auto r = c.VerifyPartnerEmail({}, "bench-token-" + std::to_string(i));
    const errs::Error* rec = r ? nullptr : errs::AsError(r.error());
    if (rec == nullptr || rec->HTTPStatus != 400) {
      fmt::print(stderr, "unexpected result: {}\n", r ? "success" : r.error().text());
      std::exit(1);
    }
  }
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count();
}

// Time from request_stop() to the call's return while the answer is held back for 5 s.
int64_t cancelOnce(const api::Client& c, const std::string& controlURL) {
  if (!control(controlURL + "/_sim/faults", R"({"endpoint":"verify","mode":"delay","delayMs":5000})")) {
    fmt::print(stderr, "cannot add a delay fault\n");
    std::exit(1);
  }
  std::stop_source src;
  Clock::time_point stopped;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(100ms);
    stopped = Clock::now();
    src.request_stop();
  });
  auto r = c.VerifyPartnerEmail(src.get_token(), "bench-cancel");
  auto ended = Clock::now();
  stopper.join();
  if (r || !errs::IsCanceled(r.error())) {
    fmt::print(stderr, "the call was not cancelled\n");
    std::exit(1);
  }
  return std::chrono::duration_cast<std::chrono::nanoseconds>(ended - stopped).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    fmt::print(stderr, "usage: bench_transport BASE_URL CONTROL_URL CALLS\n");
    return 2;
  }
  const std::string base = argv[1], controlURL = argv[2];
  const int calls = std::atoi(argv[3]);
  auto c = api::NewClient(base, 30s, 0, true, nullptr, nullptr);
  if (!c) {
    fmt::print(stderr, "{}\n", c.error().text());
    return 1;
  }
  sequentialCalls(*c, 5);  // warm-up: load libcurl, open the connection
  fmt::print("calls_ns {}\n", sequentialCalls(*c, calls));

  std::vector<int64_t> cancels;
  for (int i = 0; i < 5; ++i) cancels.push_back(cancelOnce(*c, controlURL));
  std::sort(cancels.begin(), cancels.end());
  fmt::print("cancel_ns {} {} {}\n", cancels[cancels.size() / 2], cancels.front(), cancels.back());
  return 0;
}
