// How every blocking call sleeps when no progress thread serves its
// connection: on the stream and on what the link arms, until one has news,
// the link wants another pass, or the deadline.
#pragma once

#include "link/link.h"
#include "util/deadline.h"

namespace corvane {
namespace transport {

// Returns at once when the link is busy.
void sleep_for_traffic(Link& link, int stream_fd, const Deadline& deadline);

}  // namespace transport
}  // namespace corvane
