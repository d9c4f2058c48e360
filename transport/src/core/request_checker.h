// Turns what the application asks of a connection (a request, a post of
// prepared blocks, a list of blocks to prepare) into what the link may
// post, checked against this end's regions and those the peer announced:
// the local range in a region of this connection, the remote range in a
// region the peer announced and has not withdrawn, the access each allows.
// A request that passes counts as in use on both regions until it ends.
#pragma once

#include <corvane/transport/transport.h>

#include <cstdint>
#include <vector>

#include "control/frame_channel.h"
#include "core/block_lists.h"
#include "core/local_regions.h"
#include "core/peer_regions.h"
#include "link/link.h"

namespace corvane {
namespace transport {

class RequestChecker {
 public:
  RequestChecker(LocalRegions& local, PeerRegions& peer) : local_(local), peer_(peer) {}

  // One request, `what` naming the call in the log. A key the peer has not
  // announced yet may be on `stream`, unread. `virtual_addresses`: the link
  // addresses the peer's regions by address rather than by offset.
  std::int32_t check(const TransferRequest& request, const char* what, FrameChannel& stream, bool virtual_addresses,
                     CheckedRequest* checked);
  // The merged transfers of a post of blocks, against the regions their
  // lists lie in now, looked up once per region.
  std::int32_t check_blocks(bool is_read, const PreparedList& local, const PreparedList& peer,
                            const std::vector<BlockTransfer>& transfers, const char* what, bool virtual_addresses,
                            std::vector<CheckedRequest>* checked);
  // A list of blocks, each inside a region of this connection, added to
  // `lists` under *id.
  std::int32_t prepare_local(const LocalBlock* blocks, std::size_t count, BlockLists& lists, std::uint64_t* id);
  // A list of blocks, each inside a region the peer announced, added to
  // `lists` under *id.
  std::int32_t prepare_peer(const PeerBlock* blocks, std::size_t count, BlockLists& lists, std::uint64_t* id);

 private:
  LocalRegions& local_;
  PeerRegions& peer_;
};

}  // namespace transport
}  // namespace corvane
