#include "setup/handshake.h"

#include <netdb.h>
#include <sys/random.h>
#include <sys/socket.h>

#include "control/host_identity.h"
#include "link/local/cross_memory.h"
#include "link/local/intra_host_link.h"
#include "link/local/peer_rendezvous.h"
#include "link/fabric/rdma_endpoint.h"
#include "util/log.h"
#include "util/status.h"

namespace corvane {
namespace transport {
namespace {

constexpr std::uint8_t kSideServer = 0;
constexpr std::uint8_t kSideClient = 1;

std::string local_numeric_host(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return {};
  char host[NI_MAXHOST];
  if (getnameinfo(reinterpret_cast<sockaddr*>(&address), length, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0) {
    return {};
  }
  return host;
}

bool fill_random(void* out, std::size_t size) {
  auto* bytes = static_cast<std::uint8_t*>(out);
  while (size > 0) {
    ssize_t got = getrandom(bytes, size, 0);
    if (got <= 0) return false;
    bytes += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

std::int32_t io_failure(const char* step, IoResult result) {
  if (result == IoResult::kProtocol) return kProtocolError;  // the channel said why
  CVT_ERROR("upgrade: %s: %s", step, result == IoResult::kTimeout ? "timed out (CVT_HANDSHAKE_TIMEOUT_MS)"
                                                                  : describe(result));
  return result == IoResult::kTimeout ? kTimedOut : status_of(result);
}

// A set-up message this end waits for: a control frame of one type whose
// payload decodes.
template <typename Message>
struct Awaited {
  std::uint8_t type;
  std::optional<Message> (*decode)(const std::uint8_t* payload, std::size_t length);
  const char* step;  // what this end is doing meanwhile, for a failure to receive
  const char* what;  // what the peer should have sent
};

constexpr Awaited<wire::Hello> kClientHello{wire::kHello, wire::decode_hello, "waiting for the client's hello",
                                            "a valid hello"};
constexpr Awaited<wire::HelloReply> kServerReply{wire::kHelloReply, wire::decode_hello_reply,
                                                 "waiting for the server's reply", "a valid hello reply"};

// Receives the next control frame as awaited; anything else fails the
// upgrade with one line that says what came instead.
template <typename Message>
std::int32_t receive(FrameChannel& channel, const Awaited<Message>& awaited, const Deadline& deadline, Message* out) {
  std::uint8_t type = 0;
  std::vector<std::uint8_t> payload;
  IoResult got = channel.recv_control(&type, payload, wire::kMaxControlPayload, deadline);
  if (got != IoResult::kOk) return io_failure(awaited.step, got);
  std::optional<Message> message = type == awaited.type ? awaited.decode(payload.data(), payload.size()) : std::nullopt;
  if (!message) {
    CVT_ERROR("upgrade: the peer did not send %s (frame type %u, %zu bytes)", awaited.what, type, payload.size());
    return kProtocolError;
  }
  *out = std::move(*message);
  return kOk;
}

// A hello, or the reply to one, that also speaks this protocol version from
// the other side of the connection.
template <typename Message>
std::int32_t receive_hello(FrameChannel& channel, const Awaited<Message>& awaited, std::uint8_t from_side,
                           const Deadline& deadline, Message* out) {
  std::int32_t status = receive(channel, awaited, deadline, out);
  if (status != kOk) return status;
  if (out->version != wire::kVersion || out->side != from_side) {
    CVT_ERROR("upgrade: the peer speaks protocol version %u as side %u; expected version %u as %s", out->version,
              out->side, wire::kVersion, from_side == kSideServer ? "server" : "client");
    return kProtocolError;
  }
  return kOk;
}

// A reply with a fresh set-up nonce; false (logged) without random bytes.
bool fresh_reply(wire::HelloReply& reply) {
  reply.side = kSideServer;
  if (fill_random(reply.nonce.data(), reply.nonce.size())) return true;
  CVT_ERROR("upgrade: no random bytes for the set-up nonce");
  return false;
}

std::int32_t send_hello_reply(FrameChannel& channel, const wire::HelloReply& reply, const Deadline& deadline) {
  IoResult sent = channel.send_frame(wire::kHelloReply, wire::encode(reply), deadline);
  return sent == IoResult::kOk ? kOk : io_failure("sending the hello reply", sent);
}

Negotiation failed(std::int32_t status) { return Negotiation{status, nullptr}; }

Negotiation made(std::unique_ptr<Link> endpoint) {
  if (!endpoint) return failed(kIoError);  // the endpoint's set-up said why
  return Negotiation{kOk, std::move(endpoint)};
}

Negotiation connected_server(LinkContext& context, FrameChannel& channel, const Deadline& deadline) {
  wire::HelloReply reply;
  if (!fresh_reply(reply)) return failed(kIoError);
  // Awaited before the client can know it.
  std::string node = local_numeric_host(channel.fd());
  std::unique_ptr<FabricListener> listener = node.empty() ? nullptr : FabricListener::open(context, node, reply.nonce);
  if (!listener) return failed(kIoError);
  reply.address_format = listener->address_format();
  reply.address = listener->address();
  std::int32_t status = send_hello_reply(channel, reply, deadline);
  if (status != kOk) return failed(status);
  return made(FabricListener::accept(std::move(listener), channel.fd(), deadline));
}

Negotiation intra_host_server(LinkContext& context, FrameChannel& channel, const Deadline& deadline) {
  std::unique_ptr<PeerRendezvous> rendezvous = PeerRendezvous::open();
  if (!rendezvous) return failed(kIoError);
  wire::HelloReply reply;
  if (!fresh_reply(reply)) return failed(kIoError);
  reply.kind = wire::FabricKind::kIntraHost;
  reply.address = rendezvous->name();
  std::int32_t status = send_hello_reply(channel, reply, deadline);
  if (status != kOk) return failed(status);
  const pid_t peer = rendezvous->accept(reply.nonce, deadline);
  if (peer == 0) return failed(kIoError);
  return made(IntraHostLink::open(context, peer, channel.fd()));
}

Negotiation intra_host_client(LinkContext& context, FrameChannel& channel, const wire::HelloReply& reply,
                              const Deadline& deadline) {
  const pid_t peer = rendezvous_with_server(reply.address, reply.nonce, deadline);
  if (peer == 0) return failed(kIoError);
  return made(IntraHostLink::open(context, peer, channel.fd()));
}

// Whether the intra-host link reaches GPU memory as it reaches host memory:
// the stand-in's device memory is mapped in its process like any other. A
// real GPU's is not, and those pairs take the connected provider, which
// registers it with the CUDA runtime.
#ifdef CVT_REAL_CUDA
constexpr bool kIntraHostLinkReachesDevices = false;
#else
constexpr bool kIntraHostLinkReachesDevices = true;
#endif

// The links this end can use with a process of its host.
std::uint8_t host_links_offered(const Settings& settings) {
  std::uint8_t offers = 0;
  // A named provider is a libfabric one, which our own link is not.
  if (kIntraHostLinkReachesDevices && settings.fabric_provider.empty() && cross_memory_usable()) {
    offers |= wire::kOffersCrossMemory;
  }
  return offers;
}

}  // namespace

bool rdma_available(const Settings& settings) { return !fabric_provider(settings).empty(); }

LinkChoice choose_link(const Settings& settings, PeerPlace place, std::uint8_t offers) {
  // Not two ends in one process: they get the connected provider, as a
  // program that talks to itself over loopback expects.
  if (place == PeerPlace::kThisHost && (offers & host_links_offered(settings) & wire::kOffersCrossMemory) != 0) {
    return LinkChoice::kIntraHost;
  }
  return LinkChoice::kConnected;
}

Negotiation negotiate_as_server(LinkContext& context, FrameChannel& channel, const Deadline& deadline) {
  wire::Hello hello;
  std::int32_t status = receive_hello(channel, kClientHello, kSideClient, deadline, &hello);
  if (status != kOk) return failed(status);
  const PeerPlace place = is_loopback_stream(channel.fd()) ? place_of(hello.host_identity) : PeerPlace::kElsewhere;
  if (choose_link(context.settings(), place, hello.offers) == LinkChoice::kIntraHost) {
    return intra_host_server(context, channel, deadline);
  }
  return connected_server(context, channel, deadline);
}

Negotiation negotiate_as_client(LinkContext& context, FrameChannel& channel, const Deadline& deadline) {
  wire::Hello hello;
  hello.side = kSideClient;
  // Offered only when this end can use a link within the host: the server
  // then picks one for a peer on its own host.
  hello.offers = host_links_offered(context.settings());
  if (hello.offers != 0) hello.host_identity = process_identity();
  IoResult sent = channel.send_frame(wire::kHello, wire::encode(hello), deadline);
  if (sent != IoResult::kOk) return failed(io_failure("sending the hello", sent));
  wire::HelloReply reply;
  std::int32_t status = receive_hello(channel, kServerReply, kSideServer, deadline, &reply);
  if (status != kOk) return failed(status);
  if (reply.kind == wire::FabricKind::kIntraHost) {
    if ((hello.offers & wire::kOffersCrossMemory) == 0) {
      CVT_ERROR("upgrade: the peer chose cross-memory attach, which this end did not offer");
      return failed(kProtocolError);
    }
    return intra_host_client(context, channel, reply, deadline);
  }
  if (reply.kind == wire::FabricKind::kRetiredSharedMemory) {
    CVT_ERROR("upgrade: the peer chose libfabric's shared memory (link kind %u), which this end no longer speaks: "
              "two processes of one host use the intra-host link",
              static_cast<unsigned>(reply.kind));
    return failed(kProtocolError);
  }
  return made(RdmaEndpoint::connect(context, reply.address_format, reply.address, reply.nonce, channel.fd(), deadline));
}

}  // namespace transport
}  // namespace corvane
