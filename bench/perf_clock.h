// Time and CPU as cvt_perf measures them.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

namespace cvt_perf {

using Clock = std::chrono::steady_clock;

inline double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }
inline double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
// A point of the steady clock as a number another process of this host can
// compare with its own: Linux's monotonic clock is the host's, not the
// process's.
inline std::int64_t steady_ns(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// User and system CPU of this process so far, in seconds.
double cpu_seconds();

// The sample at `fraction` of the sorted samples (0 for none).
double percentile(std::vector<double> samples, double fraction);

}  // namespace cvt_perf
