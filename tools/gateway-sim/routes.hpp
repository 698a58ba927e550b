// The HTTP side of the simulator: routes of the API port (with fault injection and the request
// record) and of the control port, on cpp-httplib servers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include <httplib.h>

#include "faults.hpp"
#include "gateway.hpp"
#include "rate_limit.hpp"

namespace tamrix::sim {

// A flag that ends injected delays early when the simulator shuts down.
class StopSignal {
 public:
  void Stop();
  // Waits for `d` or until Stop, whichever comes first.
  void WaitFor(std::chrono::milliseconds d);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
};

// Settings shared by both listeners: a larger worker pool (delayed answers and idle keep-alive
// connections each hold a worker) and a short keep-alive wait so shut-down is quick. Without
// `keepAlive` every answer closes its connection: a client that reuses a connection silently
// sends the request again when that connection dies without an answer (libcurl does), which
// would hide a "close" fault from it.
void ConfigureServer(httplib::Server& svr, bool keepAlive);

// Serves the gateway API on `svr`: every request is recorded, then answered 429 when `limit`
// refuses it, else by the first matching fault entry or by the gateway.
void InstallAPIRoutes(httplib::Server& svr, Gateway& gw, FaultQueue& faults, StopSignal& stop,
                      RateLimiter& limit);

// Serves the control API (/_sim/...) on `svr`.
void InstallControlRoutes(httplib::Server& svr, Gateway& gw, FaultQueue& faults);

}  // namespace tamrix::sim
