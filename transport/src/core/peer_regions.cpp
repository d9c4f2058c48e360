/*
 * Keeps the table of announced regions under one mutex: lookups go through Locked, while add(),
 * withdraw() and finish_use() take the lock themselves and so must not be called by a thread whose
 * Locked holds it.
 */
#include "core/peer_regions.h"

#include "util/log.h"

namespace corvane {
namespace transport {

PeerRegion* PeerRegions::Locked::known(std::uint32_t key) {
  auto found = table_.regions_.find(key);
  return found == table_.regions_.end() || found->second.withdrawn ? nullptr : &found->second;
}

bool PeerRegions::add(wire::RegionAdd region, std::unique_ptr<LinkPeerRegion> view) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = regions_.find(region.key);
  if (found != regions_.end() && found->second.in_use > 0) {
    // Its requests still use what the link made of the first one.
    CVT_ERROR("the peer announced region key %#x again while it is in use", region.key);
    return false;
  }
  // Copied first, as the next line moves from the region it belongs to.
  const std::uint32_t key = region.key;
  regions_.insert_or_assign(key, PeerRegion{std::move(region), std::move(view)});
  return true;
}

bool PeerRegions::withdraw(std::uint32_t key) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = regions_.find(key);
  if (found != regions_.end()) {
    if (found->second.in_use > 0) {
      found->second.withdrawn = true;
      return false;
    }
    regions_.erase(found);
  }
  return true;
}

bool PeerRegions::finish_use(std::uint32_t key) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = regions_.find(key);
  // Counts down once per ended request: with two in use on a withdrawn key, the first call returns
  // false, the second erases the entry and returns true.
  if (found == regions_.end() || --found->second.in_use > 0 || !found->second.withdrawn) return false;
  regions_.erase(found);
  return true;
}

}  // namespace transport
}  // namespace corvane
