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

// How a faulted request is answered. Delay, Cut and Drip let the gateway handle the request first
// (its state changes as for any request); the others answer in its place.
enum class FaultMode { Status, Delay, Close, Truncate, Redirect, Html, Echo, Raw, Endless, Cut, Drip };

// One queued fault entry.
struct Fault {
  std::string endpoint = "any";  // "login", "documents", "signup", "verify" or "any"
  FaultMode mode = FaultMode::Status;
  int count = 1;                    // requests left; -1 = for ever
  std::optional<int> status;        // the mode's default when absent
  int delayMs = 0;                  // for Delay and Drip (200 by default for Drip)
  std::optional<std::string> body;  // the mode's default when absent
  HeaderList headers;               // added to the answer
};

// Reads a fault entry from the control API's JSON; errors are plain texts for a 400 answer.
errs::Result<Fault> FaultFromJSON(const nlohmann::json& j);
// The name of a mode as written in JSON ("truncate").
std::string_view ModeName(FaultMode m);

// The answer of the answering modes (Status, Redirect, Html, Echo, Raw, Truncate, whose body the
// caller cuts short, and Endless, whose body is the start of what the caller streams for ever) to
// `req`. Not meaningful for Delay, Close, Cut and Drip.
HttpResponse FaultResponse(const Fault& f, const HttpRequest& req);

// A Cut answer: `answer.body` is all that is sent before the connection closes, while the
// Content-Length announces `declaredLength` bytes (always more).
struct CutAnswer {
  HttpResponse answer;
  std::size_t declaredLength = 0;
};
// The Cut answer to `req`, which the gateway answered with `handled`: the fault's status (201
// for documents and signup, 200 otherwise), the handled answer's headers, and the first half of
// its body (of a small JSON object when it has none), or the fault's "body" whole.
CutAnswer CutResponse(const Fault& f, const HttpRequest& req, const HttpResponse& handled);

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
