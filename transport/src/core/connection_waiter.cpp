#include "core/connection_waiter.h"

#include <algorithm>
#include <thread>

#include "core/caller_sleep.h"
#include "os/cpu_relax.h"
#include "util/pacing.h"

namespace corvane {
namespace transport {

bool ConnectionWaiter::wait(const std::function<bool(bool look)>& done, const Deadline& deadline,
                            std::chrono::nanoseconds spin) {
  if (done(true)) return true;
  std::optional<Link::PollerGuard> polling;
  if (spin.count() > 0) polling.emplace(link_);
  return wait_polled(polling, done, deadline, spin);
}

bool ConnectionWaiter::wait_polled(std::optional<Link::PollerGuard>& polling,
                                   const std::function<bool(bool look)>& done, const Deadline& deadline,
                                   std::chrono::nanoseconds spin) {
  if (polling) {
    const auto spin_end =
        std::min(deadline.at(), Deadline::Clock::now() + std::chrono::duration_cast<Deadline::Clock::duration>(spin));
    if (poll_until(done, spin_end)) return true;
    // A progress thread moves the connection while this one sleeps.
    polling.reset();
  }
  for (std::chrono::microseconds nap = kWaitNap;;) {
    // Read before the look, so a change after it ends the sleep.
    const std::uint64_t seen = changed_.epoch();
    // A pass that completed something is followed by short naps again.
    if (pass(true) > 0) nap = kWaitNap;
    if (done(true)) return true;
    if (deadline.expired()) return false;
    sleep(seen, std::min(deadline.at(), Deadline::Clock::now() + nap));
    nap = std::min(nap * 2, kLongestWaitNap);
  }
}

bool ConnectionWaiter::poll_until(const std::function<bool(bool look)>& done, Deadline::Clock::time_point until) {
  // The stream's look and the offer of the CPU are system calls, each dearer
  // than many polls: they go by the clock, which a poll reads anyway.
  auto look_at = Deadline::Clock::now();
  auto yield_at = look_at + kWaiterYieldInterval;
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

std::uint32_t ConnectionWaiter::pass(bool look) {
  if (look) {
    stream_state_ = stream_.pump();
    link_.kick_progress();
  }
  return transfers_.progress(look);
}

void ConnectionWaiter::sleep(std::uint64_t seen, Deadline::Clock::time_point until) {
  if (thread_) {
    changed_.sleep(seen, until);
  } else {
    sleep_for_traffic(link_, stream_.fd(), until);
  }
}

}  // namespace transport
}  // namespace corvane
