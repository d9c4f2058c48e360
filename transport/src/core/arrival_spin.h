// How long a wait for the next notification polls before it sleeps. A sleep
// costs two wake-ups once the notification comes (the progress thread's,
// then the waiter's: 20-45 µs each here), which a request of a few hundred
// µs cannot hide; a poll costs a core. So the budget follows the arrivals:
// twice what the last wait took, where that was within the long budget, and
// the short one otherwise, so that a waiter whose peer went quiet polls only
// briefly before it sleeps.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>

namespace corvane {
namespace transport {

class ArrivalSpin {
 public:
  ArrivalSpin(std::chrono::nanoseconds shortest, std::chrono::nanoseconds longest)
      : shortest_(shortest), longest_(longest), last_ns_(longest.count() + 1) {}

  std::chrono::nanoseconds budget() const {
    const std::chrono::nanoseconds last(last_ns_.load(std::memory_order_relaxed));
    if (last > longest_) return shortest_;
    return std::clamp(2 * last, shortest_, longest_);
  }
  // A wait ended after `took`, with a notification or without one (its
  // deadline passed: the peer is quiet).
  void waited(std::chrono::nanoseconds took, bool arrived) {
    last_ns_.store(arrived ? took.count() : longest_.count() + 1, std::memory_order_relaxed);
  }

 private:
  const std::chrono::nanoseconds shortest_;
  const std::chrono::nanoseconds longest_;
  // Any thread of the application may wait.
  std::atomic<std::int64_t> last_ns_;
};

}  // namespace transport
}  // namespace corvane
