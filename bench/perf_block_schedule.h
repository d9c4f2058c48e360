// The entries of a -k blocks row's requests, built once before the first
// request (a transfer engine's prepared descriptor list): request k is the
// `per_request` pairs of the layout that follow request k-1's, round and
// round the layout, so that the requests of a row cover every pair before
// any pair comes again.
#pragma once

#include <cstdint>
#include <vector>

#include <corvane/transport/transport.h>

#include "perf_block_layout.h"

namespace cvt_perf {

using corvane::transport::MemoryRegion;
using corvane::transport::TransferRequest;

// Where a pool's slot 0 lies: at this end, in a registered region; at the
// peer's, its address and key.
struct LocalSlots {
  std::uint8_t* base;
  MemoryRegion* region;
};
struct RemoteSlots {
  std::uint64_t base;
  std::uint32_t rkey;
};

class BlockSchedule {
 public:
  BlockSchedule(const BlockLayout& layout, std::uint32_t per_request, TransferRequest::Kind kind,
                const LocalSlots& local, const RemoteSlots& remote);

  std::uint32_t per_request() const { return per_request_; }
  // The per_request() entries of request k, one after the other.
  const TransferRequest* request(std::uint64_t k) const {
    return &entries_[static_cast<std::size_t>(k * per_request_ % slots_)];
  }
  // How many pairs requests [0, count) have moved, each counted once.
  std::uint64_t pairs_moved(std::uint64_t count) const;

 private:
  std::uint32_t per_request_;
  std::uint32_t slots_;
  // The pairs in layout order and, after them, the first per_request - 1
  // again: a request that wraps round the end reads on without a copy.
  std::vector<TransferRequest> entries_;
};

}  // namespace cvt_perf
