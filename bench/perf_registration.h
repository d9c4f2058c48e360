// cvt_perf -k reg: the cost of registering many regions on one connection and
// of deregistering them.
#pragma once

#include "perf_options.h"

namespace cvt_perf {

// Registers -n regions of -s bytes that tile one buffer, all live at once,
// then deregisters them in the order they came, as an application that
// registers many small buffers and later lets them go: in process, or
// against the server on HOST.
int run_registration(const Options& options);

}  // namespace cvt_perf
