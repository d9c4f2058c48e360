// Time and CPU as cvt_perf measures them.
#pragma once

#include <chrono>
#include <vector>

namespace cvt_perf {

using Clock = std::chrono::steady_clock;

inline double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }
inline double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// User and system CPU of this process so far, in seconds.
double cpu_seconds();

// The sample at `fraction` of the sorted samples (0 for none).
double percentile(std::vector<double> samples, double fraction);

}  // namespace cvt_perf
