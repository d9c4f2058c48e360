// What a range of this process's memory allows, asked before a registration
// exposes it to a peer. An adapter's registration pins every page and fails
// on a range that is not all there; ours refuses the same ranges, so a peer's
// access can never fault inside the provider.
#pragma once

#include <cstdint>

namespace corvane {
namespace transport {

enum class RangeAccess {
  kNone,       // some page is unmapped, inaccessible or cannot be backed
  kReadOnly,   // every page readable, some not writable
  kReadWrite,  // every page readable and writable
};

struct HostRangeProbe {
  RangeAccess access = RangeAccess::kNone;
  const char* why = "";  // for kNone: what is wrong with the range
};

// Faults in every page of [address, address + size), writable where the
// mapping allows it, as pinning would: a page that exists now stays backed
// until it is unmapped. The range must not wrap.
HostRangeProbe probe_host_range(const void* address, std::uint64_t size);

// Where a GPU allocation lies, as the CUDA runtime knows it.
struct DeviceAllocation {
  std::uintptr_t base = 0;
  std::uint64_t size = 0;
};

// The live GPU allocation that holds address; false for any other memory.
bool device_allocation_of(const void* address, DeviceAllocation* allocation);

// True when the range reaches into the GPU's address space, which is never
// host memory, allocated or not.
bool touches_device_address_space(const void* address, std::uint64_t size);

}  // namespace transport
}  // namespace corvane
