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
 *
 * Device memory is backed by an anonymous memory file, so the inter-process
 * handles share the very same bytes between processes of one user on one host:
 *   cudaIpcGetMemHandle    only for the first byte of a live cudaMalloc block;
 *                          anything else is cudaErrorInvalidValue. Asking again
 *                          gives the same handle until the block is freed; a
 *                          later block at the same address gets a new one.
 *   cudaIpcOpenMemHandle   maps the block into this process's device range (so
 *                          its pages count against CVT_STANDIN_GPU_BYTES here).
 *                          In the exporting process itself:
 *                          cudaErrorDeviceUninitialized. A handle whose block
 *                          was freed, whose process has exited, or that was
 *                          never one: cudaErrorInvalidResourceHandle. No room
 *                          for the mapping: cudaErrorMapBufferObjectFailed.
 *                          Opening a handle already open here returns the same
 *                          pointer and counts one more open. A null devPtr,
 *                          or flags other than 0 and
 *                          cudaIpcMemLazyEnablePeerAccess (accepted; one
 *                          device has no peer): cudaErrorInvalidValue.
 *   cudaIpcCloseMemHandle  undoes one open; the last one unmaps. A pointer that
 *                          no open returned: cudaErrorInvalidValue, as is
 *                          cudaFree of an opened pointer.
 * Freeing a block while another process has it open crashes neither process:
 * the importer's mapping stays readable and writable until it closes, but the
 * exporter may hand the same bytes to a later cudaMalloc, so the two then share
 * them. An importer's mapping outlives the exporting process. A process forked
 * after the runtime started would share its parent's device memory file, so
 * there every call but the two error-text ones returns
 * cudaErrorInitializationError; exec first.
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
  cudaErrorInvalidDevice = 101,
  cudaErrorDeviceUninitialized = 201,
  cudaErrorMapBufferObjectFailed = 205,
  cudaErrorInvalidResourceHandle = 400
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

#define CUDA_IPC_HANDLE_SIZE 64

/* Opaque: only the runtime that made a handle reads its bytes. */
typedef struct cudaIpcMemHandle_st {
  char reserved[CUDA_IPC_HANDLE_SIZE];
} cudaIpcMemHandle_t;

#define cudaIpcMemLazyEnablePeerAccess 0x01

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
cudaError_t cudaIpcGetMemHandle(cudaIpcMemHandle_t* handle, void* devPtr);
cudaError_t cudaIpcOpenMemHandle(void** devPtr, cudaIpcMemHandle_t handle, unsigned int flags);
cudaError_t cudaIpcCloseMemHandle(void* devPtr);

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
