// Inter-process handles to device memory: what this process publishes about
// its own blocks, and the blocks of other processes it has mapped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <utility>

#include "cuda_runtime_api.h"
#include "device_heap.h"
#include "unique_fd.h"

namespace corvane {
namespace standin {

// A handle names the exporter's process, its device memory file and a random
// nonce. The exporter also writes the nonce into a table file of its own, one
// slot per granule of its range, and clears it when the block is freed; an
// opener reaches both files through /proc and maps nothing unless the slot
// still holds the handle's nonce. A dead exporter's files are gone with it.
class IpcHandles {
 public:
  explicit IpcHandles(DeviceHeap& heap) : heap_(heap) {}

  cudaError_t get(cudaIpcMemHandle_t* handle, const void* ptr);
  cudaError_t open(void** ptr, const cudaIpcMemHandle_t& handle, unsigned int flags);
  cudaError_t close(const void* ptr);

  // Called before `ptr` goes back to the heap, so that its handles stop
  // opening before its bytes can be handed out again. Nothing happens for a
  // pointer that was never exported.
  void withdraw(const void* ptr);

 private:
  struct Export {
    std::uint64_t nonce;
    std::uint64_t size;
  };
  struct Import {
    void* ptr;
    unsigned long opens;
  };
  using ImportKey = std::pair<std::int32_t, std::uint64_t>;  // exporter pid, nonce

  bool publish(std::size_t offset, const Export& entry);

  DeviceHeap& heap_;

  std::mutex export_mutex_;
  UniqueFd table_;                          // created with the first export
  std::map<std::size_t, Export> exports_;   // block offset -> what its handle holds

  std::mutex import_mutex_;
  std::map<ImportKey, Import> imports_;
  std::map<const void*, ImportKey> opened_;  // pointer handed out -> its import
};

}  // namespace standin
}  // namespace corvane
