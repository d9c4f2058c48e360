#include "perf_blocks.h"

#include <algorithm>
#include <cstdio>
#include <memory>

#include "perf_block_check.h"
#include "perf_block_layout.h"
#include "perf_block_notice.h"
#include "perf_block_ops.h"
#include "perf_block_peer.h"
#include "perf_block_pipeline.h"
#include "perf_block_pool.h"
#include "perf_block_probe.h"
#include "perf_block_report.h"
#include "perf_block_schedule.h"
#include "perf_clock.h"

namespace cvt_perf {
namespace {

// Each row fills this end's slots from a seed of its own, apart from the
// server's and from every other row's, so that no row's check passes on
// bytes an earlier one left.
constexpr std::uint32_t kRowSeedBase = 0xb10c0000;
// The most host memory the peer's slots are read back into at once.
constexpr std::uint64_t kMostCheckBytes = std::uint64_t{64} << 20;
// Without -w: requests enough for one pass over the slots, within these.
constexpr std::uint64_t kLeastWarmup = 1;
constexpr std::uint64_t kMostWarmup = 100;

// The bytes every row's slots take at one end: the largest row's.
std::uint64_t pool_needed(const Options& options) {
  std::uint64_t most = 0;
  for (std::uint64_t block : options.sizes) {
    most = std::max(most, slots_for(block, options.pool_bytes, options.max_slots) * block);
  }
  return most;
}

void report_notices(const NoticeReport& notices) {
  std::fprintf(stderr,
               "cvt_perf: the server took %llu notifications: %llu out of order, %llu missing, %llu malformed, %llu "
               "before their data%s\n",
               static_cast<unsigned long long>(notices.taken), static_cast<unsigned long long>(notices.out_of_order),
               static_cast<unsigned long long>(notices.missing), static_cast<unsigned long long>(notices.malformed),
               static_cast<unsigned long long>(notices.early),
               notices.failed != 0 ? ", and the phase's end never came" : "");
}

class BlockRunner {
 public:
  BlockRunner(const Options& options, Connection& c)
      : options_(options),
        c_(c),
        op_(block_op(options.op)),
        pool_bytes_(pool_needed(options)),
        remote_(c),
        local_(options, pool_bytes_) {}

  int run() {
    if (!local_.ok() || !remote_.open(options_, pool_bytes_)) {
      std::fprintf(stderr, "cvt_perf: cannot set up the pools of blocks\n");
      return 1;
    }
    const std::uint64_t largest = *std::max_element(options_.sizes.begin(), options_.sizes.end());
    checker_ = std::make_unique<BlockChecker>(c_, std::max(largest, std::min(kMostCheckBytes, pool_bytes_)));
    if (!checker_->ok()) {
      std::fprintf(stderr, "cvt_perf: cannot set up the area the blocks are checked in\n");
      return 1;
    }
    const BlockRun run{c_.link_name(),
                       op_.name,
                       op_.notifies_target,
                       memory_name(options_, options_.local_gpu),
                       memory_name(options_, options_.remote_gpu),
                       options_.pool_bytes,
                       options_.max_slots,
                       options_.row_ms,
                       options_.seed};
    print_block_header(options_, run);
    bool all_ok = true;
    std::uint32_t rows = 0;
    for (std::uint64_t block : options_.sizes) {
      for (std::uint32_t per_request : options_.blocks_per_request) {
        for (std::uint32_t in_flight : options_.windows) {
          BlockRow row{};
          if (!measure(block, per_request, in_flight, kRowSeedBase + ++rows, &row)) return 1;
          print_block_row(options_, run, row);
          all_ok = all_ok && row.data_ok;
        }
      }
    }
    if (!remote_.finish()) return 1;
    return all_ok ? 0 : 2;
  }

 private:
  bool measure(std::uint64_t block, std::uint32_t per_request, std::uint32_t in_flight, std::uint32_t row_seed,
               BlockRow* row) {
    const std::uint32_t slots = slots_for(block, options_.pool_bytes, options_.max_slots);
    const BlockLayout layout(block, slots, options_.seed);
    for (std::uint32_t slot = 0; slot < slots; ++slot) {
      local_.store(slot * block, local_slot_bytes(layout, slot, row_seed));
    }
    const auto prep_started = Clock::now();
    auto mr = std::make_unique<Registration>(c_, local_.at(0), slots * block);
    if (!mr->ok()) return false;
    const BlockSchedule schedule(layout, per_request, op_.kind, LocalSlots{local_.at(0), mr->get()},
                                 RemoteSlots{remote_.base(), remote_.rkey()});
    const double prep_ms = micros(Clock::now() - prep_started) / 1000;

    // Not part of prep: a user's requests would not carry them.
    std::unique_ptr<LandingProbes> probes;
    if (op_.notifies_target) probes = std::make_unique<LandingProbes>(layout, per_request, row_seed);

    if (!remote_.begin_phase(op_.notifies_target)) return false;
    BlockPipeline pipeline(c_, op_, schedule, in_flight, options_.reap_by_wait, remote_.phase(), probes.get());
    const std::uint64_t warmup =
        options_.warmup_over_slots
            ? std::clamp<std::uint64_t>((slots + per_request - 1) / per_request, kLeastWarmup, kMostWarmup)
            : options_.warmup;
    if (warmup > 0 && !pipeline.run(warmup)) return false;
    PipelineSamples samples;
    const auto until = Clock::now() + std::chrono::milliseconds(options_.row_ms);
    if (!pipeline.run(in_flight, options_.iterations, until, &samples)) return false;
    row->data_ok = checker_->check(op_, layout, schedule.pairs_moved(pipeline.posted()), row_seed, local_, remote_);
    // Before the phase ends: over libfabric deregistering takes the
    // server's answer, which in caller mode it gives while it serves.
    mr.reset();
    NoticeReport notices{};
    if (op_.notifies_target) {
      if (!remote_.end_notified_phase(pipeline.posted(), &notices)) return false;
      if (!notices.all_well()) {
        report_notices(notices);
        row->data_ok = false;
      }
    } else if (!remote_.end_phase()) {
      return false;
    }

    row->block = block;
    row->per_request = per_request;
    row->in_flight = in_flight;
    row->slots = slots;
    row->requests = samples.requests;
    row->seconds = samples.seconds;
    // What a notifying op is compared by: its post here to its notification
    // at the server.
    row->latency_p50_us = op_.notifies_target ? notices.latency_p50_us : percentile(samples.latency_us, 0.5);
    row->latency_p99_us = op_.notifies_target ? notices.latency_p99_us : percentile(samples.latency_us, 0.99);
    double post_sum = 0;
    for (double us : samples.post_us) post_sum += us;
    row->post_avg_us = samples.post_us.empty() ? 0 : post_sum / static_cast<double>(samples.post_us.size());
    row->post_p99_us = percentile(samples.post_us, 0.99);
    row->prep_ms = prep_ms;
    return true;
  }

  const Options& options_;
  Connection& c_;
  const BlockOp& op_;
  const std::uint64_t pool_bytes_;
  RemotePool remote_;
  LocalPool local_;
  std::unique_ptr<BlockChecker> checker_;
};

}  // namespace

int run_blocks(const Options& options, Connection& c) {
  BlockRunner runner(options, c);
  return runner.run();
}

}  // namespace cvt_perf
