// Injected faults: a thread-safe queue of entries, each aimed at one endpoint (or any), and the
// answers the answering modes produce.
#pragma once

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "errs/errs.hpp"
#include "http_types.hpp"

namespace tamrix::sim {

// How a faulted request is answered.
enum class FaultMode { Status, Delay, Close, Truncate, Redirect, Html, Echo, Raw };

// One queued fault entry.
struct Fault {
  std::string endpoint = "any";  // "login", "documents", "signup", "verify" or "any"
  FaultMode mode = FaultMode::Status;
  int count = 1;                   // requests left; -1 = for ever
  std::optional<int> status;       // the mode's default when absent
  int delayMs = 0;                 // for Delay
  std::optional<std::string> body; // the mode's default when absent
  HeaderList headers;              // added to the answer
};

// Reads a fault entry from the control API's JSON; errors are plain texts for a 400 answer.
errs::Result<Fault> FaultFromJSON(const nlohmann::json& j);
// The name of a mode as written in JSON ("truncate").
std::string_view ModeName(FaultMode m);

// The answer of the answering modes (Status, Redirect, Html, Echo, Raw, and Truncate, whose body
// the caller cuts short) to `req`. Not meaningful for Delay and Close.
HttpResponse FaultResponse(const Fault& f, const HttpRequest& req);

// The queue of fault entries, consumed in order.
class FaultQueue {
 public:
  void Add(Fault f);
  void Clear();
  // Takes one use of the first entry aimed at `endpoint` or at "any"; entries whose count runs
  // out leave the queue.
  std::optional<Fault> Take(std::string_view endpoint);

 private:
  std::mutex mu_;
  std::deque<Fault> entries_;
};

}  // namespace tamrix::sim
