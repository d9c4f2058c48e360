// The set-up exchange that upgrades a connected stream to RDMA:
//   client -> server  Hello       magic, protocol version, side
//   server -> client  HelloReply  magic, version, side, the server's fabric
//                                 address and a one-time nonce
//   client -> server  fabric connection request carrying the nonce
// The server accepts only the request that carries its nonce, so nobody but
// the peer on this stream can take the fabric connection.
#include <netdb.h>
#include <sys/random.h>
#include <sys/socket.h>

#include "connection_impl.h"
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
  std::int32_t status = side == SERVER ? upgrade_as_server(deadline) : upgrade_as_client(deadline);
  if (status != kOk) {
    rdma_.reset();
    channel_->shut_down();
    return status;
  }
  channel_->set_control_handler(
      [this](std::uint8_t type, const std::uint8_t* payload, std::uint32_t length) {
        return on_control(type, payload, length);
      });
  return kOk;
}

std::int32_t Connection::Impl::upgrade_as_server(const Deadline& deadline) {
  std::uint8_t type = 0;
  std::vector<std::uint8_t> payload;
  IoResult got = channel_->recv_control(&type, payload, wire::kMaxControlPayload, deadline);
  if (got != IoResult::kOk) return io_failure("waiting for the client's hello", got);
  auto hello = type == wire::kHello ? wire::decode_hello(payload.data(), payload.size()) : std::nullopt;
  if (!hello) {
    CVT_ERROR("upgrade: the peer did not send a valid hello (frame type %u, %zu bytes)", type, payload.size());
    return kProtocolError;
  }
  if (hello->version != wire::kVersion || hello->side != kSideClient) {
    CVT_ERROR("upgrade: the peer speaks protocol version %u as side %u; expected version %u as client",
              hello->version, hello->side, wire::kVersion);
    return kProtocolError;
  }

  std::string node = local_numeric_host(channel_->fd());
  std::unique_ptr<FabricListener> listener = node.empty() ? nullptr : FabricListener::open(node);
  if (!listener) return kIoError;
  wire::HelloReply reply;
  reply.side = kSideServer;
  reply.address_format = listener->address_format();
  reply.address = listener->address();
  if (!fill_random(reply.nonce.data(), reply.nonce.size())) {
    CVT_ERROR("upgrade: no random bytes for the set-up nonce");
    return kIoError;
  }
  IoResult sent = channel_->send_frame(wire::kHelloReply, wire::encode(reply), deadline);
  if (sent != IoResult::kOk) return io_failure("sending the hello reply", sent);
  rdma_ = FabricListener::accept(std::move(listener), reply.nonce, channel_->fd(), deadline);
  return rdma_ ? kOk : kIoError;
}

std::int32_t Connection::Impl::upgrade_as_client(const Deadline& deadline) {
  wire::Hello hello;
  hello.side = kSideClient;
  IoResult sent = channel_->send_frame(wire::kHello, wire::encode(hello), deadline);
  if (sent != IoResult::kOk) return io_failure("sending the hello", sent);
  std::uint8_t type = 0;
  std::vector<std::uint8_t> payload;
  IoResult got = channel_->recv_control(&type, payload, wire::kMaxControlPayload, deadline);
  if (got != IoResult::kOk) return io_failure("waiting for the server's reply", got);
  auto reply = type == wire::kHelloReply ? wire::decode_hello_reply(payload.data(), payload.size()) : std::nullopt;
  if (!reply) {
    CVT_ERROR("upgrade: the peer did not send a valid hello reply (frame type %u, %zu bytes)", type, payload.size());
    return kProtocolError;
  }
  if (reply->version != wire::kVersion || reply->side != kSideServer) {
    CVT_ERROR("upgrade: the peer speaks protocol version %u as side %u; expected version %u as server",
              reply->version, reply->side, wire::kVersion);
    return kProtocolError;
  }
  rdma_ = RdmaEndpoint::connect(reply->address_format, reply->address, reply->nonce, channel_->fd(), deadline);
  return rdma_ ? kOk : kIoError;
}

}  // namespace transport
}  // namespace corvane
