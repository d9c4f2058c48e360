#include "perf_block_schedule.h"

#include <algorithm>

namespace cvt_perf {

BlockSchedule::BlockSchedule(const BlockLayout& layout, std::uint32_t per_request, TransferRequest::Kind kind,
                             const LocalSlots& local, const RemoteSlots& remote)
    : per_request_(per_request), slots_(layout.slots) {
  const std::size_t count = static_cast<std::size_t>(slots_) + per_request_ - 1;
  entries_.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t pair = i % slots_;
    TransferRequest entry;
    entry.kind = kind;
    entry.local = local.base + layout.local[pair] * layout.block;
    entry.size = layout.block;
    entry.local_region = local.region;
    entry.remote_addr = remote.base + layout.remote[pair] * layout.block;
    entry.rkey = remote.rkey;
    entries_.push_back(entry);
  }
}

std::uint64_t BlockSchedule::pairs_moved(std::uint64_t count) const {
  return std::min<std::uint64_t>(slots_, count * per_request_);
}

}  // namespace cvt_perf
