#include "perf_buffers.h"

#include <cuda_runtime_api.h>

#include <cstring>

namespace cvt_perf {

void Halves::store_at(std::uint8_t* at, const std::vector<std::uint8_t>& bytes) const {
  if (gpu) {
    cudaMemcpy(at, bytes.data(), bytes.size(), cudaMemcpyHostToDevice);
  } else {
    std::memcpy(at, bytes.data(), bytes.size());
  }
}

}  // namespace cvt_perf
