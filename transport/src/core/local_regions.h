// This end's registrations on one connection, and the keys they hold. A
// key stays taken after its region leaves the table, until the peer can no
// longer present it, so that a late access of the peer's never reaches
// another region under the same key.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "core/memory_region.h"
#include "link/link.h"

namespace corvane {
namespace transport {

class LocalRegions {
 public:
  // The table's lock, held while it lives: a region found through it stays
  // registered, so a request counted in on it (begin_use) is waited for by
  // its deregistration.
  class Locked {
   public:
    explicit Locked(LocalRegions& table) : table_(table), lock_(table.mutex_) {}
    // `region` when this connection registered it; null otherwise.
    MemoryRegion* find(MemoryRegion* region) const;

   private:
    LocalRegions& table_;
    std::lock_guard<std::mutex> lock_;
  };

  // Checks [address, address+size) as an adapter's pinning would and
  // registers it with `link` under a key no live region holds, which it
  // takes. Null (logged) when the range or the link refuses.
  std::unique_ptr<MemoryRegion> register_range(Link& link, void* address, std::uint64_t size,
                                               std::uint64_t max_region_bytes);
  // The region becomes one the connection's calls may name.
  MemoryRegion* adopt(std::unique_ptr<MemoryRegion> region);
  // Out of the table, its key still taken; null when not registered.
  std::unique_ptr<MemoryRegion> take(MemoryRegion* region);
  // The key may be handed out again.
  void forget_key(std::uint32_t key);
  // For the connection's end, when no call reaches the table any more:
  // hands every region to `close`, unlocked, as it may wait on the link.
  template <typename Close>
  void close_all(Close&& close) {
    for (auto& entry : regions_) close(*entry.second);
  }
  // Forgets every region and key (after close_all).
  void clear();

 private:
  std::mutex mutex_;
  std::unordered_map<MemoryRegion*, std::unique_ptr<MemoryRegion>> regions_;
  // Keys of our registrations, until each is closed: a key the peer may
  // still present is never handed out again.
  std::unordered_set<std::uint32_t> live_keys_;
};

}  // namespace transport
}  // namespace corvane
