// What travels on a connection's socket: frames of an 8-byte header
// (type, flags, reserved, little-endian 32-bit length) and a payload. The
// application's bytes travel in kData frames only, so the library's own
// messages never mix into them.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

namespace corvane {
namespace transport {
namespace wire {

constexpr std::uint32_t kMagic = 0x43565431;  // "CVT1"
// 2: a region's owner closes it only once the peer has released it.
// 3: the client says which links between processes of a host it can use.
// 4: an intra-host region's announcement names its entry in the owner's
//    region table, which the initiator checks before every copy; posts
//    carry notifications.
constexpr std::uint16_t kVersion = 5;
constexpr std::size_t kHeaderBytes = 8;
constexpr std::uint32_t kMaxControlPayload = 256;
constexpr std::uint32_t kMaxDataPayload = 1u << 20;
constexpr std::size_t kNonceBytes = 16;
constexpr std::size_t kMaxFabricAddress = 128;
constexpr std::size_t kMaxHostIdentity = 160;
constexpr std::size_t kMaxLinkBlob = 128;
constexpr std::uint32_t kMaxNotificationPayload = 4096;
// The largest frame other than data.
constexpr std::uint32_t kMaxFramePayload = kMaxNotificationPayload > kMaxControlPayload ? kMaxNotificationPayload
                                                                                        : kMaxControlPayload;

enum FrameType : std::uint8_t {
  kHello = 1,        // client -> server: magic, version, side
  kHelloReply = 2,   // server -> client: magic, version, side, fabric address, nonce
  kData = 3,         // application bytes
  kRegionAdd = 4,    // a region the peer may now reach
  kRegionRemove = 5, // a region the peer may no longer reach
  // 6 carried a client's address on libfabric's shared memory, which is no
  // longer a link; it is not to be given another meaning.
  kRegionReleased = 7,  // answers kRegionRemove: nothing of this end uses the region any more
  kNotification = 8,     // the application's notification, after the data of its post
  kNotificationTaken = 9,  // how many more notifications the application here has taken
  kWake = 10,              // the peer asks this end's progress to look at what the two share
};

// How the server chose to carry one-sided traffic.
enum class FabricKind : std::uint8_t {
  kConnected = 0,  // a connected endpoint (verbs, tcp) the client connects to
  // libfabric's shared memory, which a server of an earlier release chose
  // for a pair of one host; no longer spoken, and refused by name.
  kRetiredSharedMemory = 1,
  kIntraHost = 2,  // cross-memory attach: the address is the server's rendezvous name
};

// The links for a peer on this host that a client can use (Hello::offers).
// Bits 1 and 4 told of libfabric's shared memory: a client of an earlier
// release may still set them, and the server passes over them.
enum HostLinks : std::uint8_t { kOffersCrossMemory = 2 };

struct Header {
  std::uint8_t type = 0;
  std::uint32_t length = 0;
};

inline void put_u16(std::uint8_t* out, std::uint16_t v) {
  out[0] = static_cast<std::uint8_t>(v);
  out[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void put_u32(std::uint8_t* out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void put_u64(std::uint8_t* out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline std::uint16_t get_u16(const std::uint8_t* in) {
  return static_cast<std::uint16_t>(in[0] | (in[1] << 8));
}
inline std::uint32_t get_u32(const std::uint8_t* in) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | in[i];
  return v;
}
inline std::uint64_t get_u64(const std::uint8_t* in) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | in[i];
  return v;
}

inline std::array<std::uint8_t, kHeaderBytes> encode_header(std::uint8_t type, std::uint32_t length) {
  std::array<std::uint8_t, kHeaderBytes> out{};
  out[0] = type;
  put_u32(out.data() + 4, length);
  return out;
}
inline Header decode_header(const std::uint8_t* in) { return Header{in[0], get_u32(in + 4)}; }

struct Hello {
  std::uint16_t version = kVersion;
  std::uint8_t side = 0;
  // HostLinks bits; with none, no identity is sent.
  std::uint8_t offers = 0;
  // Names the host and the namespaces the client runs in (empty: unknown), so
  // the server can tell whether a link within the host reaches it.
  std::vector<std::uint8_t> host_identity;
};
std::vector<std::uint8_t> encode(const Hello& hello);
std::optional<Hello> decode_hello(const std::uint8_t* payload, std::size_t length);

struct HelloReply {
  std::uint16_t version = kVersion;
  std::uint8_t side = 0;
  FabricKind kind = FabricKind::kConnected;
  std::uint32_t address_format = 0;
  std::array<std::uint8_t, kNonceBytes> nonce{};
  std::vector<std::uint8_t> address;
};
std::vector<std::uint8_t> encode(const HelloReply& reply);
std::optional<HelloReply> decode_hello_reply(const std::uint8_t* payload, std::size_t length);

struct RegionAdd {
  std::uint32_t key = 0;
  std::uint32_t access = 0;  // RegionAccess bits
  std::uint64_t base = 0;    // the owner's virtual address of the first byte
  std::uint64_t length = 0;
  // What the link needs besides (LinkRegistration::blob()); may be empty.
  std::vector<std::uint8_t> blob;
};
enum RegionAccess : std::uint32_t { kRemoteRead = 1, kRemoteWrite = 2 };
std::vector<std::uint8_t> encode(const RegionAdd& region);
std::optional<RegionAdd> decode_region_add(const std::uint8_t* payload, std::size_t length);

// kRegionRemove and kRegionReleased carry a region's key, kNotificationTaken a count.
std::vector<std::uint8_t> encode_u32(std::uint32_t key);
std::optional<std::uint32_t> decode_u32(const std::uint8_t* payload, std::size_t length);

}  // namespace wire

// The one-time secret a set-up hands its peer over the stream.
using Nonce = std::array<std::uint8_t, wire::kNonceBytes>;

}  // namespace transport
}  // namespace corvane
