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
#pragma once

#include <cstdint>
#include <memory>

#include "deadline.h"
#include "frame_channel.h"
#include "host_identity.h"
#include "rdma_endpoint.h"

namespace corvane {
namespace transport {

// What a set-up came to: the endpoint, or the status of its failure, whose
// cause is logged.
struct Negotiation {
  std::int32_t status = 0;
  std::unique_ptr<Link> endpoint;
};

// The exchange over a connected stream, from either side. On success the
// endpoint is connected to the peer on that stream and nobody else.
Negotiation negotiate_as_server(FrameChannel& channel, const Deadline& deadline);
Negotiation negotiate_as_client(FrameChannel& channel, const Deadline& deadline);

// The fabric that serves a peer: shared memory for another process of this
// host reached over loopback, the connected provider otherwise; none when
// the settings allow neither (logged).
enum class FabricChoice { kConnected, kHostLocal, kRefused };
FabricChoice choose_fabric(PeerPlace place, bool identity_offered);

}  // namespace transport
}  // namespace corvane
