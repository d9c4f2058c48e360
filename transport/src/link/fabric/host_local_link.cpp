// Setting up a shared-memory endpoint for a peer process on this host: an
// endpoint that addresses that one peer, and its link.
#include "link/fabric/host_local_link.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "link/fabric/host_local_fabric.h"
#include "util/log.h"
#include "link/fabric/rdma_endpoint.h"
#include "os/resource_exhaustion.h"

namespace corvane {
namespace transport {
namespace {

// A shared-memory initiator rings the peer's doorbell when its last ring is
// older than this: the peer's progress thread, woken by that ring, is still
// polling (kProgressSpin after the ring), so the operation cannot find it asleep.
constexpr auto kRingInterval = std::chrono::microseconds(100);
static_assert(kRingInterval < kProgressSpin, "a ring must keep the peer polling past the next interval");

// How many times posting or polling finds a provider's lock held in a row
// (a few microseconds) before it leaves the call for later: a live holder
// lets go sooner.
constexpr unsigned kLockTries = 256;
// How often an end looks whether a lock it found held belongs to a peer
// that has ended, and how long it waits for that once the peer is going.
constexpr auto kLockLookInterval = std::chrono::milliseconds(1);
constexpr auto kPeerEndSettleLimit = std::chrono::milliseconds(100);

std::string bell_name(const std::string& endpoint_name) { return endpoint_name + ".bell"; }

// A peer's shared-memory address: a printable name without path separators,
// NUL-terminated as the provider's string addresses are.
bool valid_host_local_address(const std::vector<std::uint8_t>& address) {
  if (address.size() < 2 || address.back() != 0) return false;
  for (std::size_t i = 0; i + 1 < address.size(); ++i) {
    std::uint8_t c = address[i];
    if (c < 0x21 || c > 0x7e || c == '/') return false;
  }
  return true;
}

}  // namespace

// ---- HostLocalLink ----

std::unique_ptr<HostLocalLink> HostLocalLink::open(const std::string& endpoint_name) {
  std::unique_ptr<HostLocalLink> link(new HostLocalLink());
  link->name_ = endpoint_name;
  link->bell_ = Doorbell::open(bell_name(endpoint_name));
  if (!link->bell_.valid()) return nullptr;
  return link;
}

bool HostLocalLink::connect(fid_av* av, const std::vector<std::uint8_t>& peer_address) {
  if (!valid_host_local_address(peer_address)) {
    CVT_ERROR("fabric: the peer sent a malformed shared-memory address (%zu bytes)", peer_address.size());
    return false;
  }
  const char* name = reinterpret_cast<const char*>(peer_address.data());
  // The provider maps a peer's segment only when it first sends, so a name
  // nobody holds would pass here; the peer's doorbell answers only while its
  // endpoint is open.
  const std::string bell = bell_name(name);
  if (!bell_.ring(bell)) {
    CVT_ERROR("fabric: no shared-memory endpoint answers at %s", name);
    return false;
  }
  if (!room_to_map_segment(name)) {
    note_failure(ENOMEM);
    CVT_ERROR("fabric: no address space left to map the peer's shared memory %s", name);
    return false;
  }
  fi_addr_t peer = FI_ADDR_UNSPEC;
  int inserted = fi_av_insert(av, peer_address.data(), 1, &peer, 0, nullptr);
  if (inserted != 1) {
    CVT_ERROR("fabric: cannot address the peer's shared memory %s: %s", name, fabric_error(inserted));
    return false;
  }
  peer_ = peer;
  peer_bell_ = bell;
  // Both segments exist now: this end's since the endpoint was enabled, the
  // peer's since its doorbell answered.
  own_lock_ = SegmentLock::open(segment_path(name_), ::getpid());
  peer_lock_ = SegmentLock::open(segment_path(name), segment_owner(name));
  if (!own_lock_.active() || !peer_lock_.active()) {
    CVT_DEBUG("fabric: the shared segments' locks are not watched: a peer killed inside the provider may stall this end");
  }
  return true;
}

bool HostLocalLink::clear_to_enter(SegmentLock& lock) {
  if (!abandoned_.load(std::memory_order_acquire) && !lock.held(kLockTries)) return true;
  refused_.store(true, std::memory_order_relaxed);
  return false;
}

bool HostLocalLink::can_post() { return clear_to_enter(peer_lock_); }

bool HostLocalLink::can_poll() { return clear_to_enter(own_lock_); }

bool HostLocalLink::peer_ended_in_provider(PeerEndLook look) {
  if (abandoned_.load(std::memory_order_acquire)) return true;
  if (!peer_lock_.active()) return false;
  if (look == PeerEndLook::kAfterRefusal && !refused_.load(std::memory_order_relaxed)) return false;
  const bool settle = look == PeerEndLook::kSettle;
  if (!settle && !lock_looks_.due(kLockLookInterval)) return false;
  refused_.store(false, std::memory_order_relaxed);
  const Deadline settled(settle ? kPeerEndSettleLimit : std::chrono::milliseconds(0));
  for (;;) {
    if (!own_lock_.held() && !peer_lock_.held()) return false;
    if (process_ended(peer_lock_.owner())) break;
    if (settled.expired()) return false;
    std::this_thread::sleep_for(kLockLookInterval);
  }
  if (abandoned_.exchange(true, std::memory_order_acq_rel)) return true;
  // Nothing enters the provider from here on; whoever of ours is inside
  // gets out.
  own_lock_.release();
  peer_lock_.release();
  return true;
}

void HostLocalLink::notify_peer() {
  if (!rings_.due(kRingInterval)) return;  // rung lately, maybe by another caller
  if (!bell_.ring(peer_bell_)) CVT_DEBUG("fabric: the peer's doorbell %s does not answer", peer_bell_.c_str());
}

// ---- the endpoint ----

std::unique_ptr<RdmaEndpoint> RdmaEndpoint::open_host_local(LinkContext& context, int stream_fd) {
  sweep_stale_host_local_segments();
  const std::string name = next_host_local_name();
  InfoPtr info = host_local_info(name);
  if (!info) return nullptr;
  std::unique_ptr<RdmaEndpoint> endpoint(new RdmaEndpoint(context));
  fi_info* found = info.get();
  endpoint->info_ = shared(std::move(info));
  std::unique_ptr<HostLocalLink> link = HostLocalLink::open(name);
  if (!link) return nullptr;
  endpoint->host_local_link_ = link.get();
  endpoint->link_ = std::move(link);
  endpoint->fabric_ = SharedFabric::of(context, found, false);
  if (!endpoint->fabric_ || !endpoint->open_resources(found, stream_fd)) return nullptr;
  char address[wire::kMaxFabricAddress];
  std::size_t length = sizeof address;
  int rc = fi_getname(&endpoint->ep_->fid, address, &length);
  if (rc != 0 || length == 0 || length > sizeof address) {
    CVT_ERROR("fabric: cannot read the shared-memory address: %s", fabric_error(rc));
    return nullptr;
  }
  release_segment_padding(name);
  endpoint->local_address_.assign(address, address + length);
  if (endpoint->local_address_.back() != 0) endpoint->local_address_.push_back(0);
  if (endpoint->local_address_.size() > wire::kMaxFabricAddress ||
      std::string(address, strnlen(address, length)) != name) {
    CVT_ERROR("fabric: the shared-memory endpoint did not take the name %s", name.c_str());
    return nullptr;
  }
  return endpoint;
}

bool RdmaEndpoint::connect_host_local(const std::vector<std::uint8_t>& peer_address) {
  if (host_local_link_ == nullptr || !host_local_link_->connect(av_.get(), peer_address)) return false;
  start_progress();
  return true;
}

}  // namespace transport
}  // namespace corvane
