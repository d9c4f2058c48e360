/*
 * Keeps a connection's prepared lists under ids and turns pairs of their blocks into transfers.
 * The mutex guards only the map and the id counter; lists are const once added, so merge_pairs
 * reads them without it.
 */
#include "core/block_lists.h"

#include "util/log.h"
#include "util/status.h"

namespace corvane {
namespace transport {

std::uint64_t BlockLists::add(PreparedList list) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Ids count up from 1 and are not reused after a release, so a stale id finds nothing.
  const std::uint64_t id = next_id_++;
  lists_.emplace(id, std::make_shared<const PreparedList>(std::move(list)));
  return id;
}

std::shared_ptr<const PreparedList> BlockLists::find(std::uint64_t id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = lists_.find(id);
  return found == lists_.end() ? nullptr : found->second;
}

bool BlockLists::release(std::uint64_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  return lists_.erase(id) != 0;
}

std::int32_t merge_pairs(const PreparedList& local, const PreparedList& remote, const BlockPair* pairs,
                         std::size_t count, const char* what, std::vector<BlockTransfer>* out) {
  // On failure, out keeps the transfers of the pairs before the bad one, so use it only after kOk.
  out->clear();
  out->reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const BlockPair& pair = pairs[i];
    if (pair.local >= local.local.size() || pair.peer >= remote.remote.size()) {
      CVT_ERROR("%s: pair %zu names block %u of %zu local, %u of %zu of the peer's", what, i, pair.local,
                local.local.size(), pair.peer, remote.remote.size());
      return kInvalidArgument;
    }
    const LocalBlock& from = local.local[pair.local];
    const PeerBlock& to = remote.remote[pair.peer];
    if (from.length != to.length) {
      CVT_ERROR("%s: pair %zu joins blocks of %llu and %llu bytes", what, i,
                static_cast<unsigned long long>(from.length), static_cast<unsigned long long>(to.length));
      return kInvalidArgument;
    }
    // Only the transfer just before is tried, so order matters. Blocks of 0x100 bytes at 0x1000
    // and 0x1100, paired with 0x8000 and 0x8100 in one region and key, become one transfer of
    // 0x200; in reverse order they stay two.
    if (!out->empty()) {
      BlockTransfer& last = out->back();
      if (last.region == from.region && last.key == to.rkey &&
          static_cast<std::uint8_t*>(last.local) + last.length == from.address &&
          last.remote + last.length == to.address) {
        last.length += from.length;
        continue;
      }
    }
    out->push_back(BlockTransfer{from.address, from.length, from.region, to.address, to.rkey});
  }
  return kOk;
}

}  // namespace transport
}  // namespace corvane
