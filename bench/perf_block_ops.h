// The ops cvt_perf -k blocks runs. An op is one entry of the table in
// perf_block_ops.cpp: its name, the kind of its entries, how one request is
// posted and which end's pool its blocks land in, which is where the run
// checks them. An op that tells the target once the data is there posts
// that after the entries, in its own post function.
#pragma once

#include <cstddef>
#include <cstdint>

#include <corvane/transport/transport.h>

#include "perf_block_probe.h"
#include "perf_clock.h"
#include "perf_options.h"

namespace cvt_perf {

using corvane::transport::Connection;
using corvane::transport::TransferHandle;
using corvane::transport::TransferRequest;

// Which request a post is, for an op that tells the target about it.
struct RequestTag {
  std::uint8_t phase;        // the server's phase it runs in
  std::uint64_t sequence;    // its number among the phase's requests, from 0
  Clock::time_point posted;  // as its post began
  bool timed;                // one of the row's timed requests, not the warm-up
  const LandingProbe* probe;  // for the server to look at as the notification arrives
};

struct BlockOp {
  Op op;
  const char* name;  // as -t takes it and the op column shows it
  TransferRequest::Kind kind;
  // True: the blocks land in the peer's pool and are read back to be
  // checked; false: they land in this end's.
  bool lands_at_peer;
  // True: each request carries a notification (perf_block_notice.h), which
  // the server takes and times; its latency columns are then the server's.
  bool notifies_target;
  // Posts one request, `count` entries of `kind`, under one handle.
  std::int32_t (*post)(Connection& c, const TransferRequest* entries, std::size_t count, TransferHandle* handle,
                       const RequestTag& tag);
};

// The entry of `op`; every Op has one.
const BlockOp& block_op(Op op);
// The entry named `name`, or null.
const BlockOp* find_block_op(const char* name);

}  // namespace cvt_perf
