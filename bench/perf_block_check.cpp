/*
 * Decides whether a blocks row moved its data correctly by regenerating each source slot's seeded
 * bytes and comparing them with the destination slot. Slots that landed in the peer's pool are
 * first read back over the connection into a registered scratch area; slots in this end's pool are
 * loaded directly. Both paths stop at the first wrong pair, and both need the row's requests to
 * have completed beforehand.
 */
#include "perf_block_check.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <vector>

#include "perf_polling.h"

namespace cvt_perf {
namespace {

void report_wrong(const BlockLayout& layout, std::uint64_t pair) {
  std::fprintf(stderr,
               "cvt_perf: block pair %llu (local slot %u, remote slot %u) of %llu bytes does not hold its source's "
               "bytes\n",
               static_cast<unsigned long long>(pair), layout.local[pair], layout.remote[pair],
               static_cast<unsigned long long>(layout.block));
}

}  // namespace

std::vector<std::uint8_t> local_slot_bytes(const BlockLayout& layout, std::uint32_t slot, std::uint32_t row_seed) {
  // The slot's place in the pool is the offset into the seeded sequence: slot 3 of 4096-byte
  // blocks starts at 12288.
  return seeded_bytes(layout.block, row_seed, slot * layout.block);
}

BlockChecker::BlockChecker(Connection& c, std::uint64_t bytes) : c_(c), area_(bytes, false) {
  // After a failed allocation mr_ stays null and ok() returns false. ok() must hold before a check
  // that reads back from the peer, since that path dereferences mr_.
  if (area_.ok()) mr_ = std::make_unique<Registration>(c_, area_.data(), bytes);
}

bool BlockChecker::check(const BlockOp& op, const BlockLayout& layout, std::uint64_t pairs, std::uint32_t row_seed,
                         const LocalPool& local, const RemotePool& remote) {
  return op.lands_at_peer ? check_remote(layout, pairs, row_seed, remote) : check_local(layout, pairs, local, remote);
}

bool BlockChecker::check_remote(const BlockLayout& layout, std::uint64_t pairs, std::uint32_t row_seed,
                                const RemotePool& remote) {
  // As many of the peer's slots as the area holds come back in one batch,
  // well within the library's limit on transfers outstanding.
  constexpr std::uint64_t kMostPerBatch = 1024;
  // With 4096-byte blocks a 1 MiB area gives 256 reads a batch; a 16 MiB one would give 4096 and
  // is capped at 1024.
  const std::uint64_t per_batch = std::clamp<std::uint64_t>(area_.size() / layout.block, 1, kMostPerBatch);
  std::vector<TransferRequest> reads;
  for (std::uint64_t first = 0; first < pairs; first += per_batch) {
    const std::uint64_t count = std::min(per_batch, pairs - first);
    reads.clear();
    for (std::uint64_t i = 0; i < count; ++i) {
      TransferRequest read;
      read.kind = TransferRequest::kRead;
      // Scratch positions restart at 0 in each batch, while the layout is indexed from first.
      read.local = area_.at(i * layout.block);
      read.size = layout.block;
      read.local_region = mr_->get();
      read.remote_addr = remote.base() + layout.remote[first + i] * layout.block;
      read.rkey = remote.rkey();
      reads.push_back(read);
    }
    TransferHandle handle;
    std::int32_t status = c_.post(reads.data(), reads.size(), &handle);
    if (status == 0) {
      status = c_.wait(handle, static_cast<std::uint32_t>(kStallLimit.count()));
      // The handle is released even when the wait failed. A failed release sets the status only if
      // the wait succeeded, so the earlier error is the one printed.
      if (c_.release(handle) != 0 && status == 0) status = -EBUSY;
    }
    if (status != 0) {
      std::fprintf(stderr, "cvt_perf: reading back %llu blocks of %llu bytes failed: %d\n",
                   static_cast<unsigned long long>(count), static_cast<unsigned long long>(layout.block), status);
      return false;
    }
    for (std::uint64_t i = 0; i < count; ++i) {
      const std::uint8_t* got = area_.at(i * layout.block);
      const std::vector<std::uint8_t> expected = local_slot_bytes(layout, layout.local[first + i], row_seed);
      if (!std::equal(expected.begin(), expected.end(), got)) {
        report_wrong(layout, first + i);
        return false;
      }
    }
  }
  return true;
}

bool BlockChecker::check_local(const BlockLayout& layout, std::uint64_t pairs, const LocalPool& local,
                               const RemotePool& remote) {
  for (std::uint64_t pair = 0; pair < pairs; ++pair) {
    const std::vector<std::uint8_t> got = local.load(layout.local[pair] * layout.block, layout.block);
    // The peer's fill comes from a seed this end knows, so the source bytes are recomputed here
    // without a transfer.
    if (got != remote.initial_bytes(layout.remote[pair] * layout.block, layout.block)) {
      report_wrong(layout, pair);
      return false;
    }
  }
  return true;
}

}  // namespace cvt_perf
