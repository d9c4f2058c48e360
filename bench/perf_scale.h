// cvt_perf -k scale: many connections between two processes of this host.
// For each count of -n the client opens that many upgraded connections to
// its server and reports what they cost both processes: the time to set them
// all up, the library's threads, descriptors and resident memory per
// connection end, the CPU they take while idle, and whether threads and
// descriptors come back to where they were once the connections are gone.
#pragma once

#include "perf_options.h"

namespace cvt_perf {

// A count that cannot be reached (descriptor limit, a failed set-up) gives a
// row saying how far it got and why, and the run goes on: 0 unless the
// control connection to the server fails.
int run_scale(const Options& options);

}  // namespace cvt_perf
