// cvt_perf's server: registers memory for its client's one-sided transfers,
// serves them (driving the connection in caller mode), takes and times the
// notifications of write+notify rows, and answers the write ping-pong; for
// -k scale, accepts the client's many connections instead
// (perf_scale_server.h).
#pragma once

#include <corvane/transport/transport.h>

namespace cvt_perf {

using corvane::transport::Connection;

// Serves the client on an upgraded connection until it says it is done.
int serve_connection(Connection& c);
// Accepts one client on the listener and serves it.
int serve(Connection& listener);

}  // namespace cvt_perf
