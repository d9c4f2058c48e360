/*
 * Arms the link, then sleeps in one ppoll on the stream and the link's descriptor, for no longer
 * than the deadline and the link's own limit allow.
 */
#include "core/caller_sleep.h"

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <ctime>

namespace corvane {
namespace transport {

void sleep_for_traffic(Link& link, int stream_fd, Deadline::Clock::time_point until) {
  const Link::Arming arming = link.arm();
  if (arming.busy) return;
  // A deadline already past gives a wait of zero: ppoll then looks once without sleeping.
  auto wait = std::max(Deadline::Clock::duration::zero(), until - Deadline::Clock::now());
  // A negative poll_ms sets no limit.
  if (arming.poll_ms >= 0) wait = std::min<Deadline::Clock::duration>(wait, std::chrono::milliseconds(arming.poll_ms));
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(wait);
  const timespec timeout{static_cast<std::time_t>(seconds.count()),
                         static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(wait - seconds).count())};
  pollfd polls[2] = {{stream_fd, POLLIN, 0}, {arming.fd, POLLIN, 0}};
  ::ppoll(polls, arming.fd >= 0 ? 2 : 1, &timeout, nullptr);
}

}  // namespace transport
}  // namespace corvane
