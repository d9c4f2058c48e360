// The requests of a cvt_perf -k blocks row in flight: each one post() of a
// schedule's entries under one handle, at most `in_flight` of them posted
// and not yet complete, the next posted as soon as one completes, so that
// the link never drains between requests. A request that carries a
// notification is refused while the server has not taken enough of the
// earlier ones: it is posted again once the server has caught up.
#pragma once

#include <cstdint>
#include <vector>

#include <corvane/transport/transport.h>

#include "perf_block_ops.h"
#include "perf_block_probe.h"
#include "perf_block_schedule.h"
#include "perf_clock.h"

namespace cvt_perf {

// What the timed requests of a row took.
struct PipelineSamples {
  std::vector<double> latency_us;     // per request: from its post to its completion, seen here
  std::vector<double> post_us;        // per request: time in post(), per entry
  std::uint64_t requests = 0;
  double seconds = 0;                 // from the first post to the last completion
};

class BlockPipeline {
 public:
  // `phase` and `probes` (null for none): what the op's notifications tell
  // the server. The probes must outlive the pipeline.
  BlockPipeline(Connection& c, const BlockOp& op, const BlockSchedule& schedule, std::uint32_t in_flight,
                bool reap_by_wait, std::uint8_t phase, const LandingProbes* probes);

  // Posts requests, the schedule's next ones, until `count` have been
  // posted, and waits for all of them; false (with a line on stderr) when one
  // fails or none completes within the stall limit.
  bool run(std::uint64_t count) { return run(count, count, Clock::time_point::max(), nullptr); }
  // The same, posting while fewer than `at_least` have gone or `until` has
  // not passed, never more than `at_most`, with each request's figures in
  // *samples.
  bool run(std::uint64_t at_least, std::uint64_t at_most, Clock::time_point until, PipelineSamples* samples);

  // Requests posted so far, whatever run they were part of: the op's
  // notifications are numbered [0, posted()) in post order.
  std::uint64_t posted() const { return next_; }

 private:
  struct InFlight {
    TransferHandle handle;
    Clock::time_point posted;
  };

  // 1 when a request went out, 0 when the library has no room for it now,
  // -1 on failure.
  int post(PipelineSamples* samples);
  // Releases every request in flight that is done, recording its latency;
  // how many, or -1 on failure.
  int reap(PipelineSamples* samples);
  // Blocks in wait() on the oldest request; false once it has not
  // completed within the stall limit.
  bool block_on_oldest();
  // With nothing in flight and the next request refused: false when it can
  // never fit the library's limit on transfers, or when the refusal is the
  // server's untaken notifications and they stay untaken past the stall
  // limit; true once it is worth posting again.
  bool wait_for_room(Clock::time_point refused_since);

  Connection& c_;
  const BlockOp& op_;
  const BlockSchedule& schedule_;
  const std::uint32_t in_flight_;
  const bool by_wait_;
  const std::uint8_t phase_;
  const LandingProbes* probes_;
  std::vector<InFlight> pending_;  // oldest first
  std::uint64_t next_ = 0;         // the schedule's next request
};

}  // namespace cvt_perf
