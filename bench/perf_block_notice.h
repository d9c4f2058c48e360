// What a write+notify row of cvt_perf -k blocks tells its server through the
// library's notifications, and what the server answers over the stream once
// the row's phase is over. Both ends are the same program on one host, so
// the layouts need no versioning, and a steady-clock reading taken at the
// initiator means the same at the server (perf_clock.h, steady_ns).
#pragma once

#include <cstdint>

namespace cvt_perf {

// The notification each request carries, and the one the client sends with
// notify() once the phase's requests are done and checked.
struct BlockNotice {
  std::uint32_t what;      // kRequestNotice or kPhaseEndNotice
  std::uint32_t phase;     // the phase it belongs to (Command::count)
  // A request's: its number among the phase's posts, from 0, the warm-up's
  // included. The end's: how many requests the phase posted.
  std::uint64_t sequence;
  std::int64_t posted_ns;  // a request's: steady_ns() as its post began
  std::uint32_t timed;     // a request's: 1 when it is one of the row's timed requests
  // A request's: what its data has put in the server's pool by the time this
  // arrives (perf_block_probe.h); none when 0.
  std::uint32_t probe_size;
  std::uint64_t probe_offset;
  std::uint64_t probe_bytes;
};
// scripts/bench's report gives the size.
static_assert(sizeof(BlockNotice) == 48, "a BlockNotice is 48 bytes");
constexpr std::uint32_t kRequestNotice = 1;
constexpr std::uint32_t kPhaseEndNotice = 2;

// Server -> client, once the phase's end has been taken.
struct NoticeReport {
  std::uint64_t taken;         // requests' notifications taken in the phase
  std::uint64_t out_of_order;  // taken after one of a later request
  std::uint64_t missing;       // requests posted whose notification never came
  std::uint64_t malformed;     // not a BlockNotice of this phase
  std::uint64_t early;         // arrived before its request's probed bytes were in place
  std::uint64_t timed;         // latency samples: the timed requests' notifications
  double latency_p50_us;       // a timed request's post to its notification's arrival
  double latency_p99_us;
  // 0, or the status of the wait that ended the phase early (no end came).
  std::int32_t failed;
  std::uint32_t pad;

  bool all_well() const { return failed == 0 && out_of_order == 0 && missing == 0 && malformed == 0 && early == 0; }
};

}  // namespace cvt_perf
