// Lists of blocks a connection prepared (Connection::prepare_local_blocks,
// prepare_peer_blocks). Each block was checked when it was prepared, so a
// post of pairs of them needs only to find their regions still there, once
// per region rather than once per block, and merges pairs that continue one
// another into one transfer.
#pragma once

#include <corvane/transport/transport.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace corvane {
namespace transport {

struct PreparedList {
  bool peer = false;
  // One of the two, by `peer`.
  std::vector<LocalBlock> local;
  std::vector<PeerBlock> remote;
  // What the blocks lie in, each once, with the lowest and highest address
  // the list reaches there: this end's regions (a region deregistered and
  // another registered at its address is told apart by the span), or the
  // peer's keys.
  template <typename Of>
  struct Span {
    Of of;
    std::uint64_t first;
    std::uint64_t end;
  };
  std::vector<Span<MemoryRegion*>> regions;
  std::vector<Span<std::uint32_t>> keys;
};

// Widens the span of `of` to take in [first, end), or adds one.
template <typename Of>
void widen(std::vector<PreparedList::Span<Of>>& spans, Of of, std::uint64_t first, std::uint64_t end) {
  for (PreparedList::Span<Of>& span : spans) {
    if (span.of != of) continue;
    span.first = std::min(span.first, first);
    span.end = std::max(span.end, end);
    return;
  }
  spans.push_back({of, first, end});
}

// The lists of one connection, by id; a post holds the lists it uses, so a
// release meanwhile frees nothing under it.
class BlockLists {
 public:
  std::uint64_t add(PreparedList list);
  std::shared_ptr<const PreparedList> find(std::uint64_t id) const;
  bool release(std::uint64_t id);

 private:
  mutable std::mutex mutex_;
  std::uint64_t next_id_ = 1;
  std::unordered_map<std::uint64_t, std::shared_ptr<const PreparedList>> lists_;
};

// One transfer of a post of pairs, after merging.
struct BlockTransfer {
  void* local;
  std::uint64_t length;
  MemoryRegion* region;
  std::uint64_t remote;
  std::uint32_t key;
};

// The transfers of `pairs`, a pair that continues the one before it on both
// sides, in the same region and key, merged into it. kInvalidArgument
// (logged, `what` naming the call) for an index past a list's end or blocks
// of two lengths.
std::int32_t merge_pairs(const PreparedList& local, const PreparedList& remote, const BlockPair* pairs,
                         std::size_t count, const char* what, std::vector<BlockTransfer>* out);

}  // namespace transport
}  // namespace corvane
