// cvt_perf -k setup and -k idle: what a connection costs before and between
// transfers.
#pragma once

#include "perf_options.h"

namespace cvt_perf {

// Connection set-up, timed on the client from the first connect to a usable
// connection, with the server upgrading its side at the same time.
int run_setup(const Options& options);

// CPU spent while a connected, upgraded pair sits idle: both ends in this
// process, or this client and a server on HOST (both processes counted).
int run_idle(const Options& options);

}  // namespace cvt_perf
