#include "os/memory_probe.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include <cuda.h>
#include <cuda_runtime_api.h>


namespace corvane {
namespace transport {
namespace {

std::uintptr_t page_size() {
  static const auto size = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

// Kernels before 5.14 know neither populate advice; they answer EINVAL.
bool kernel_populates() {
  static const bool supported = [] {
    static const char probe_page = 0;
    auto start = reinterpret_cast<std::uintptr_t>(&probe_page) & ~(page_size() - 1);
    return ::madvise(reinterpret_cast<void*>(start), page_size(), MADV_POPULATE_READ) == 0 || errno != EINVAL;
  }();
  return supported;
}

// Without populate advice, the mappings the kernel lists say the same, short
// of faulting pages in.
HostRangeProbe probe_from_maps(std::uintptr_t start, std::uintptr_t end) {
  std::FILE* maps = std::fopen("/proc/self/maps", "re");
  if (maps == nullptr) return {RangeAccess::kNone, "the process's mappings cannot be read"};
  HostRangeProbe result{RangeAccess::kReadWrite, ""};
  std::uintptr_t covered = start;
  char line[512];
  while (covered < end && std::fgets(line, sizeof line, maps) != nullptr) {
    std::uintptr_t from = 0;
    std::uintptr_t to = 0;
    char perms[5] = {};
    if (std::sscanf(line, "%" SCNxPTR "-%" SCNxPTR " %4s", &from, &to, perms) != 3 || to <= covered) continue;
    if (from > covered) break;  // a hole before this mapping
    if (perms[0] != 'r') {
      std::fclose(maps);
      return {RangeAccess::kNone, "part of the range is not readable"};
    }
    if (perms[1] != 'w') result.access = RangeAccess::kReadOnly;
    covered = to;
  }
  std::fclose(maps);
  if (covered < end) return {RangeAccess::kNone, "part of the range is not mapped"};
  return result;
}

const char* populate_failure(int error) {
  switch (error) {
    case ENOMEM: return "part of the range is not mapped";
    case EINVAL: return "part of the range is not readable";
    case EFAULT: return "part of the range cannot be backed by memory (it would fault on access)";
    case EHWPOISON: return "part of the range is on a poisoned page";
    default: return std::strerror(error);
  }
}

}  // namespace

HostRangeProbe probe_host_range(const void* address, std::uint64_t size) {
  const std::uintptr_t page = page_size();
  const auto first = reinterpret_cast<std::uintptr_t>(address);
  const std::uintptr_t last = first + (size - 1);
  if (last > UINTPTR_MAX - (page - 1)) return {RangeAccess::kNone, "the range ends past the address space"};
  const std::uintptr_t start = first & ~(page - 1);
  const std::uintptr_t end = (last + page) & ~(page - 1);
  if (!kernel_populates()) return probe_from_maps(start, end);

  void* pages = reinterpret_cast<void*>(start);
  const std::size_t length = end - start;
  int error = 0;
  for (int advice : {MADV_POPULATE_WRITE, MADV_POPULATE_READ}) {
    do {
      error = ::madvise(pages, length, advice) == 0 ? 0 : errno;
    } while (error == EINTR);
    if (error == 0) return {advice == MADV_POPULATE_WRITE ? RangeAccess::kReadWrite : RangeAccess::kReadOnly, ""};
    // EINVAL from the write advice: some page is not writable; ask for reading.
    if (error != EINVAL) break;
  }
  return {RangeAccess::kNone, populate_failure(error)};
}

bool device_allocation_of(const void* address, DeviceAllocation* allocation) {
  cudaPointerAttributes attributes{};
  if (cudaPointerGetAttributes(&attributes, address) != cudaSuccess || attributes.type != cudaMemoryTypeDevice) {
    return false;
  }
  CUdeviceptr start = 0;
  std::size_t size = 0;
  const auto pointer = static_cast<CUdeviceptr>(reinterpret_cast<std::uintptr_t>(address));
  if (cuPointerGetAttribute(&start, CU_POINTER_ATTRIBUTE_RANGE_START_ADDR, pointer) != CUDA_SUCCESS ||
      cuPointerGetAttribute(&size, CU_POINTER_ATTRIBUTE_RANGE_SIZE, pointer) != CUDA_SUCCESS) {
    return false;
  }
  allocation->base = static_cast<std::uintptr_t>(start);
  allocation->size = size;
  return true;
}

bool touches_device_address_space(const void* address, std::uint64_t size) {
#ifdef CVT_STANDIN_CUDA
  // The stand-in's device memory is host memory underneath, which the probe
  // would accept even where nothing is allocated.
  void* base = nullptr;
  std::size_t length = 0;
  if (cvtStandinDeviceAddressRange(&base, &length) != cudaSuccess || length == 0) return false;
  const auto first = reinterpret_cast<std::uintptr_t>(address);
  const auto start = reinterpret_cast<std::uintptr_t>(base);
  return first < start + length && start < first + size;
#else
  // The real GPU's address space has no host mapping: the host probe refuses it.
  (void)address;
  (void)size;
  return false;
#endif
}

}  // namespace transport
}  // namespace corvane
