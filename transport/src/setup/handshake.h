// The set-up exchange that upgrades a connected stream to RDMA:
//   client -> server  Hello       magic, protocol version, side and, when the
//                                 client can use a link within its host, which
//                                 ones and its host identity
//   server -> client  HelloReply  magic, version, side, the fabric chosen, the
//                                 server's fabric address and a one-time nonce
// then, over a connected fabric (verbs, tcp):
//   client -> server  fabric connection request carrying the nonce
// The server accepts only the request that carries its nonce, so nobody but
// the peer on this stream can take the fabric connection. Or, when both ends
// are processes of this host (same identity, loopback stream), by
// cross-memory attach: the reply names the server's rendezvous, where each
// end proves its process to the other (peer_rendezvous.h). Each end then
// addresses only the peer named on its own set-up stream.
#pragma once

#include <cstdint>
#include <memory>

#include "link/link_context.h"
#include "util/deadline.h"
#include "control/frame_channel.h"
#include "control/host_identity.h"
#include "link/link.h"

namespace corvane {
namespace transport {

// What a set-up came to: the link, or the status of its failure, whose cause
// is logged.
struct Negotiation {
  std::int32_t status = 0;
  std::unique_ptr<Link> endpoint;
};

// The exchange over a connected stream, from either side. On success the
// endpoint is connected to the peer on that stream and nobody else.
// The context's settings rule which links may serve; the link made joins the
// context's progress and shares its fabric.
Negotiation negotiate_as_server(LinkContext& context, FrameChannel& channel, const Deadline& deadline);
Negotiation negotiate_as_client(LinkContext& context, FrameChannel& channel, const Deadline& deadline);

// True when connections made under settings can be upgraded: a connected
// provider is there.
bool rdma_available(const Settings& settings);

// The link that serves a peer: for another process of this host reached over
// loopback, cross-memory attach where both ends can use it and no fabric
// provider is named; the connected provider otherwise. `offers` are the
// client's wire::HostLinks.
enum class LinkChoice { kConnected, kIntraHost };
LinkChoice choose_link(const Settings& settings, PeerPlace place, std::uint8_t offers);

}  // namespace transport
}  // namespace corvane
