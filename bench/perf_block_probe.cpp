#include "perf_block_probe.h"

#include <algorithm>
#include <cstring>

#include "perf_buffers.h"

namespace cvt_perf {

LandingProbes::LandingProbes(const BlockLayout& layout, std::uint32_t per_request, std::uint32_t row_seed)
    : per_request_(per_request) {
  const auto size = static_cast<std::uint32_t>(std::min<std::uint64_t>(sizeof(std::uint64_t), layout.block));
  const std::uint64_t tail = layout.block - size;
  by_pair_.reserve(layout.slots);
  for (std::uint32_t pair = 0; pair < layout.slots; ++pair) {
    // As local_slot_bytes fills the source slot.
    const std::vector<std::uint8_t> source = seeded_bytes(size, row_seed, layout.local[pair] * layout.block + tail);
    LandingProbe probe{layout.remote[pair] * layout.block + tail, 0, size};
    std::memcpy(&probe.bytes, source.data(), size);
    by_pair_.push_back(probe);
  }
}

const LandingProbe& LandingProbes::for_request(std::uint64_t k) const {
  // As BlockSchedule::request lays request k's entries out.
  return by_pair_[static_cast<std::size_t>((k * per_request_ + per_request_ - 1) % by_pair_.size())];
}

}  // namespace cvt_perf
