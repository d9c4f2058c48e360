// A point in time after which a blocking call gives up.
#pragma once

#include <algorithm>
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

}  // namespace transport
}  // namespace corvane
