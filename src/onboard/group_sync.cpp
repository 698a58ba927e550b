/*
 * Counters under one mutex: written_ counts ended writes, synced_ the highest ticket covered by a
 * successful fsync, syncing_ whether an fsync is running, and failed_ keeps the errno of a failed
 * one. A writer calls Wrote after its write, then WaitDurable with its ticket.
 */
#include "onboard/group_sync.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "util/fs.hpp"

namespace tamrix::onboard {

std::uint64_t GroupSync::Wrote() {
  std::lock_guard lock(mu_);
  return ++written_;
}

errs::Result<void> GroupSync::WaitDurable(int fd, const std::string& path, std::uint64_t ticket) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (failed_ != 0) return errs::fail(util::OsError("sync", path, failed_));
    if (synced_ >= ticket) return {};
    if (syncing_) {
      cv_.wait(lock);
      continue;
    }
    // This waiter syncs for everyone written so far; those who write meanwhile ride on the next.
    syncing_ = true;
    const std::uint64_t target = written_;
    // The fsync runs unlocked, so writers keep writing meanwhile.
    lock.unlock();
    const int rc = ::fsync(fd);
    const int err = errno;
    lock.lock();
    syncing_ = false;
    if (rc != 0) failed_ = err;
    if (rc == 0) synced_ = std::max(synced_, target);
    cv_.notify_all();
  }
}

errs::Result<void> GroupSync::SyncAll(int fd, const std::string& path) {
  std::uint64_t last = 0;
  {
    std::lock_guard lock(mu_);
    last = written_;
  }
  return WaitDurable(fd, path, last);
}

}  // namespace tamrix::onboard
