// Command line of cvt_perf.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace cvt_perf {

// -t names an Op by the table of perf_block_ops.h, which also says how -k
// blocks posts and checks it. kWriteNotify, writes each request of which
// carries a notification to the server, is for -k blocks only.
enum class Op { kRead, kWrite, kWriteNotify };
enum class Kind { kLatency, kBandwidth, kRate, kSetup, kIdle, kRegistration, kScale, kBlocks };

struct Options {
  std::string host;            // client: the server to reach; empty: serve
  bool in_process = false;     // both ends in this process
  std::uint16_t port = 18515;
  Op op = Op::kWrite;
  Kind kind = Kind::kLatency;
  bool local_gpu = false;
  bool remote_gpu = false;
  bool huge_pages = false;     // host buffers of both ends in transparent huge pages
  bool library_shared = false; // host buffers of both ends in SharedBuffers
  bool idle_target = false;    // the server calls nothing of the library during transfers
  std::vector<std::uint64_t> sizes{1000};
  std::vector<std::uint32_t> windows{64};  // kRate: requests kept in flight
  std::uint32_t batch = 1;                 // kRate: requests per handle
  bool reap_by_wait = false;               // kRate: wait() on the oldest handle rather than poll test()
  std::uint32_t iterations = 1000;  // for kRegistration, the number of regions (100000);
                                    // for kRate, messages per size and window (100000)
  std::uint32_t warmup = 100;       // for kRate, 1000 messages
  std::vector<std::uint32_t> connections{1, 100, 1000, 4000};  // kScale: -n, the counts to open
  std::uint32_t idle_ms = 3000;     // kScale: how long the idle CPU is measured over
  // kBlocks: -b, the blocks per request (each size runs with each count)
  // and -W, the requests kept in flight; each end's pool of block slots.
  std::vector<std::uint32_t> blocks_per_request{128};
  std::uint64_t pool_bytes = std::uint64_t{512} << 20;
  std::uint32_t max_slots = 16384;
  std::uint32_t row_ms = 1000;          // kBlocks: timed part of each row
  std::uint64_t seed = 1;               // kBlocks: the slots' permutation
  bool warmup_over_slots = false;       // kBlocks without -w: a pass over the slots, 1..100 requests
  bool csv = false;
  bool quiet = false;          // no progress line
  bool counters = false;       // the connection's counters after the run
};

// Parses argv; prints usage or the error and returns nothing when it cannot.
std::optional<Options> parse_options(int argc, char** argv);

}  // namespace cvt_perf
