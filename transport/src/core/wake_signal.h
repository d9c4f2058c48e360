// What a connection's sleeping waiters wait on: raised whenever something a
// blocking call may wait for has changed (a transfer ended, a notification
// came, the peer released a region, the connection ended). A waiter reads
// the epoch, looks at its condition, then sleeps until the epoch moves, so a
// change between its look and its sleep is never missed.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "util/deadline.h"

namespace corvane {
namespace transport {

class WakeSignal {
 public:
  std::uint64_t epoch() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return epoch_;
  }
  void raise() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      ++epoch_;
      if (sleepers_ == 0) return;
    }
    changed_.notify_all();
  }
  // Until the epoch is no longer `seen`, or `until`.
  void sleep(std::uint64_t seen, Deadline::Clock::time_point until) const {
    std::unique_lock<std::mutex> lock(mutex_);
    ++sleepers_;
    changed_.wait_until(lock, until, [&] { return epoch_ != seen; });
    --sleepers_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::uint64_t epoch_ = 0;
  mutable unsigned sleepers_ = 0;
};

}  // namespace transport
}  // namespace corvane
