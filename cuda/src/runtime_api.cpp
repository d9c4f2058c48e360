// The C entry points of the stand-in runtime.
#include <pthread.h>

#include <atomic>
#include <cstring>
#include <memory>

#include "cuda.h"
#include "cuda_runtime_api.h"
#include "device_heap.h"
#include "ipc_handles.h"
#include "runtime_settings.h"

namespace corvane {
namespace standin {
namespace {

struct Runtime {
  cudaError_t status = cudaSuccess;  // what every device call reports when not cudaSuccess
  std::unique_ptr<DeviceHeap> heap;
  std::unique_ptr<IpcHandles> ipc;
};

// A child forked from a started runtime inherits its device memory file as a
// shared mapping: its allocations would land on its parent's bytes.
std::atomic<bool> forked_after_start{false};

void note_fork() { forked_after_start.store(true, std::memory_order_relaxed); }

Runtime start_runtime() {
  const RuntimeSettings settings = settings_from_environment();
  Runtime runtime;
  if (!settings.device_visible) {
    runtime.status = cudaErrorNoDevice;
  } else if (!settings.device_bytes) {
    runtime.status = cudaErrorInitializationError;
  } else {
    runtime.heap = DeviceHeap::create(*settings.device_bytes);
    if (runtime.heap) {
      runtime.ipc = std::make_unique<IpcHandles>(*runtime.heap);
      if (::pthread_atfork(nullptr, nullptr, note_fork) != 0) runtime.status = cudaErrorInitializationError;
    } else {
      runtime.status = cudaErrorInitializationError;
    }
  }
  return runtime;
}

// Deliberately never destroyed: device memory may still be freed from other
// static destructors, or touched by transport threads, while the process exits,
// and the system reclaims the range then anyway.
const Runtime& runtime() {
  static const Runtime* const instance = std::make_unique<Runtime>(start_runtime()).release();
  return *instance;
}

cudaError_t status_of(const Runtime& rt) {
  return forked_after_start.load(std::memory_order_relaxed) ? cudaErrorInitializationError : rt.status;
}

// A device side must lie inside one live block; a host side must be non-null and
// stay clear of the device range, which catches device pointers passed as host.
bool side_is_valid(const DeviceHeap& heap, const void* ptr, std::size_t count, bool on_device) {
  if (on_device) return heap.holds(ptr, count);
  return ptr != nullptr && !heap.touches_device_range(ptr, count);
}

}  // namespace
}  // namespace standin
}  // namespace corvane

using corvane::standin::runtime;
using corvane::standin::side_is_valid;
using corvane::standin::status_of;

extern "C" cudaError_t cudaGetDeviceCount(int* count) {
  const cudaError_t status = status_of(runtime());
  if (count == nullptr) return status != cudaSuccess ? status : cudaErrorInvalidValue;
  *count = status == cudaSuccess ? 1 : 0;
  return status;
}

extern "C" cudaError_t cudaMalloc(void** devPtr, size_t size) {
  const auto& rt = runtime();
  if (const cudaError_t status = status_of(rt); status != cudaSuccess) return status;
  if (devPtr == nullptr) return cudaErrorInvalidValue;
  if (size == 0) {
    *devPtr = nullptr;
    return cudaSuccess;
  }
  void* block = rt.heap->allocate(size);
  if (block == nullptr) return cudaErrorMemoryAllocation;
  *devPtr = block;
  return cudaSuccess;
}

extern "C" cudaError_t cudaFree(void* devPtr) {
  const auto& rt = runtime();
  if (const cudaError_t status = status_of(rt); status != cudaSuccess) return status;
  if (devPtr == nullptr) return cudaSuccess;
  rt.ipc->withdraw(devPtr);
  return rt.heap->release(devPtr) ? cudaSuccess : cudaErrorInvalidValue;
}

extern "C" cudaError_t cudaMemcpy(void* dst, const void* src, size_t count, enum cudaMemcpyKind kind) {
  const auto& rt = runtime();
  if (const cudaError_t status = status_of(rt); status != cudaSuccess) return status;
  const auto& heap = *rt.heap;
  bool dst_on_device = false;
  bool src_on_device = false;
  switch (kind) {
    case cudaMemcpyHostToHost:
      break;
    case cudaMemcpyHostToDevice:
      dst_on_device = true;
      break;
    case cudaMemcpyDeviceToHost:
      src_on_device = true;
      break;
    case cudaMemcpyDeviceToDevice:
      dst_on_device = src_on_device = true;
      break;
    case cudaMemcpyDefault:
      dst_on_device = heap.touches_device_range(dst, 1);
      src_on_device = heap.touches_device_range(src, 1);
      break;
    default:
      return cudaErrorInvalidMemcpyDirection;
  }
  if (count == 0) return cudaSuccess;
  if (!side_is_valid(heap, dst, count, dst_on_device) || !side_is_valid(heap, src, count, src_on_device)) {
    return cudaErrorInvalidValue;
  }
  // The copy runs outside the heap lock; freeing a block while copying into it
  // is the caller's race, as with real device memory.
  std::memmove(dst, src, count);
  return cudaSuccess;
}

extern "C" cudaError_t cudaMemset(void* devPtr, int value, size_t count) {
  const auto& rt = runtime();
  if (const cudaError_t status = status_of(rt); status != cudaSuccess) return status;
  if (count == 0) return cudaSuccess;
  if (!rt.heap->holds(devPtr, count)) return cudaErrorInvalidValue;
  std::memset(devPtr, value, count);
  return cudaSuccess;
}

extern "C" cudaError_t cudaPointerGetAttributes(struct cudaPointerAttributes* attributes, const void* ptr) {
  const auto& rt = runtime();
  if (const cudaError_t status = status_of(rt); status != cudaSuccess) return status;
  if (attributes == nullptr) return cudaErrorInvalidValue;
  if (rt.heap->holds(ptr, 0)) {
    *attributes = {cudaMemoryTypeDevice, 0, const_cast<void*>(ptr), nullptr};
  } else {
    *attributes = {cudaMemoryTypeUnregistered, -1, nullptr, nullptr};
  }
  return cudaSuccess;
}

extern "C" cudaError_t cudaIpcGetMemHandle(cudaIpcMemHandle_t* handle, void* devPtr) {
  const auto& rt = runtime();
  if (const cudaError_t status = status_of(rt); status != cudaSuccess) return status;
  return rt.ipc->get(handle, devPtr);
}

extern "C" cudaError_t cudaIpcOpenMemHandle(void** devPtr, cudaIpcMemHandle_t handle, unsigned int flags) {
  const auto& rt = runtime();
  if (const cudaError_t status = status_of(rt); status != cudaSuccess) return status;
  return rt.ipc->open(devPtr, handle, flags);
}

extern "C" cudaError_t cudaIpcCloseMemHandle(void* devPtr) {
  const auto& rt = runtime();
  if (const cudaError_t status = status_of(rt); status != cudaSuccess) return status;
  return rt.ipc->close(devPtr);
}

extern "C" cudaError_t cvtStandinDeviceAddressRange(void** base, size_t* size) {
  const auto& rt = runtime();
  if (const cudaError_t status = status_of(rt); status != cudaSuccess) return status;
  if (base == nullptr || size == nullptr) return cudaErrorInvalidValue;
  *base = const_cast<std::byte*>(rt.heap->range_start());
  *size = rt.heap->range_size();
  return cudaSuccess;
}

extern "C" CUresult cuPointerGetAttribute(void* data, CUpointer_attribute attribute, CUdeviceptr ptr) {
  const auto& rt = runtime();
  const cudaError_t status = status_of(rt);
  if (status == cudaErrorNoDevice) return CUDA_ERROR_NO_DEVICE;
  if (status != cudaSuccess) return CUDA_ERROR_NOT_INITIALIZED;
  if (data == nullptr) return CUDA_ERROR_INVALID_VALUE;
  const std::byte* base = nullptr;
  std::size_t size = 0;
  if (!rt.heap->block_of(reinterpret_cast<const void*>(static_cast<std::uintptr_t>(ptr)), &base, &size)) {
    return CUDA_ERROR_INVALID_VALUE;
  }
  switch (attribute) {
    case CU_POINTER_ATTRIBUTE_RANGE_START_ADDR: {
      const auto start = static_cast<CUdeviceptr>(reinterpret_cast<std::uintptr_t>(base));
      std::memcpy(data, &start, sizeof start);
      return CUDA_SUCCESS;
    }
    case CU_POINTER_ATTRIBUTE_RANGE_SIZE:
      std::memcpy(data, &size, sizeof size);
      return CUDA_SUCCESS;
  }
  return CUDA_ERROR_INVALID_VALUE;
}
