// How the progress thread meets callers that poll a fabric end or its wait
// set: once they begin, it stands by (polls nothing) for kStandBy before it
// naps, and it is told when they have just stopped, as they have often sent
// what the peer answers soon. The endpoint's pass and the wait set's keep
// one each.
#pragma once

#include <chrono>

#include "util/pacing.h"

namespace corvane {
namespace transport {

class StandBy {
 public:
  using Clock = std::chrono::steady_clock;

  // The pass found callers polling (`polled`) or not; true while the
  // thread stands by.
  bool update(bool polled, Clock::time_point now) {
    stopped_ = was_polled_ && !polled;
    if (polled && !was_polled_) until_ = now + kStandBy;
    was_polled_ = polled;
    return polled && now < until_;
  }
  // The last update() found the callers gone since the one before.
  bool stopped() const { return stopped_; }

 private:
  Clock::time_point until_{};
  bool was_polled_ = false;
  bool stopped_ = false;
};

}  // namespace transport
}  // namespace corvane
