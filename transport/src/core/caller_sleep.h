// How a blocking call sleeps when no progress thread serves its connection:
// on the stream and on what the link arms, until one has news, the link
// wants another pass, or `until`.
#pragma once

#include "link/link.h"
#include "util/deadline.h"

namespace corvane {
namespace transport {

// Returns at once when the link is busy.
void sleep_for_traffic(Link& link, int stream_fd, Deadline::Clock::time_point until);

}  // namespace transport
}  // namespace corvane
