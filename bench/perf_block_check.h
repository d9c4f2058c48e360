// The data check of a cvt_perf -k blocks row: after its requests, every pair
// of the layout they moved must hold the source slot's bytes in its
// destination slot, so that a block put in the wrong place, or not moved,
// fails the row.
#pragma once

#include <cstdint>
#include <memory>

#include "perf_block_layout.h"
#include "perf_block_ops.h"
#include "perf_block_peer.h"
#include "perf_block_pool.h"
#include "perf_buffers.h"
#include "perf_connect.h"

namespace cvt_perf {

// What this end's slot `slot` of a row held before its requests.
std::vector<std::uint8_t> local_slot_bytes(const BlockLayout& layout, std::uint32_t slot, std::uint32_t row_seed);

// Where the peer's slots are read back to, host memory registered once for
// the run: room for a whole pool of small blocks, or for one large block.
class BlockChecker {
 public:
  BlockChecker(Connection& c, std::uint64_t bytes);
  bool ok() const { return area_.ok() && mr_ && mr_->ok(); }

  // Checks pairs [0, pairs) of the layout; false, with a line naming the
  // first wrong pair, when one does not hold what it should.
  bool check(const BlockOp& op, const BlockLayout& layout, std::uint64_t pairs, std::uint32_t row_seed,
             const LocalPool& local, const RemotePool& remote);

 private:
  bool check_remote(const BlockLayout& layout, std::uint64_t pairs, std::uint32_t row_seed, const RemotePool& remote);
  bool check_local(const BlockLayout& layout, std::uint64_t pairs, const LocalPool& local, const RemotePool& remote);

  Connection& c_;
  TestBuffer area_;
  std::unique_ptr<Registration> mr_;
};

}  // namespace cvt_perf
