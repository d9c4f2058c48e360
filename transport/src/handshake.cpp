// The set-up exchange that upgrades a connected stream to RDMA:
//   client -> server  Hello       magic, protocol version, side and, when the
//                                 client can use shared memory, its host identity
//   server -> client  HelloReply  magic, version, side, the fabric chosen, the
//                                 server's fabric address and a one-time nonce
// then, over a connected fabric (verbs, tcp):
//   client -> server  fabric connection request carrying the nonce
// The server accepts only the request that carries its nonce, so nobody but
// the peer on this stream can take the fabric connection. Or, when both ends
// share this host (same identity, loopback stream), over shared memory:
//   client -> server  PeerAddress  the client's shared-memory address
// Each end then addresses only the peer named on its own set-up stream.
#include <netdb.h>
#include <sys/random.h>
#include <sys/socket.h>

#include "cloexec_scope.h"
#include "connection_impl.h"
#include "descriptor_limit.h"
#include "host_identity.h"
#include "host_local_fabric.h"
#include "log.h"
#include "settings.h"
#include "status.h"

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
constexpr Awaited<std::vector<std::uint8_t>> kClientAddress{wire::kPeerAddress, wire::decode_peer_address,
                                                            "waiting for the client's shared-memory address",
                                                            "its shared-memory address"};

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

// Descriptors one end's upgrade may need at once: the fabric's queues and
// their wait objects, the endpoint's sockets, the passive endpoint.
constexpr std::uint64_t kDescriptorsPerUpgrade = 16;

}  // namespace

std::int32_t Connection::Impl::upgrade(ConnectionSide side) {
  if (!channel_ || channel_->broken()) {
    CVT_ERROR("upgrade: not a connected stream");
    return kNotConnected;
  }
  if (upgraded()) {
    CVT_ERROR("upgrade: connection is already upgraded");
    return kInvalidArgument;
  }
  side_ = side == SERVER ? FailSide::kServer : FailSide::kClient;
  Deadline deadline(settings().handshake_timeout);
  std::int32_t status = kOk;
  take_open_failure();  // what an earlier call on this thread left noted
  {
    // Everything libfabric keeps open for this connection is opened in here:
    // listener, accepted and connecting sockets, queues and their epoll sets
    // and socket pairs, the shared-memory endpoint. Once connected, tcp and
    // shm open nothing that outlives a call (shm maps peers through
    // shm_open, which glibc already makes close-on-exec).
    CloexecScope cloexec;
    status = side == SERVER ? upgrade_as_server(deadline) : upgrade_as_client(deadline);
  }
  if (status != kOk) {
    std::uint64_t limit = 0;
    const bool short_of_descriptors = take_open_failure();
    if (short_of_descriptors) limit = descriptor_limit();
    if (status == kIoError && (short_of_descriptors || descriptors_exhausted(kDescriptorsPerUpgrade, &limit))) {
      CVT_ERROR("upgrade: this process has run out of file descriptors (RLIMIT_NOFILE is %llu; raise it with "
                "ulimit -n)",
                static_cast<unsigned long long>(limit));
      status = kTooManyFiles;
    }
    rdma_.reset();
    channel_->shut_down();
    return status;
  }
  CVT_INFO("upgrade: %s end connected over %s", side == SERVER ? "server" : "client", rdma_->provider_name());
  channel_->set_control_handler(
      [this](std::uint8_t type, const std::uint8_t* payload, std::uint32_t length) {
        return on_control(type, payload, length);
      });
  transfers_ = std::make_unique<Transfers>(
      *rdma_, Transfers::Hooks{[this](std::uint32_t key) { finish_use(key); },
                               [this](const char* why, std::int32_t others) { end(why, others); },
                               [this] { return peer_gone(); }});
  rdma_->attach(transfers_.get());
  rdma_->serve_stream(channel_.get());
  return kOk;
}

std::int32_t Connection::Impl::upgrade_as_server(const Deadline& deadline) {
  wire::Hello hello;
  std::int32_t status = receive_hello(*channel_, kClientHello, kSideClient, deadline, &hello);
  if (status != kOk) return status;

  // Shared memory serves two processes on this host. Not two ends in one
  // process: the provider lets them share one mapping, which the first end
  // to close would pull from under the other.
  const PeerPlace place = is_loopback_stream(channel_->fd()) ? place_of(hello.host_identity) : PeerPlace::kElsewhere;
  if (place == PeerPlace::kThisHost && host_local_fabric_usable()) return upgrade_host_local_server(deadline);
  if (host_local_fabric_required()) {
    CVT_ERROR("upgrade: CVT_FABRIC_PROVIDER=shm, but the peer %s",
              place == PeerPlace::kThisProcess ? "is in this process, which shared memory does not serve"
              : hello.host_identity.empty()    ? "cannot use shared memory"
                                               : "is not on this host and in its namespaces");
    return kIoError;
  }

  std::string node = local_numeric_host(channel_->fd());
  std::unique_ptr<FabricListener> listener = node.empty() ? nullptr : FabricListener::open(node);
  if (!listener) return kIoError;
  wire::HelloReply reply;
  reply.side = kSideServer;
  reply.address_format = listener->address_format();
  reply.address = listener->address();
  std::int32_t sent = send_hello_reply(reply, deadline);
  if (sent != kOk) return sent;
  rdma_ = FabricListener::accept(std::move(listener), reply.nonce, channel_->fd(), deadline);
  return rdma_ ? kOk : kIoError;
}

std::int32_t Connection::Impl::send_hello_reply(wire::HelloReply& reply, const Deadline& deadline) {
  if (!fill_random(reply.nonce.data(), reply.nonce.size())) {
    CVT_ERROR("upgrade: no random bytes for the set-up nonce");
    return kIoError;
  }
  IoResult sent = channel_->send_frame(wire::kHelloReply, wire::encode(reply), deadline);
  return sent == IoResult::kOk ? kOk : io_failure("sending the hello reply", sent);
}

std::int32_t Connection::Impl::upgrade_host_local_server(const Deadline& deadline) {
  std::unique_ptr<RdmaEndpoint> endpoint = RdmaEndpoint::open_host_local(channel_->fd());
  if (!endpoint) return kIoError;
  wire::HelloReply reply;
  reply.side = kSideServer;
  reply.kind = wire::FabricKind::kHostLocal;
  reply.address_format = FI_ADDR_STR;
  reply.address = endpoint->host_local_address();
  std::int32_t sent = send_hello_reply(reply, deadline);
  if (sent != kOk) return sent;
  std::vector<std::uint8_t> address;
  std::int32_t status = receive(*channel_, kClientAddress, deadline, &address);
  if (status != kOk) return status;
  if (!endpoint->connect_host_local(address)) return kIoError;
  rdma_ = std::move(endpoint);
  return kOk;
}

std::int32_t Connection::Impl::upgrade_host_local_client(const wire::HelloReply& reply, const Deadline& deadline) {
  if (reply.address_format != FI_ADDR_STR) {
    CVT_ERROR("upgrade: the peer chose shared memory with an address of format %u", reply.address_format);
    return kProtocolError;
  }
  std::unique_ptr<RdmaEndpoint> endpoint = RdmaEndpoint::open_host_local(channel_->fd());
  if (!endpoint || !endpoint->connect_host_local(reply.address)) return kIoError;
  IoResult sent = channel_->send_frame(wire::kPeerAddress, wire::encode_peer_address(endpoint->host_local_address()),
                                       deadline);
  if (sent != IoResult::kOk) return io_failure("sending the shared-memory address", sent);
  rdma_ = std::move(endpoint);
  return kOk;
}

std::int32_t Connection::Impl::upgrade_as_client(const Deadline& deadline) {
  wire::Hello hello;
  hello.side = kSideClient;
  // Offered only when this end can use shared memory: the server then picks it
  // for a peer on its own host.
  if (host_local_fabric_usable()) hello.host_identity = process_identity();
  IoResult sent = channel_->send_frame(wire::kHello, wire::encode(hello), deadline);
  if (sent != IoResult::kOk) return io_failure("sending the hello", sent);
  wire::HelloReply reply;
  std::int32_t status = receive_hello(*channel_, kServerReply, kSideServer, deadline, &reply);
  if (status != kOk) return status;
  if (reply.kind == wire::FabricKind::kHostLocal) {
    if (hello.host_identity.empty()) {
      CVT_ERROR("upgrade: the peer chose shared memory, which this end did not offer");
      return kProtocolError;
    }
    return upgrade_host_local_client(reply, deadline);
  }
  if (host_local_fabric_required()) {
    CVT_ERROR("upgrade: CVT_FABRIC_PROVIDER=shm, but the server offers a connected fabric: it does not take this "
              "end for a process of its host");
    return kIoError;
  }
  rdma_ = RdmaEndpoint::connect(reply.address_format, reply.address, reply.nonce, channel_->fd(), deadline);
  return rdma_ ? kOk : kIoError;
}

}  // namespace transport
}  // namespace corvane
