// A pause shared by the clients of a batch, and what a failed call says about its request.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

#include "errs/errs.hpp"

namespace tamrix::api {

// A pause shared by several clients (the workers of a batch).
class SharedPause {
 public:
  // Pauses every sharer until `until` (a later pause extends, an earlier one is ignored).
  void PauseUntil(std::chrono::steady_clock::time_point until);
  // Blocks until no pause is in force or `stop` is requested; false when stopped.
  bool Wait(std::stop_token stop) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  std::chrono::steady_clock::time_point until_{};
};

// Whether a failed call's request may have reached the gateway.
bool RequestMayHaveArrived(const errs::error& err);

}  // namespace tamrix::api
