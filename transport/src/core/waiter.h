// How every blocking call waits for what it needs, whatever it waits on (a
// connection's transfer, region, notification or stream bytes; the next
// notification of any connection of a context): one policy for them all.
//
// The waiter looks at its condition, and while it holds not:
//  - it drives what it waits on itself for a spin budget, as what it waits
//    for tends to come soon and a wake-up costs more than a poll; the dearer
//    looks (the stream, the clock's limits) come every kWaiterLookInterval,
//    the first at once only where nobody looked for an interval
//    (first_look_due()), as most waits end sooner;
//  - then it sleeps, in naps that grow from kWaitNap to kLongestWaitNap
//    (short again after a pass that completed something), and drives a pass
//    after each. A nap ends early when what it waits on has news: an epoch
//    that a progress thread moves with everything it hands over, or, without
//    a progress thread, traffic on the descriptors that the sleep arms;
//  - it gives up at its deadline.
// What it waits on gives the three steps it takes: a pass, the epoch, the
// sleep (ConnectionWaiter, and the context's own).
#pragma once

#include <cstdint>
#include <functional>

#include "util/deadline.h"

namespace corvane {
namespace transport {

class Waiter {
 protected:
  ~Waiter() = default;

  // One pass without blocking over what the wait depends on; returns how
  // many requests it completed. `look` asks for the dearer looks too (the
  // stream, the clock), which a pass makes now and then.
  virtual std::uint32_t pass(bool look) = 0;
  // Read before the last look ahead of a sleep, which ends once it moved.
  virtual std::uint64_t epoch() const = 0;
  // Until `until`, or news since `seen` was read.
  virtual void sleep(std::uint64_t seen, Deadline::Clock::time_point until) = 0;
  // Whether a spin's first pass makes the dearer looks (otherwise they come
  // from one interval on): where others look at the same things, only when
  // nobody has for an interval.
  virtual bool first_look_due() { return false; }

  // Passes until `done` or `until`; true when done. `done(look)` is asked
  // after every pass, `look` as the pass had it.
  bool poll_until(const std::function<bool(bool look)>& done, Deadline::Clock::time_point until);
  // Naps and passes until `done`, true, or the deadline, false.
  bool nap_until(const std::function<bool(bool look)>& done, const Deadline& deadline);
};

}  // namespace transport
}  // namespace corvane
