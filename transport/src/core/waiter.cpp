#include "core/waiter.h"

#include <algorithm>
#include <thread>

#include "os/cpu_relax.h"
#include "util/pacing.h"

namespace corvane {
namespace transport {

bool Waiter::poll_until(const std::function<bool(bool look)>& done, Deadline::Clock::time_point until) {
  // The dearer looks and the offer of the CPU are system calls, each dearer
  // than many polls: they go by the clock, which a poll reads anyway. The
  // first comes at once only when nobody looked for an interval: what a wait
  // is for mostly comes sooner, and a caller that waits in a loop (one
  // notification after another) would otherwise pay a look each time.
  const auto began = Deadline::Clock::now();
  auto look_at = first_look_due() ? began : began + kWaiterLookInterval;
  auto yield_at = began + kWaiterYieldInterval;
  for (;;) {
    const auto now = Deadline::Clock::now();
    const bool look = now >= look_at;
    if (look) look_at = now + kWaiterLookInterval;
    pass(look);
    if (done(look)) return true;
    if (now >= until) return false;
    if (now >= yield_at) {
      std::this_thread::yield();
      yield_at = now + kWaiterYieldInterval;
    } else {
      cpu_relax();
    }
  }
}

bool Waiter::nap_until(const std::function<bool(bool look)>& done, const Deadline& deadline) {
  for (std::chrono::microseconds nap = kWaitNap;;) {
    // Read before the look, so a change after it ends the sleep.
    const std::uint64_t seen = epoch();
    // A pass that completed something is followed by short naps again.
    if (pass(true) > 0) nap = kWaitNap;
    if (done(true)) return true;
    if (deadline.expired()) return false;
    sleep(seen, std::min(deadline.at(), Deadline::Clock::now() + nap));
    nap = std::min(nap * 2, kLongestWaitNap);
  }
}

}  // namespace transport
}  // namespace corvane
