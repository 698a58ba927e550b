#include "api/pause.hpp"

#include <string>

namespace tamrix::api {

void SharedPause::PauseUntil(std::chrono::steady_clock::time_point until) {
  {
    std::lock_guard lock(mu_);
    if (until <= until_) return;
    until_ = until;
  }
  cv_.notify_all();
}

bool SharedPause::Wait(std::stop_token stop) const {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    const auto until = until_;
    if (std::chrono::steady_clock::now() >= until) return true;
    cv_.wait_until(lock, stop, until, [&] { return until_ != until; });
  }
  return false;
}

bool RequestMayHaveArrived(const errs::error& err) {
  if (!err) return false;
  const std::string text = err.text();
  for (const char* never :
       {"Could not connect", "Couldn't connect", "Connection refused", "resolve host", "Could not resolve"}) {
    if (text.find(never) != std::string::npos) return false;
  }
  const errs::Error* rec = errs::AsError(err);
  return rec == nullptr || rec->Cat == errs::CatNetwork || rec->Cat == errs::CatServer ||
         errs::IsCanceled(err);
}

}  // namespace tamrix::api
