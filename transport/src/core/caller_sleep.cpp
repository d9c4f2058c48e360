#include "core/caller_sleep.h"

#include <poll.h>

#include <algorithm>

namespace corvane {
namespace transport {

void sleep_for_traffic(Link& link, int stream_fd, const Deadline& deadline) {
  const Link::Arming arming = link.arm();
  if (arming.busy) return;
  int timeout_ms = deadline.poll_ms();
  if (arming.poll_ms >= 0) timeout_ms = std::min(timeout_ms, arming.poll_ms);
  pollfd polls[2] = {{stream_fd, POLLIN, 0}, {arming.fd, POLLIN, 0}};
  ::poll(polls, arming.fd >= 0 ? 2 : 1, timeout_ms);
}

}  // namespace transport
}  // namespace corvane
