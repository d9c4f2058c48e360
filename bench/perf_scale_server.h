// cvt_perf's server for -k scale: for each connection count its client asks
// for, a listener of their own, every connection accepted and upgraded, and
// what they cost this process.
#pragma once

#include <corvane/transport/transport.h>

namespace cvt_perf {

using corvane::transport::Connection;

// Answers the client's scale commands on its control connection `c` until it
// says it is done.
int serve_scale(Connection& c);

}  // namespace cvt_perf
