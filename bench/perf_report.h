// The tables and CSV rows cvt_perf prints for its transfer kinds.
#pragma once

#include <cstdint>

#include "perf_options.h"

namespace cvt_perf {

// One size of a latency or bandwidth run.
struct Row {
  std::uint64_t size;
  std::uint32_t iterations;
  double median_us;
  double p99_us;
  double mb_per_s;
  double half_rtt_us;  // < 0 when not measured
  bool data_ok;
};

// One size and window of a message-rate run.
struct RateRow {
  std::uint64_t size;
  std::uint32_t window;
  std::uint32_t batch;
  std::uint32_t messages;
  double seconds;
  bool data_ok;
  double messages_per_s() const { return seconds > 0 ? messages / seconds : 0; }
  double mb_per_s() const { return seconds > 0 ? static_cast<double>(size) * messages / seconds / 1e6 : 0; }
};

void print_header(const Options& options);
void print_row(const Options& options, const Row& row);
void print_row(const Options& options, const RateRow& row);

}  // namespace cvt_perf
