#include "perf_block_layout.h"

#include <algorithm>
#include <random>
#include <utility>

namespace cvt_perf {

std::uint32_t slots_for(std::uint64_t block, std::uint64_t pool_bytes, std::uint32_t max_slots) {
  const std::uint64_t fit = block == 0 ? 0 : pool_bytes / block;
  return static_cast<std::uint32_t>(std::max<std::uint64_t>(1, std::min<std::uint64_t>(fit, max_slots)));
}

std::vector<std::uint32_t> seeded_permutation(std::uint32_t n, std::uint64_t seed) {
  std::vector<std::uint32_t> order(n);
  for (std::uint32_t i = 0; i < n; ++i) order[i] = i;
  // mt19937_64's sequence is the standard's; Fisher-Yates on top of it. The
  // modulo's bias over 64-bit draws is far below anything a run can see.
  std::mt19937_64 random(seed);
  for (std::uint32_t i = n; i > 1; --i) {
    const auto j = static_cast<std::uint32_t>(random() % i);
    std::swap(order[i - 1], order[j]);
  }
  return order;
}

BlockLayout::BlockLayout(std::uint64_t block_bytes, std::uint32_t slot_count, std::uint64_t seed)
    : block(block_bytes),
      slots(slot_count),
      // Two streams of one seed: the two ends' orders are unrelated.
      local(seeded_permutation(slot_count, seed * 2)),
      remote(seeded_permutation(slot_count, seed * 2 + 1)) {}

}  // namespace cvt_perf
