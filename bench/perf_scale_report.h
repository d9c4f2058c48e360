// The rows of cvt_perf -k scale: one per connection count, with the figures
// of both processes.
#pragma once

#include <cstdint>
#include <limits>
#include <string>

#include "perf_options.h"
#include "perf_process.h"

namespace cvt_perf {

// Threads cvt_perf runs itself while the figures are read: the main thread.
// Every other one is the library's.
constexpr std::int64_t kOwnThreads = 1;

// A figure that could not be had.
constexpr double kUnknown = std::numeric_limits<double>::quiet_NaN();

struct ProcessRound {
  ProcessFigures before{-1, -1, -1};  // before the count's first connection
  ProcessFigures up{-1, -1, -1};      // with every connection of the count that could be set up
  ProcessFigures after{-1, -1, -1};   // once they are destroyed again
};

struct ScaleRow {
  std::uint32_t connections = 0;  // asked for
  std::uint64_t up = 0;           // with both ends upgraded
  double setup_s = kUnknown;           // first connect to the last end upgraded on either side
  double idle_cpu_percent = kUnknown;  // both processes, of one core
  ProcessRound client;
  ProcessRound server;
  std::string error;  // empty when every connection was set up

  bool back_at_baseline() const;
};

void print_scale_header(const Options& options);
void print_scale_row(const Options& options, const ScaleRow& row);

}  // namespace cvt_perf
