// How every blocking call of a connection waits for what it needs (a
// transfer's end, a region no longer in use, a notification, the peer's
// release of a region, bytes on the stream): one policy for them all.
//
// The waiter looks at its condition, and while it holds not:
//  - it drives the connection itself for a spin budget (the link's progress
//    and, now and then, the stream), as what it waits for tends to come
//    soon and a wake-up costs more than a poll; a progress thread keeps off
//    the link meanwhile (Link::PollerGuard);
//  - then it sleeps, in naps that grow from kWaitNap to kLongestWaitNap
//    (short again after a pass that completed something), and drives a pass
//    after each. Without a progress thread nobody else moves the
//    connection, and a nap ends early when the link's armed descriptor or
//    the stream has news (sleep_for_traffic()). With one, that thread moves
//    it, and a nap ends early when the connection's WakeSignal, which the
//    thread raises with everything it hands over, is raised;
//  - it gives up at its deadline.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "control/frame_channel.h"
#include "core/transfers.h"
#include "core/wake_signal.h"
#include "link/link.h"
#include "util/deadline.h"

namespace corvane {
namespace transport {

// One per blocking call, on its stack.
class ConnectionWaiter {
 public:
  ConnectionWaiter(Link& link, FrameChannel& stream, Transfers& transfers, const WakeSignal& changed,
                   bool has_progress_thread)
      : link_(link), stream_(stream), transfers_(transfers), changed_(changed), thread_(has_progress_thread) {}

  // True once `done` holds, false at the deadline. `done(look)` is asked
  // after every pass; `look` is true when the pass looked at the stream and
  // the clock, so a condition may afford a dearer look then.
  bool wait(const std::function<bool(bool look)>& done, const Deadline& deadline, std::chrono::nanoseconds spin);
  // wait() for a request its caller posted while it polled the link
  // already: the spin goes on under `polling`, which ends before a sleep.
  bool wait_polled(std::optional<Link::PollerGuard>& polling, const std::function<bool(bool look)>& done,
                   const Deadline& deadline, std::chrono::nanoseconds spin);
  // What the stream's last look found.
  FrameChannel::PumpState stream_state() const { return stream_state_; }

 private:
  // Passes until `done` or `until`; true when done.
  bool poll_until(const std::function<bool(bool look)>& done, Deadline::Clock::time_point until);
  // Returns how many requests completed.
  std::uint32_t pass(bool look);
  // Until `until`, or news: the connection's signal moved from `seen`
  // (progress thread), or the link or the stream has some (none).
  void sleep(std::uint64_t seen, Deadline::Clock::time_point until);

  Link& link_;
  FrameChannel& stream_;
  Transfers& transfers_;
  const WakeSignal& changed_;
  const bool thread_;
  FrameChannel::PumpState stream_state_ = FrameChannel::PumpState::kIdle;
};

}  // namespace transport
}  // namespace corvane
