/*
 * Checks requests against the two region tables and fills in what the link needs to post them.
 * check() takes a single request; prepare_local() and prepare_peer() record lists of blocks that
 * check_blocks() checks again at a post, since a list holds no use of its regions. Both checks
 * lock the local table, count the local uses and let go before they lock the peer's table, so they
 * never hold the two locks together. A failure after the local count gives it back; success leaves
 * one use on each side for each request, to be dropped when it ends.
 */
#include "core/request_checker.h"

#include <chrono>
#include <thread>

#include "util/deadline.h"
#include "util/log.h"
#include "util/status.h"
#include "util/pacing.h"

namespace corvane {
namespace transport {
namespace {

const char* kind_name(TransferRequest::Kind kind) { return kind == TransferRequest::kRead ? "read" : "write"; }


}  // namespace

std::int32_t RequestChecker::check(const TransferRequest& request, const char* what, FrameChannel& stream,
                                   bool virtual_addresses, CheckedRequest* checked) {
  if (request.kind != TransferRequest::kRead && request.kind != TransferRequest::kWrite) {
    CVT_ERROR("%s: unknown transfer kind %u", what, static_cast<unsigned>(request.kind));
    return kInvalidArgument;
  }
  const bool is_read = request.kind == TransferRequest::kRead;
  const std::uint64_t size = request.size;
  if (request.local == nullptr || size == 0) {
    CVT_ERROR("%s: empty local range", what);
    return kInvalidArgument;
  }
  MemoryRegion* region = nullptr;
  {
    LocalRegions::Locked regions(local_);
    region = regions.find(request.local_region);
    if (region == nullptr) {
      CVT_ERROR("%s: local region %p is not registered on this connection", what,
                static_cast<void*>(request.local_region));
      return kInvalidArgument;
    }
    if (!region->contains(request.local, size)) {
      CVT_ERROR("%s: local range of %llu bytes at %p lies outside its region", what,
                static_cast<unsigned long long>(size), request.local);
      return kInvalidArgument;
    }
    // A read puts the peer's bytes into local memory, so the local region must be writable; a
    // write only reads from it.
    if (is_read && !region->writable()) {
      CVT_ERROR("read: local region %p is read-only memory", static_cast<void*>(request.local_region));
      return kAccessDenied;
    }
    // Counted while the region is surely registered: its deregistration
    // waits for the count to drop.
    region->begin_use();
  }
  // From here on each error return has to call end_use(), or the region's deregistration would
  // wait for a request that never runs.
  const std::uint32_t rkey = request.rkey;
  const std::uint64_t remote_addr = request.remote_addr;
  PeerRegions::Locked peers(peer_);
  PeerRegion* target = peers.known(rkey);
  if (target == nullptr) {
    // The announcement may wait on the stream, unread, or still be on its
    // way (ends in one process learn keys without the stream), or another
    // thread may hold the stream (a reader waiting for bytes handles the
    // library's messages as they come): it is given a moment. Looked for
    // only when the key is unknown, as a look costs a system call.
    peers.unlock();
    const auto give_up_at = Deadline::Clock::now() + kAnnouncementWait;
    for (;;) {
      stream.pump();
      // Both ways out of the loop leave the table locked, so target stays good for the checks
      // below. The lock is off during pump(), as an announcement handled there needs it to be
      // added. The deadline is tested after a look, so at least one is made.
      peers.lock();
      target = peers.known(rkey);
      if (target != nullptr || Deadline::Clock::now() >= give_up_at) break;
      peers.unlock();
      std::this_thread::yield();
    }
    if (target == nullptr) {
      peers.unlock();
      CVT_ERROR("%s: the peer has no region with key %#x", what, rkey);
      region->end_use();
      return kAccessDenied;
    }
  }
  const wire::RegionAdd& peer = target->region;
  if (!target->contains(remote_addr, size)) {
    CVT_ERROR("%s: remote range of %llu bytes at %#llx lies outside the peer's region", what,
              static_cast<unsigned long long>(size), static_cast<unsigned long long>(remote_addr));
    region->end_use();
    return kAccessDenied;
  }
  const std::uint32_t needed = is_read ? wire::kRemoteRead : wire::kRemoteWrite;
  if ((peer.access & needed) == 0) {
    CVT_ERROR("%s: the peer's region does not allow remote %s", what, kind_name(request.kind));
    region->end_use();
    return kAccessDenied;
  }
  // Counted under the same lock as the lookup: a withdrawal that comes next finds the use and
  // leaves the release to finish_use(), and add() refuses to replace the region, so the link_view
  // pointer handed out below stays good until the request ends.
  ++target->in_use;
  checked->is_read = is_read;
  checked->local = request.local;
  checked->size = size;
  checked->descriptor = region->descriptor();
  checked->local_gpu = region->gpu();
  // With base 0x10000 and address 0x10400, the link gets either 0x10400 or the offset 0x400.
  // contains() has passed, so the subtraction cannot go below zero.
  checked->remote = virtual_addresses ? remote_addr : remote_addr - peer.base;
  checked->key = rkey;
  checked->peer_region = target->link_view.get();
  checked->local_region = region;
  return kOk;
}

std::int32_t RequestChecker::check_blocks(bool is_read, const PreparedList& local, const PreparedList& peer,
                                          const std::vector<BlockTransfer>& transfers, const char* what,
                                          bool virtual_addresses, std::vector<CheckedRequest>* checked) {
  {
    LocalRegions::Locked regions(local_);
    // The list may be older than a deregistration, so the pointer is looked up before anything is
    // read through it. Each span, from first to end, is tested as a whole in place of its blocks.
    for (const PreparedList::Span<MemoryRegion*>& span : local.regions) {
      MemoryRegion* region = span.of;
      if (regions.find(region) == nullptr ||
          !region->contains(reinterpret_cast<const void*>(static_cast<std::uintptr_t>(span.first)),
                            span.end - span.first)) {
        CVT_ERROR("%s: local region %p of the list is no longer registered", what, static_cast<void*>(region));
        return kInvalidArgument;
      }
      if (is_read && !region->writable()) {
        CVT_ERROR("%s: local region %p is read-only memory", what, static_cast<void*>(region));
        return kAccessDenied;
      }
    }
    // Counted while the regions are surely registered.
    for (const BlockTransfer& transfer : transfers) transfer.region->begin_use();
  }
  const std::uint32_t needed = is_read ? wire::kRemoteRead : wire::kRemoteWrite;
  PeerRegions::Locked peers(peer_);
  // The list's regions, looked up once each.
  std::vector<std::pair<std::uint32_t, PeerRegion*>> targets;
  for (const PreparedList::Span<std::uint32_t>& span : peer.keys) {
    PeerRegion* known = peers.known(span.of);
    targets.emplace_back(span.of, known);
    const char* why = nullptr;
    if (known == nullptr) {
      why = "has no region with that key now";
    } else if (!known->contains(span.first, span.end - span.first)) {
      why = "now has a region of that key that the list's blocks do not fit";
    } else if ((known->region.access & needed) == 0) {
      why = is_read ? "does not allow remote reads of it" : "does not allow remote writes into it";
    }
    if (why != nullptr) {
      CVT_ERROR("%s: the peer's key %#x of the list: the peer %s", what, span.of, why);
      // Gives back the local uses, one for each transfer: three transfers in one region are three
      // end_use() calls. No peer region has been counted yet, as that waits until the whole list
      // has passed.
      for (const BlockTransfer& transfer : transfers) transfer.region->end_use();
      return kAccessDenied;
    }
  }
  checked->resize(transfers.size());
  for (std::size_t i = 0; i < transfers.size(); ++i) {
    const BlockTransfer& transfer = transfers[i];
    // The search has no end test: each transfer's key must be among peer.keys. The pointers found
    // above are still good, as the lock has been held since.
    auto place = targets.begin();
    while (place->first != transfer.key) ++place;
    PeerRegion& target = *place->second;
    ++target.in_use;
    CheckedRequest& request = (*checked)[i];
    request.is_read = is_read;
    request.local = transfer.local;
    request.size = transfer.length;
    request.descriptor = transfer.region->descriptor();
    request.local_gpu = transfer.region->gpu();
    request.remote = virtual_addresses ? transfer.remote : transfer.remote - target.region.base;
    request.key = transfer.key;
    request.peer_region = target.link_view.get();
    request.local_region = transfer.region;
  }
  return kOk;
}

// Writes *id only on success; one bad block refuses the whole list. A bad local block is
// kInvalidArgument, whereas prepare_peer() answers kAccessDenied for one that the peer's regions
// do not cover.
std::int32_t RequestChecker::prepare_local(const LocalBlock* blocks, std::size_t count, BlockLists& lists,
                                           std::uint64_t* id) {
  PreparedList prepared;
  prepared.local.assign(blocks, blocks + count);
  {
    LocalRegions::Locked regions(local_);
    for (std::size_t i = 0; i < count; ++i) {
      const LocalBlock& block = blocks[i];
      const MemoryRegion* region = regions.find(block.region);
      if (region == nullptr || block.address == nullptr || block.length == 0 ||
          !region->contains(block.address, block.length)) {
        CVT_ERROR("prepare_local_blocks: block %zu (%llu bytes at %p) is not inside a region of this connection", i,
                  static_cast<unsigned long long>(block.length), block.address);
        return kInvalidArgument;
      }
      const std::uint64_t first = reinterpret_cast<std::uintptr_t>(block.address);
      // The end is one past the last byte: 256 bytes at 0x1000 span 0x1000 to 0x1100.
      widen(prepared.regions, block.region, first, first + block.length);
    }
  }
  *id = lists.add(std::move(prepared));
  return kOk;
}

std::int32_t RequestChecker::prepare_peer(const PeerBlock* blocks, std::size_t count, BlockLists& lists,
                                          std::uint64_t* id) {
  PreparedList prepared;
  prepared.peer = true;
  prepared.remote.assign(blocks, blocks + count);
  // Held to the end of the call, lists.add() included, so that call must not need this table's
  // lock.
  PeerRegions::Locked peers(peer_);
  for (std::size_t i = 0; i < count; ++i) {
    const PeerBlock& block = blocks[i];
    // Unlike check(), this does not wait for an announcement still on its way: an unknown key
    // fails at once.
    const PeerRegion* known = peers.known(block.rkey);
    if (known == nullptr) {
      CVT_ERROR("prepare_peer_blocks: block %zu: the peer has no region with key %#x", i, block.rkey);
      return kAccessDenied;
    }
    if (block.length == 0 || !known->contains(block.address, block.length)) {
      CVT_ERROR("prepare_peer_blocks: block %zu (%llu bytes at %#llx) lies outside the peer's region", i,
                static_cast<unsigned long long>(block.length), static_cast<unsigned long long>(block.address));
      return kAccessDenied;
    }
    widen(prepared.keys, block.rkey, block.address, block.address + block.length);
  }
  *id = lists.add(std::move(prepared));
  return kOk;
}

}  // namespace transport
}  // namespace corvane
