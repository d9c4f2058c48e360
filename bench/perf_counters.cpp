#include "perf_counters.h"

#include <cinttypes>
#include <cstdio>

namespace cvt_perf {

void print_counters(const corvane::transport::TransferCounters& c) {
  std::printf("# counters: reads %" PRIu64 " (%" PRIu64 " bytes), writes %" PRIu64 " (%" PRIu64
              " bytes), failed %" PRIu64 " (access %" PRIu64 ", peer gone %" PRIu64 ", timed out %" PRIu64
              ", bad address %" PRIu64 ", canceled %" PRIu64 ", other %" PRIu64 "), notifications sent %" PRIu64
              ", received %" PRIu64 ", carried by the peer %" PRIu64 "\n",
              c.reads, c.bytes_read, c.writes, c.bytes_written, c.failed(), c.failed_access, c.failed_peer_gone,
              c.failed_timed_out, c.failed_bad_address, c.failed_canceled, c.failed_other, c.notifications_sent,
              c.notifications_received, c.carried_by_peer);
  std::printf("# post to completion: p50 <= %.0f us, p99 <= %.0f us, p99.9 <= %.0f us (power-of-two buckets)\n",
              c.latency_us_at(0.5), c.latency_us_at(0.99), c.latency_us_at(0.999));
}

}  // namespace cvt_perf
