// The server's side of a write+notify phase of cvt_perf -k blocks: it takes
// the client's notifications as they come, until the one that ends the
// phase, timing each timed request from its post at the client to its
// notification's arrival here, and checking that they come in post order,
// none missing, each after the bytes it names (perf_block_probe.h).
#pragma once

#include <chrono>
#include <cstdint>

#include <corvane/transport/transport.h>

#include "perf_block_notice.h"

namespace cvt_perf {

using corvane::transport::Connection;

// The server's pool as this process reads it. A null base (memory this
// process does not read directly: the GPU's) leaves the probes unread.
struct ProbedPool {
  const volatile std::uint8_t* base;
  std::uint64_t bytes;
};

// Takes phase `phase`'s notifications for at most `limit`. Waiting on them
// drives the connection in caller mode, so the client's transfers and its
// read-back move meanwhile. The report's `failed` is set when the phase's
// end did not come (the client gone, the limit passed).
NoticeReport take_phase_notices(Connection& c, std::uint8_t phase, const ProbedPool& pool,
                                std::chrono::milliseconds limit);

}  // namespace cvt_perf
