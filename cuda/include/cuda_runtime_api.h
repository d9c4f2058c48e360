/*
 * Stand-in CUDA runtime for hosts without a GPU.
 *
 * The calls keep the documented CUDA runtime signatures and error numbers, so
 * code written against the real runtime builds and behaves alike on both.
 * "Device" memory is ordinary host-coherent memory taken from an address range
 * of its own, so RDMA software can reach it the way a GPUDirect-capable adapter
 * reaches real device memory.
 *
 * Settings, read from the environment once per process:
 *   CVT_STANDIN_GPU_BYTES  device memory size in decimal bytes (default 4 GiB
 *                          when unset or empty), used in whole 256-byte granules.
 *                          Anything but digits, or a size whose address range
 *                          cannot be reserved, makes all calls but the two
 *                          error-text ones return cudaErrorInitializationError.
 *   CUDA_VISIBLE_DEVICES   set but empty hides the device: those calls return
 *                          cudaErrorNoDevice instead.
 */
#ifndef CVT_STANDIN_CUDA_RUNTIME_API_H
#define CVT_STANDIN_CUDA_RUNTIME_API_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum cudaError {
  cudaSuccess = 0,
  cudaErrorInvalidValue = 1,
  cudaErrorMemoryAllocation = 2,
  cudaErrorInitializationError = 3,
  cudaErrorInvalidDevicePointer = 17,
  cudaErrorInvalidMemcpyDirection = 21,
  cudaErrorNoDevice = 100,
  cudaErrorInvalidDevice = 101
} cudaError_t;

enum cudaMemcpyKind {
  cudaMemcpyHostToHost = 0,
  cudaMemcpyHostToDevice = 1,
  cudaMemcpyDeviceToHost = 2,
  cudaMemcpyDeviceToDevice = 3,
  cudaMemcpyDefault = 4
};

enum cudaMemoryType {
  cudaMemoryTypeUnregistered = 0,
  cudaMemoryTypeHost = 1,
  cudaMemoryTypeDevice = 2,
  cudaMemoryTypeManaged = 3
};

struct cudaPointerAttributes {
  enum cudaMemoryType type;
  int device;
  void* devicePointer;
  void* hostPointer;
};

cudaError_t cudaGetDeviceCount(int* count);
cudaError_t cudaMalloc(void** devPtr, size_t size);
cudaError_t cudaFree(void* devPtr);
cudaError_t cudaMemcpy(void* dst, const void* src, size_t count, enum cudaMemcpyKind kind);
cudaError_t cudaMemset(void* devPtr, int value, size_t count);
cudaError_t cudaPointerGetAttributes(struct cudaPointerAttributes* attributes, const void* ptr);
const char* cudaGetErrorName(cudaError_t error);

/* Stand-in only, absent from the real runtime: the address range device
 * memory is carved from. None of it is host memory, allocated or not, just as
 * a real GPU's address range is not; code that must tell the two apart asks
 * here where the real runtime's host mappings would already tell. */
cudaError_t cvtStandinDeviceAddressRange(void** base, size_t* size);
const char* cudaGetErrorString(cudaError_t error);

#ifdef __cplusplus
}
#endif

#endif
