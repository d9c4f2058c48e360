#include "perf_buffers.h"

#include <cuda_runtime_api.h>

#include <algorithm>
#include <cstring>

namespace cvt_perf {

std::vector<std::uint8_t> pattern(std::uint64_t offset, std::uint64_t size, std::uint32_t seed) {
  std::vector<std::uint8_t> bytes(size);
  const std::uint64_t end = offset + size;
  for (std::uint64_t word = offset / 8; word * 8 < end; ++word) {
    // splitmix64's finaliser
    std::uint64_t value = (std::uint64_t{seed} << 40) + word + 0x9e3779b97f4a7c15ull;
    value = (value ^ (value >> 30)) * 0xbf58476d1ce4e5b9ull;
    value = (value ^ (value >> 27)) * 0x94d049bb133111ebull;
    value ^= value >> 31;
    std::uint8_t word_bytes[8];
    std::memcpy(word_bytes, &value, sizeof word_bytes);
    const std::uint64_t from = std::max(word * 8, offset);
    const std::uint64_t to = std::min(word * 8 + 8, end);
    std::memcpy(bytes.data() + (from - offset), word_bytes + (from - word * 8), to - from);
  }
  return bytes;
}

void Halves::store_at(std::uint8_t* at, const std::vector<std::uint8_t>& bytes) const {
  if (gpu) {
    cudaMemcpy(at, bytes.data(), bytes.size(), cudaMemcpyHostToDevice);
  } else {
    std::memcpy(at, bytes.data(), bytes.size());
  }
}

}  // namespace cvt_perf
