// GPU memory of a process on this host, reached through the CUDA runtime's
// inter-process handles: the owner exports the handle of the allocation a
// region lies in, and its peer opens it once, keeps it open while any of
// its regions needs it, and copies with the runtime. A handle names one
// allocation for its life: an address the owner frees and allocates again
// gets another handle, so nothing reaches a stale mapping.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

namespace corvane {
namespace transport {

constexpr std::size_t kGpuHandleBytes = 64;
using GpuHandle = std::array<std::uint8_t, kGpuHandleBytes>;

// The handle of the GPU allocation that holds [address, address+size), and
// where the range starts in it; false for other memory, or where the
// runtime gives no handle.
bool export_gpu_range(const void* address, std::uint64_t size, GpuHandle* handle, std::uint64_t* offset);

// A peer's allocation opened in this process; closed with its last holder.
class OpenedGpuAllocation {
 public:
  explicit OpenedGpuAllocation(void* base) : base_(static_cast<std::uint8_t*>(base)) {}
  ~OpenedGpuAllocation();
  OpenedGpuAllocation(const OpenedGpuAllocation&) = delete;
  OpenedGpuAllocation& operator=(const OpenedGpuAllocation&) = delete;
  std::uint8_t* base() const { return base_; }

 private:
  std::uint8_t* base_;
};

// The peer's allocations one link has open, each opened once.
class GpuImports {
 public:
  // The allocation `handle` names, opened now or already; null (logged at
  // debug level) when the runtime refuses it.
  std::shared_ptr<OpenedGpuAllocation> open(const GpuHandle& handle);

 private:
  std::mutex mutex_;
  std::map<GpuHandle, std::weak_ptr<OpenedGpuAllocation>> opened_;
};

// Copies size bytes where either side may be GPU memory; true on success
// (a failure is logged).
bool gpu_copy(void* to, const void* from, std::uint64_t size);

}  // namespace transport
}  // namespace corvane
