/*
 * Shares GPU allocations between processes through CUDA's inter-process handles. The owner exports
 * a handle for the whole allocation and the range's offset in it, and the peer opens the handle to
 * get a base of its own. GpuImports keeps weak references, so its table does not hold an
 * allocation open.
 */
#include "link/local/gpu_ipc.h"

#include <cuda_runtime_api.h>

#include <cstring>

#include "util/log.h"
#include "os/memory_probe.h"

namespace corvane {
namespace transport {

static_assert(sizeof(cudaIpcMemHandle_t) == kGpuHandleBytes, "a handle travels as its bytes");

bool export_gpu_range(const void* address, std::uint64_t size, GpuHandle* handle, std::uint64_t* offset) {
  DeviceAllocation allocation;
  if (!device_allocation_of(address, &allocation)) return false;
  const auto start = reinterpret_cast<std::uintptr_t>(address);
  // Tested in this order so that the last subtraction cannot wrap: in an allocation of 100 bytes,
  // a range of 40 may start at 60 at most.
  if (size > allocation.size || start - allocation.base > allocation.size - size) return false;
  cudaIpcMemHandle_t exported{};
  const cudaError_t rc = cudaIpcGetMemHandle(&exported, reinterpret_cast<void*>(allocation.base));
  if (rc != cudaSuccess) {
    CVT_DEBUG("GPU memory at %p has no inter-process handle: %s", address, cudaGetErrorString(rc));
    return false;
  }
  std::memcpy(handle->data(), &exported, sizeof exported);
  *offset = start - allocation.base;
  return true;
}

OpenedGpuAllocation::~OpenedGpuAllocation() { cudaIpcCloseMemHandle(base_); }

std::shared_ptr<OpenedGpuAllocation> GpuImports::open(const GpuHandle& handle) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The lookup leaves an empty entry for an unknown handle, which a refused open removes again.
  // The lock is held across the open, so two callers with the same handle share one mapping.
  if (std::shared_ptr<OpenedGpuAllocation> known = opened_[handle].lock()) return known;
  cudaIpcMemHandle_t imported{};
  std::memcpy(&imported, handle.data(), sizeof imported);
  void* base = nullptr;
  const cudaError_t rc = cudaIpcOpenMemHandle(&base, imported, cudaIpcMemLazyEnablePeerAccess);
  if (rc != cudaSuccess) {
    opened_.erase(handle);
    CVT_DEBUG("the peer's GPU memory cannot be opened here: %s", cudaGetErrorString(rc));
    return nullptr;
  }
  auto opened = std::make_shared<OpenedGpuAllocation>(base);
  opened_[handle] = opened;
  // Forget the handles whose allocations were closed meanwhile.
  for (auto it = opened_.begin(); it != opened_.end();) it = it->second.expired() ? opened_.erase(it) : std::next(it);
  return opened;
}

bool gpu_copy(void* to, const void* from, std::uint64_t size) {
  // The runtime tells the direction from the two pointers, so one call serves reads and writes.
  const cudaError_t rc = cudaMemcpy(to, from, size, cudaMemcpyDefault);
  if (rc != cudaSuccess) {
    CVT_ERROR("cma: a copy of %llu bytes with GPU memory failed: %s", static_cast<unsigned long long>(size),
              cudaGetErrorString(rc));
    return false;
  }
  return true;
}

}  // namespace transport
}  // namespace corvane
