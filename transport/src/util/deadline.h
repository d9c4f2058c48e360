// A point in time after which a blocking call gives up.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>

namespace corvane {
namespace transport {

class Deadline {
 public:
  using Clock = std::chrono::steady_clock;
  explicit Deadline(std::chrono::milliseconds limit) : at_(Clock::now() + limit) {}

  bool expired() const { return Clock::now() >= at_; }
  // Milliseconds left, rounded up, for poll(); 0 once expired.
  int poll_ms() const {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(at_ - Clock::now()).count();
    return static_cast<int>(std::clamp<decltype(left)>(left, 0, 1 << 30));
  }
  Clock::time_point at() const { return at_; }

 private:
  Clock::time_point at_;
};

// The steady clock in nanoseconds, for times kept in atomics.
inline std::int64_t steady_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Deadline::Clock::now().time_since_epoch()).count();
}

// Lets work through at most once per interval, whichever of several threads
// asks: for a look that costs a system call and need not come on every pass.
class Pacer {
 public:
  // True for the one caller whose turn it is.
  bool due(std::chrono::nanoseconds interval) {
    const std::int64_t now = steady_now_ns();
    std::int64_t last = last_ns_.load(std::memory_order_relaxed);
    return now - last >= interval.count() && last_ns_.compare_exchange_strong(last, now, std::memory_order_relaxed);
  }
  // The paced thing was done now, by whoever.
  void mark() { last_ns_.store(steady_now_ns(), std::memory_order_relaxed); }

 private:
  std::atomic<std::int64_t> last_ns_{0};
};

}  // namespace transport
}  // namespace corvane
