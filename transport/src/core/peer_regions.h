// The regions the peer announced on one connection, by key, with how many
// of this end's requests use each. One the peer withdraws refuses new
// requests at once, and is released (the peer told so) when the last
// request on it ends, never earlier: until then its accesses may still land.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "control/wire.h"
#include "link/link.h"

namespace corvane {
namespace transport {

struct PeerRegion {
  wire::RegionAdd region;
  std::unique_ptr<LinkPeerRegion> link_view;
  int in_use = 0;
  bool withdrawn = false;

  // [address, address+size) of the peer's lies inside the region.
  bool contains(std::uint64_t address, std::uint64_t size) const {
    return address >= region.base && size <= region.length && address - region.base <= region.length - size;
  }
};

class PeerRegions {
 public:
  // The table's lock, held while it lives: a region found through it stays
  // announced, and a request counted in on it (++in_use) holds it from then.
  class Locked {
   public:
    explicit Locked(PeerRegions& table) : table_(table), lock_(table.mutex_) {}
    // The region `key` when it is announced and not withdrawn; null otherwise.
    PeerRegion* known(std::uint32_t key);
    // For a wait on the stream, where an announcement may come from.
    void unlock() { lock_.unlock(); }
    void lock() { lock_.lock(); }

   private:
    PeerRegions& table_;
    std::unique_lock<std::mutex> lock_;
  };

  // An announcement, in place of an earlier one of its key; false (logged)
  // while requests still use the earlier one.
  bool add(wire::RegionAdd region, std::unique_ptr<LinkPeerRegion> view);
  // The peer withdrew `key`: true when nothing here uses it, so the peer
  // may hear at once that it is released; otherwise the last request on it
  // releases it (finish_use).
  bool withdraw(std::uint32_t key);
  // A request on `key` ended: true when that released a withdrawn region.
  bool finish_use(std::uint32_t key);

 private:
  std::mutex mutex_;
  std::unordered_map<std::uint32_t, PeerRegion> regions_;
};

}  // namespace transport
}  // namespace corvane
