/*
 * Registers ranges of this end's memory with a link and keeps two records under one mutex: the
 * regions calls may name, and the keys still taken. register_range() checks the range, obtains a
 * registration and takes its key, but the region can be found only after adopt(). take() ends that
 * and hands ownership back, while the key stays taken until forget_key(). A caller that drops a
 * region before adopting it therefore still has its key to forget.
 */
#include "core/local_regions.h"

#include <sys/random.h>

#include "os/memory_probe.h"
#include "util/log.h"

namespace corvane {
namespace transport {
namespace {

// What a registration may expose: the whole range must be there, as an
// adapter's pinning demands, and GPU memory must lie in one live allocation.
struct RangeCheck {
  // Stays false in the `{}` that each refusal returns, after logging its reason.
  bool ok = false;
  bool writable = false;  // false: the peer may read the region only
  bool gpu = false;       // in a GPU allocation
};

// A real GPU's memory registers as device memory; the stand-in's is
// host-coherent and registers like host memory, as device memory does on a
// GPUDirect-capable adapter.
#ifdef CVT_REAL_CUDA
constexpr bool kGpuMemoryRegistersAsDevice = true;
#else
constexpr bool kGpuMemoryRegistersAsDevice = false;
#endif

RangeCheck check_range(void* address, std::uint64_t size) {
  DeviceAllocation allocation;
  if (device_allocation_of(address, &allocation)) {
    const auto start = reinterpret_cast<std::uintptr_t>(address);
    // Size is compared first so that the subtraction cannot wrap. With a 0x100-byte allocation and
    // a start 0xc0 into it, 0x40 bytes fit (0xc0 <= 0xc0) and 0x41 do not (0xc0 > 0xbf).
    if (size > allocation.size || start - allocation.base > allocation.size - size) {
      CVT_ERROR("register_region: %llu bytes at %p run past the end of their GPU allocation (%llu bytes at %#llx)",
                static_cast<unsigned long long>(size), address, static_cast<unsigned long long>(allocation.size),
                static_cast<unsigned long long>(allocation.base));
      return {};
    }
    return {true, true, true};
  }
  // The start lies in no live allocation here, but the range may still run into GPU addresses
  // further on, so all of it is tested before the host probe.
  if (touches_device_address_space(address, size)) {
    CVT_ERROR("register_region: %llu bytes at %p reach GPU memory outside every live allocation",
              static_cast<unsigned long long>(size), address);
    return {};
  }
  HostRangeProbe probe = probe_host_range(address, size);
  if (probe.access == RangeAccess::kNone) {
    CVT_ERROR("register_region: %llu bytes at %p: %s", static_cast<unsigned long long>(size), address, probe.why);
    return {};
  }
  return {true, probe.access == RangeAccess::kReadWrite, false};
}

std::uint32_t random_key() {
  std::uint32_t key = 0;
  // Zero is what register_range() passes when the link picks the key, so it is never drawn; a
  // failed or short read also resets to zero and tries again.
  while (key == 0) {
    if (getrandom(&key, sizeof key, 0) != static_cast<ssize_t>(sizeof key)) key = 0;
  }
  return key;
}

}  // namespace

// Compares the handle by value without dereferencing it, so one already taken out yields null. The
// lock is the one Locked holds.
MemoryRegion* LocalRegions::Locked::find(MemoryRegion* region) const {
  auto found = table_.regions_.find(region);
  return found == table_.regions_.end() ? nullptr : found->second.get();
}

std::unique_ptr<MemoryRegion> LocalRegions::register_range(Link& link, void* address, std::uint64_t size,
                                                           std::uint64_t max_region_bytes) {
  if (address == nullptr || size == 0) {
    CVT_ERROR("register_region: empty range (address %p, %llu bytes)", address, static_cast<unsigned long long>(size));
    return nullptr;
  }
  if (size > max_region_bytes) {
    CVT_ERROR("register_region: %llu bytes exceed CVT_MAX_REGION_BYTES (%llu)",
              static_cast<unsigned long long>(size), static_cast<unsigned long long>(max_region_bytes));
    return nullptr;
  }
  // The sum is the address one past the end, so a range ending exactly at the top of the address
  // space, whose sum is 0, is refused too.
  if (reinterpret_cast<std::uintptr_t>(address) + size < reinterpret_cast<std::uintptr_t>(address)) {
    CVT_ERROR("register_region: range wraps the address space");
    return nullptr;
  }
  const RangeCheck range = check_range(address, size);
  if (!range.ok) return nullptr;
  const bool as_device = range.gpu && kGpuMemoryRegistersAsDevice;
  if (as_device && !link.supports_device_memory()) {
    CVT_ERROR("register_region: link '%s' cannot register GPU memory", link.name());
    return nullptr;
  }

  std::unique_ptr<MemoryRegion> region;
  {
    // Held across the link's call, so that no other registration can pick the same key between the
    // check and the insert.
    std::lock_guard<std::mutex> lock(mutex_);
    // Keys we choose are random and distinct among live regions; a provider
    // that keeps its own keys may also refuse one we ask for, so try again.
    for (int attempt = 0; attempt < 8 && !region; ++attempt) {
      std::uint32_t key = link.chooses_keys() ? 0 : random_key();
      // A collision uses up one of the eight attempts, as a refusal by the link does.
      if (key != 0 && live_keys_.count(key) != 0) continue;
      std::unique_ptr<LinkRegistration> registration =
          link.register_memory(address, size, key, as_device, range.writable);
      if (!registration) continue;
      if (link.chooses_keys()) {
        std::uint64_t provider_key = registration->key();
        if (provider_key > UINT32_MAX) {
          CVT_ERROR("register_region: provider key %llx does not fit 32 bits",
                    static_cast<unsigned long long>(provider_key));
          // The key is not recorded yet, so leaving here only destroys the registration.
          return nullptr;
        }
        key = static_cast<std::uint32_t>(provider_key);
      }
      region = std::make_unique<MemoryRegion>(address, size, key, range.writable, range.gpu, std::move(registration));
    }
    if (region) live_keys_.insert(region->key());
  }
  if (!region) {
    CVT_ERROR("register_region: link '%s' refused %llu bytes at %p", link.name(),
              static_cast<unsigned long long>(size), address);
  }
  return region;
}

MemoryRegion* LocalRegions::adopt(std::unique_ptr<MemoryRegion> region) {
  // Read before the move, which leaves `region` null.
  MemoryRegion* handle = region.get();
  std::lock_guard<std::mutex> lock(mutex_);
  regions_.emplace(handle, std::move(region));
  return handle;
}

// Of two calls racing to take one region, the second gets null, so only one caller closes it.
std::unique_ptr<MemoryRegion> LocalRegions::take(MemoryRegion* region) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = regions_.find(region);
  if (found == regions_.end()) return nullptr;
  std::unique_ptr<MemoryRegion> owned = std::move(found->second);
  regions_.erase(found);
  return owned;
}

void LocalRegions::forget_key(std::uint32_t key) {
  std::lock_guard<std::mutex> lock(mutex_);
  live_keys_.erase(key);
}

// Takes no lock, so it relies on no other call using the table; registrations the regions still
// hold are destroyed with them.
void LocalRegions::clear() {
  regions_.clear();
  live_keys_.clear();
}

}  // namespace transport
}  // namespace corvane
