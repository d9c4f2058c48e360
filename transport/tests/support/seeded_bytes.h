// Known contents for large buffers: what one end stores, the other end can
// compute to check what arrived.
#pragma once

#include <cstdint>
#include <vector>

namespace cvt_test {

// Bytes [offset, offset + size) of the sequence that seed stands for. Each
// 8-byte word is a hash of the seed and the word's index, so that a slice
// costs only its own length and the buffers of the largest transfers fill in
// a fraction of a second (a per-byte generator takes seconds for them).
std::vector<std::uint8_t> seeded_bytes(std::uint64_t size, std::uint64_t seed, std::uint64_t offset = 0);

}  // namespace cvt_test
