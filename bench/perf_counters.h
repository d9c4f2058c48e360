// The connection's counters, as the library keeps them, printed after a
// run (--counters).
#pragma once

#include <corvane/transport/transport.h>

namespace cvt_perf {

void print_counters(const corvane::transport::TransferCounters& counted);

}  // namespace cvt_perf
