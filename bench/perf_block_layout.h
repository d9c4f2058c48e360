// Where the blocks of a -k blocks row go. Each end's pool holds `slots`
// blocks; pair i moves local slot local[i] to or from remote slot remote[i].
// Both are seeded random permutations, so that the consecutive entries of a
// request touch slots far apart, as the pages of a paged KV cache are, and
// every slot belongs to exactly one pair: however the requests in flight
// overlap, what a slot holds at the end is known.
#pragma once

#include <cstdint>
#include <vector>

namespace cvt_perf {

// How many blocks of `block` bytes a pool of `pool_bytes` holds, at most
// `max_slots` and at least one.
std::uint32_t slots_for(std::uint64_t block, std::uint64_t pool_bytes, std::uint32_t max_slots);

// [0, n) in an order fixed by `seed` on every platform (the standard
// library's shuffle and distributions are not).
std::vector<std::uint32_t> seeded_permutation(std::uint32_t n, std::uint64_t seed);

struct BlockLayout {
  BlockLayout(std::uint64_t block_bytes, std::uint32_t slot_count, std::uint64_t seed);
  std::uint64_t block;
  std::uint32_t slots;
  std::vector<std::uint32_t> local;
  std::vector<std::uint32_t> remote;
};

}  // namespace cvt_perf
