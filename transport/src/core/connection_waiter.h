// How a blocking call of a connection waits (a transfer's end, a region no
// longer in use, a notification, the peer's release of a region, bytes on
// the stream), by the policy of every wait (waiter.h). Its passes drive the
// connection's link and, now and then, its stream; while it spins, a
// progress thread keeps off the link (Link::PollerGuard). Without a progress
// thread its sleep ends when the link's armed descriptor or the stream has
// news (sleep_for_traffic()); with one, when the connection's WakeSignal,
// which the thread raises with everything it hands over, is raised.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "control/frame_channel.h"
#include "core/transfers.h"
#include "core/waiter.h"
#include "core/wake_signal.h"
#include "link/link.h"
#include "util/deadline.h"
#include "util/pacing.h"

namespace corvane {
namespace transport {

// One per blocking call, on its stack.
class ConnectionWaiter final : public Waiter {
 public:
  ConnectionWaiter(Link& link, FrameChannel& stream, Transfers& transfers, const WakeSignal& changed, Pacer& looks,
                   bool has_progress_thread)
      : link_(link),
        stream_(stream),
        transfers_(transfers),
        changed_(changed),
        looks_(looks),
        thread_(has_progress_thread) {}

  // True once `done` holds, false at the deadline. `done(look)` is asked
  // after every pass; `look` is true when the pass looked at the stream and
  // the clock, so a condition may afford a dearer look then.
  // While it spins it polls the link for `polled`.
  bool wait(const std::function<bool(bool look)>& done, const Deadline& deadline, std::chrono::nanoseconds spin,
            Link::Polled polled = Link::Polled::kOwnRequests);
  // wait() for a request its caller posted while it polled the link
  // already: the spin goes on under `polling`, which ends before a sleep.
  bool wait_polled(std::optional<Link::PollerGuard>& polling, const std::function<bool(bool look)>& done,
                   const Deadline& deadline, std::chrono::nanoseconds spin);
  // What the stream's last look found.
  FrameChannel::PumpState stream_state() const { return stream_state_; }

 private:
  std::uint32_t pass(bool look) override;
  // When the connection's waiters last looked an interval ago or more.
  bool first_look_due() override { return looks_.due(kWaiterLookInterval); }
  std::uint64_t epoch() const override { return changed_.epoch(); }
  // Until `until`, or news: the connection's signal moved from `seen`
  // (progress thread), or the link or the stream has some (none).
  void sleep(std::uint64_t seen, Deadline::Clock::time_point until) override;

  Link& link_;
  FrameChannel& stream_;
  Transfers& transfers_;
  const WakeSignal& changed_;
  Pacer& looks_;
  const bool thread_;
  FrameChannel::PumpState stream_state_ = FrameChannel::PumpState::kIdle;
};

}  // namespace transport
}  // namespace corvane
