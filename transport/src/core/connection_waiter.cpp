/*
 * Blocks a caller until its predicate holds or the deadline passes: one cheap look, then polling
 * under a guard for the spin time, then nap_until.
 */
#include "core/connection_waiter.h"

#include <algorithm>

#include "core/caller_sleep.h"

namespace corvane {
namespace transport {

bool ConnectionWaiter::wait(const std::function<bool(bool look)>& done, const Deadline& deadline,
                            std::chrono::nanoseconds spin, Link::Polled polled) {
  // The cheap look first: the dear one (the stream) comes with the passes.
  if (done(false)) return true;
  std::optional<Link::PollerGuard> polling;
  // A zero spin takes no guard, so wait_polled goes directly to nap_until.
  if (spin.count() > 0) polling.emplace(link_, polled);
  return wait_polled(polling, done, deadline, spin);
}

bool ConnectionWaiter::wait_polled(std::optional<Link::PollerGuard>& polling,
                                   const std::function<bool(bool look)>& done, const Deadline& deadline,
                                   std::chrono::nanoseconds spin) {
  if (polling) {
    // Capped by the deadline: a 50 us spin with 20 us left polls for 20 us.
    const auto spin_end =
        std::min(deadline.at(), Deadline::Clock::now() + std::chrono::duration_cast<Deadline::Clock::duration>(spin));
    // Returning here leaves the guard engaged, for its owner to drop.
    if (poll_until(done, spin_end)) return true;
    // A progress thread moves the connection while this one sleeps.
    polling.reset();
  }
  return nap_until(done, deadline);
}

std::uint32_t ConnectionWaiter::pass(bool look) {
  // Without look, a pass only advances the transfers and leaves the stream unread.
  if (look) {
    looks_.mark();
    stream_state_ = stream_.pump();
    link_.kick_progress();
  }
  return transfers_.progress(look);
}

void ConnectionWaiter::sleep(std::uint64_t seen, Deadline::Clock::time_point until) {
  // Without a progress thread, the caller watches the link and stream itself.
  if (thread_) {
    changed_.sleep(seen, until);
  } else {
    sleep_for_traffic(link_, stream_.fd(), until);
  }
}

}  // namespace transport
}  // namespace corvane
