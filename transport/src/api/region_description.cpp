// RegionDescription's encoding, little-endian:
//   0  magic "CVRD"     4  version (16 bits)  6  memory kind  7  flags (1: writable)
//   8  address          16 length            24 key          28 zero
//   32 FNV-1a of bytes 0..31
#include <corvane/transport/transport.h>

#include <cstring>

#include "util/log.h"
#include "control/wire.h"

namespace corvane {
namespace transport {
namespace {

// Stored low byte first, the value becomes 43 56 52 44 in hex, which reads "CVRD" in the buffer.
constexpr std::uint32_t kMagic = 0x44525643;  // "CVRD"
// Both the number of bytes the checksum covers and the offset where it is stored.
constexpr std::size_t kChecked = 32;
constexpr std::uint8_t kWritable = 1;

std::uint64_t checksum(const std::uint8_t* bytes) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  // FNV-1a order: XOR the byte in, then multiply, wrapping modulo 2^64. Swapping the two steps
  // would give a different hash and reject descriptions packed before the change.
  for (std::size_t i = 0; i < kChecked; ++i) hash = (hash ^ bytes[i]) * 0x100000001b3ULL;
  return hash;
}

}  // namespace

std::array<std::uint8_t, RegionDescription::kPackedBytes> RegionDescription::pack() const {
  static_assert(kChecked + 8 == kPackedBytes, "the checksum closes the encoding");
  // Zero-filled because bytes 28 to 31 are not written below, and unpack refuses them unless they
  // are zero.
  std::array<std::uint8_t, kPackedBytes> out{};
  wire::put_u32(out.data(), kMagic);
  wire::put_u16(out.data() + 4, kVersion);
  out[6] = static_cast<std::uint8_t>(kind);
  out[7] = writable ? kWritable : 0;
  wire::put_u64(out.data() + 8, address);
  wire::put_u64(out.data() + 16, length);
  wire::put_u32(out.data() + 24, key);
  // Must stay last: it hashes the 32 bytes written above.
  wire::put_u64(out.data() + kChecked, checksum(out.data()));
  return out;
}

bool RegionDescription::unpack(const void* bytes, std::size_t size, RegionDescription* out) {
  if (bytes == nullptr || out == nullptr || size != kPackedBytes) {
    CVT_ERROR("RegionDescription::unpack: %zu bytes, not one description of %zu", bytes == nullptr ? 0 : size,
              kPackedBytes);
    return false;
  }
  const auto* in = static_cast<const std::uint8_t*>(bytes);
  if (wire::get_u32(in) != kMagic) {
    CVT_ERROR("RegionDescription::unpack: not a region description");
    return false;
  }
  // Tested before the checksum, so a description of another version is reported as such, whatever
  // its layout.
  if (wire::get_u16(in + 4) != kVersion) {
    CVT_ERROR("RegionDescription::unpack: version %u, this library reads version %u", wire::get_u16(in + 4), kVersion);
    return false;
  }
  if (wire::get_u64(in + kChecked) != checksum(in)) {
    CVT_ERROR("RegionDescription::unpack: the checksum does not match: the bytes were changed on the way");
    return false;
  }
  const std::uint64_t address = wire::get_u64(in + 8);
  const std::uint64_t length = wire::get_u64(in + 16);
  // The sum wraps when the range passes the end of the address space: 0xFFFFFFFFFFFFF000 + 0x2000
  // gives 0x1000, below address, so it is refused. Flags of 3 fail too, as 3 & ~1 leaves 2.
  if (in[6] > kGpuMemory || (in[7] & ~kWritable) != 0 || wire::get_u32(in + 28) != 0 || length == 0 ||
      address + length < address) {
    CVT_ERROR("RegionDescription::unpack: fields out of their range");
    return false;
  }
  // *out is written only once every check has passed, so a failed unpack leaves it as it was. The
  // kind's upper bound was tested above, before the cast.
  out->address = address;
  out->length = length;
  out->key = wire::get_u32(in + 24);
  out->kind = static_cast<MemoryKind>(in[6]);
  out->writable = (in[7] & kWritable) != 0;
  return true;
}

}  // namespace transport
}  // namespace corvane
