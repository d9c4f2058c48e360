// cvt_perf -k rate: messages per second with a window of posted transfers in
// flight, as ib_write_bw and ucx_perftest's put and get bandwidth tests keep
// their queues full.
#pragma once

#include <cstdint>

#include "perf_client.h"
#include "perf_report.h"

namespace cvt_perf {

// Moves the warm-up and then the timed messages of `size` bytes with at most
// `window` requests in flight, `batch` to a handle, and checks the bytes the
// run moved. `run` numbers the runs of one connection, so that a write run's
// check cannot pass on an earlier run's bytes.
bool measure_rate(Client& client, std::uint64_t size, std::uint32_t window, std::uint32_t run, RateRow* row);

}  // namespace cvt_perf
