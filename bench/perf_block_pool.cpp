/*
 * Holds this end's block slots in a single buffer and copies bytes in and out through the CUDA
 * runtime or memcpy, depending on where that buffer lives.
 */
#include "perf_block_pool.h"

#include <cuda_runtime_api.h>

#include <cstring>

namespace cvt_perf {

const char* memory_name(const Options& options, bool gpu) {
  if (gpu) return "gpu";
  if (options.library_shared) return "shared";
  return options.huge_pages ? "huge" : "host";
}

LocalPool::LocalPool(const Options& options, std::uint64_t bytes) : gpu_(options.local_gpu) {
  // The GPU choice wins over library-shared memory, the same precedence memory_name uses, so the
  // printed label matches what was asked for here.
  memory_ = options.library_shared && !gpu_ ? std::make_unique<TestBuffer>(bytes, TestBuffer::LibraryShared{})
                                            : std::make_unique<TestBuffer>(bytes, gpu_, options.huge_pages);
}

void LocalPool::store(std::uint64_t offset, const std::vector<std::uint8_t>& bytes) const {
  if (gpu_) {
    cudaMemcpy(at(offset), bytes.data(), bytes.size(), cudaMemcpyHostToDevice);
  } else {
    std::memcpy(at(offset), bytes.data(), bytes.size());
  }
}

// Returns a host copy, so callers can compare GPU contents as ordinary vectors.
std::vector<std::uint8_t> LocalPool::load(std::uint64_t offset, std::uint64_t size) const {
  std::vector<std::uint8_t> bytes(size);
  if (gpu_) {
    cudaMemcpy(bytes.data(), at(offset), size, cudaMemcpyDeviceToHost);
  } else {
    std::memcpy(bytes.data(), at(offset), size);
  }
  return bytes;
}

}  // namespace cvt_perf
