// The table and CSV rows of cvt_perf -k blocks, in the terms transfer
// engines report theirs: GB/s (10^9 bytes), millions of blocks a second,
// per-request latency (at the initiator, or for an op that notifies the
// target from the post to the notification's arrival there), the cost of
// post() per entry and the preparation before the first request.
#pragma once

#include <cstdint>
#include <string>

#include "perf_options.h"

namespace cvt_perf {

// What every row of a run shares, for the table's heading.
struct BlockRun {
  std::string link;
  const char* op;
  // The latency columns are the server's: a request's post here to its
  // notification's arrival there.
  bool latency_at_target;
  const char* local_memory;
  const char* remote_memory;
  std::uint64_t pool_bytes;  // the bound on each end's pool
  std::uint32_t max_slots;
  std::uint32_t row_ms;
  std::uint64_t seed;
};

struct BlockRow {
  std::uint64_t block;
  std::uint32_t per_request;
  std::uint32_t in_flight;
  std::uint32_t slots;  // at each end
  std::uint64_t requests;
  double seconds;
  double latency_p50_us;
  double latency_p99_us;
  double post_avg_us;  // per entry
  double post_p99_us;
  double prep_ms;
  bool data_ok;
  double gb_per_s() const;
  double mtransfers_per_s() const;
};

void print_block_header(const Options& options, const BlockRun& run);
void print_block_row(const Options& options, const BlockRun& run, const BlockRow& row);

}  // namespace cvt_perf
