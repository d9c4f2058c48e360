// How long the two ends of a -k scale run wait for each other.
#pragma once

#include <chrono>

namespace cvt_perf {

// For threads and descriptors to come back to their baseline once a count's
// ends are destroyed. Past it the figures are reported as they are.
constexpr std::chrono::milliseconds kSettleLimit{3000};

// For the server's side to be up once the client holds its ends: the last
// upgrade on the server ends a message after the client's, but one that
// hangs is bounded only by CVT_HANDSHAKE_TIMEOUT_MS (5 s by default).
constexpr std::chrono::milliseconds kServerCatchUpLimit{15000};

}  // namespace cvt_perf
