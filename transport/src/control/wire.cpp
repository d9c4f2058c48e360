/*
 * Turns control messages into frame payloads and back, without the frame header. Each encoder
 * sizes its buffer, then writes little-endian integers at fixed offsets that its decoder reads
 * again, so the two must change together. Decoders check the length before they read and return
 * nullopt for a malformed payload. No state is kept between calls.
 */
#include "control/wire.h"

namespace corvane {
namespace transport {
namespace wire {
namespace {
constexpr std::size_t kHelloBytes = 8;         // magic, version, side, offers
// 8 + 4 + 16 + 2 = 30 bytes: the address length sits at offset 28 and the address starts at 30.
constexpr std::size_t kReplyFixedBytes = 8 + 4 + kNonceBytes + 2;
constexpr std::size_t kRegionAddBytes = 24;
}  // namespace

// A hello is 8 bytes, optionally followed by a 16-bit length and the host
// identity; a peer that sends none is treated as remote.
std::vector<std::uint8_t> encode(const Hello& hello) {
  std::vector<std::uint8_t> out(kHelloBytes, 0);
  put_u32(out.data(), kMagic);
  put_u16(out.data() + 4, hello.version);
  out[6] = hello.side;
  // Offers go out only with an identity, which matches decode_hello: it clears the offers of a
  // bare 8-byte hello.
  out[7] = hello.host_identity.empty() ? 0 : hello.offers;
  if (!hello.host_identity.empty()) {
    out.resize(kHelloBytes + 2 + hello.host_identity.size());
    put_u16(out.data() + kHelloBytes, static_cast<std::uint16_t>(hello.host_identity.size()));
    std::memcpy(out.data() + kHelloBytes + 2, hello.host_identity.data(), hello.host_identity.size());
  }
  return out;
}

// Version and side are handed back as received; judging them is left to the caller.
std::optional<Hello> decode_hello(const std::uint8_t* payload, std::size_t length) {
  if (length < kHelloBytes || get_u32(payload) != kMagic) return std::nullopt;
  Hello hello{get_u16(payload + 4), payload[6], payload[7], {}};
  if (length == kHelloBytes) {
    hello.offers = 0;
    return hello;
  }
  if (length < kHelloBytes + 2) return std::nullopt;
  std::size_t identity_length = get_u16(payload + kHelloBytes);
  // The identity must fill the rest exactly: one of 20 bytes makes a hello of 8 + 2 + 20 = 30, and
  // 29 or 31 is refused. An empty identity is sent as the bare form, never as a length of 0.
  if (identity_length == 0 || identity_length > kMaxHostIdentity || kHelloBytes + 2 + identity_length != length) {
    return std::nullopt;
  }
  hello.host_identity.assign(payload + kHelloBytes + 2, payload + length);
  return hello;
}

std::vector<std::uint8_t> encode(const HelloReply& reply) {
  std::vector<std::uint8_t> out(kReplyFixedBytes + reply.address.size(), 0);
  put_u32(out.data(), kMagic);
  put_u16(out.data() + 4, reply.version);
  out[6] = reply.side;
  out[7] = static_cast<std::uint8_t>(reply.kind);
  put_u32(out.data() + 8, reply.address_format);
  std::memcpy(out.data() + 12, reply.nonce.data(), kNonceBytes);
  put_u16(out.data() + 12 + kNonceBytes, static_cast<std::uint16_t>(reply.address.size()));
  if (!reply.address.empty()) std::memcpy(out.data() + kReplyFixedBytes, reply.address.data(), reply.address.size());
  return out;
}

std::optional<HelloReply> decode_hello_reply(const std::uint8_t* payload, std::size_t length) {
  if (length < kReplyFixedBytes || get_u32(payload) != kMagic) return std::nullopt;
  HelloReply reply;
  reply.version = get_u16(payload + 4);
  reply.side = payload[6];
  // Checked before the cast, so that kind holds a named value. The retired kind 1 still decodes
  // here.
  if (payload[7] > static_cast<std::uint8_t>(FabricKind::kIntraHost)) return std::nullopt;
  reply.kind = static_cast<FabricKind>(payload[7]);
  reply.address_format = get_u32(payload + 8);
  std::memcpy(reply.nonce.data(), payload + 12, kNonceBytes);
  std::size_t address_length = get_u16(payload + 12 + kNonceBytes);
  // Unlike a hello's identity, the address is required: 1 to 128 bytes, ending where the payload
  // ends.
  if (address_length == 0 || address_length > kMaxFabricAddress || kReplyFixedBytes + address_length != length) {
    return std::nullopt;
  }
  reply.address.assign(payload + kReplyFixedBytes, payload + length);
  return reply;
}

// A region's announcement: 24 fixed bytes, then the link's blob, if any.
std::vector<std::uint8_t> encode(const RegionAdd& region) {
  // The blob's length is not written; the decoder takes whatever follows the 24 fixed bytes.
  std::vector<std::uint8_t> out(kRegionAddBytes + region.blob.size(), 0);
  if (!region.blob.empty()) std::memcpy(out.data() + kRegionAddBytes, region.blob.data(), region.blob.size());
  put_u32(out.data(), region.key);
  put_u32(out.data() + 4, region.access);
  put_u64(out.data() + 8, region.base);
  put_u64(out.data() + 16, region.length);
  return out;
}

std::optional<RegionAdd> decode_region_add(const std::uint8_t* payload, std::size_t length) {
  if (length < kRegionAddBytes || length > kRegionAddBytes + kMaxLinkBlob) return std::nullopt;
  RegionAdd region{get_u32(payload), get_u32(payload + 4), get_u64(payload + 8), get_u64(payload + 16),
                   std::vector<std::uint8_t>(payload + kRegionAddBytes, payload + length)};
  // Refuses an empty region and one whose end wraps around: base 0xFFFFFFFFFFFFF000 with length
  // 0x2000 ends at 0x1000, below its base.
  if (region.length == 0 || region.base + region.length < region.base) return std::nullopt;
  return region;
}

std::vector<std::uint8_t> encode_u32(std::uint32_t key) {
  std::vector<std::uint8_t> out(4, 0);
  put_u32(out.data(), key);
  return out;
}

std::optional<std::uint32_t> decode_u32(const std::uint8_t* payload, std::size_t length) {
  if (length != 4) return std::nullopt;
  return get_u32(payload);
}

}  // namespace wire
}  // namespace transport
}  // namespace corvane
