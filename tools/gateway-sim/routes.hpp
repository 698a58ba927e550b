// The HTTP side of the simulator: routes of the API port (with fault injection and the request
// record) and of the control port, on cpp-httplib servers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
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
// would hide a "close" fault from it. Returns where the server's listening socket is noted once it
// is bound (-1 before), for ListenWithFullBacklog.
std::shared_ptr<const int> ConfigureServer(httplib::Server& svr, bool keepAlive);

// cpp-httplib listens with a backlog of 5, fixed when the library was built: of more connections
// opened at once (a batch with --parallel 8), the kernel drops the rest, and their clients try
// again only a second later. Listening again on the bound socket raises the backlog to the most
// the system allows.
void ListenWithFullBacklog(int listening);

// Serves the gateway API on `svr`: every request is recorded, then answered 429 when `limit`
// refuses it, else by the first matching fault entry or by the gateway.
void InstallAPIRoutes(httplib::Server& svr, Gateway& gw, FaultQueue& faults, StopSignal& stop,
                      RateLimiter& limit);

// Serves the control API (/_sim/...) on `svr`.
void InstallControlRoutes(httplib::Server& svr, Gateway& gw, FaultQueue& faults);

}  // namespace tamrix::sim
