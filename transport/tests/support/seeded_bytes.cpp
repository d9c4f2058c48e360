#include "support/seeded_bytes.h"

#include <algorithm>
#include <cstring>

namespace cvt_test {
namespace {

constexpr std::uint64_t kGolden = 0x9e3779b97f4a7c15ull;

// splitmix64's finaliser
std::uint64_t mix(std::uint64_t value) {
  value = (value ^ (value >> 30)) * 0xbf58476d1ce4e5b9ull;
  value = (value ^ (value >> 27)) * 0x94d049bb133111ebull;
  return value ^ (value >> 31);
}

}  // namespace

std::vector<std::uint8_t> seeded_bytes(std::uint64_t size, std::uint64_t seed, std::uint64_t offset) {
  std::vector<std::uint8_t> bytes(size);
  // The seed picks a start far along splitmix64's sequence, so that the
  // sequences of two seeds are not one another shifted by a few words.
  const std::uint64_t start = mix(seed);
  const std::uint64_t end = offset + size;
  for (std::uint64_t at = offset; at < end;) {
    const std::uint64_t word = at / 8;
    const std::uint64_t value = mix(start + (word + 1) * kGolden);
    std::uint8_t* out = bytes.data() + (at - offset);
    const std::uint64_t skip = at - word * 8;
    if (skip == 0 && end - at >= 8) {
      // A copy of a fixed size the compiler inlines: whole words are the bulk.
      std::memcpy(out, &value, 8);
      at += 8;
      continue;
    }
    std::uint8_t word_bytes[8];
    std::memcpy(word_bytes, &value, sizeof word_bytes);
    const std::uint64_t take = std::min<std::uint64_t>(8 - skip, end - at);
    std::memcpy(out, word_bytes + skip, take);
    at += take;
  }
  return bytes;
}

}  // namespace cvt_test
