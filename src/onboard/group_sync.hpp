// Group commit for the files of a batch, as a write-ahead log does it: lines written by several
// workers are made durable by one fsync that all of them wait for, instead of one fsync each in
// turn.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "errs/errs.hpp"

namespace tamrix::onboard {

class GroupSync {
 public:
  // Notes that a write to the file has ended; returns its ticket.
  std::uint64_t Wrote();
  // Returns once an fsync of `fd` that began after write `ticket` has ended: the first waiter runs
  // it for everyone written so far, the others wait for it. A failed fsync fails every later wait
  // too (the kernel may forget the failure).
  errs::Result<void> WaitDurable(int fd, const std::string& path, std::uint64_t ticket);
  // Everything written so far made durable.
  errs::Result<void> SyncAll(int fd, const std::string& path);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t written_ = 0, synced_ = 0;
  bool syncing_ = false;
  int failed_ = 0;  // errno of a failed fsync
};

}  // namespace tamrix::onboard
