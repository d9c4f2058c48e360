#include "support/test_buffer.h"

#include <cuda_runtime_api.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <random>

namespace cvt_test {

TestBuffer::TestBuffer(std::size_t size, bool on_gpu, bool huge_pages) : size_(size), on_gpu_(on_gpu) {
  if (on_gpu_) {
    if (cudaMalloc(&data_, size_) != cudaSuccess) data_ = nullptr;
  } else if (huge_pages) {
    constexpr std::size_t kHugePage = std::size_t{2} << 20;
    const std::size_t rounded = (size_ + kHugePage - 1) / kHugePage * kHugePage;
    data_ = std::aligned_alloc(kHugePage, rounded);
    // Only advice: where the kernel has no huge pages the buffer still works.
    if (data_ != nullptr) ::madvise(data_, rounded, MADV_HUGEPAGE);
  } else {
    data_ = std::malloc(size_);
  }
}

TestBuffer::TestBuffer(std::size_t size, LibraryShared) : size_(size), on_gpu_(false) {
  shared_ = corvane::transport::SharedBuffer::allocate(size);
  if (shared_) data_ = shared_->data();
}

TestBuffer::~TestBuffer() {
  if (shared_) return;
  if (on_gpu_) {
    cudaFree(data_);
  } else {
    std::free(data_);
  }
}

void TestBuffer::store(const std::vector<std::uint8_t>& bytes) {
  if (on_gpu_) {
    cudaMemcpy(data_, bytes.data(), bytes.size(), cudaMemcpyHostToDevice);
  } else {
    std::copy(bytes.begin(), bytes.end(), static_cast<std::uint8_t*>(data_));
  }
}

std::vector<std::uint8_t> TestBuffer::contents(std::size_t offset, std::size_t size) const {
  std::vector<std::uint8_t> bytes(size);
  const std::uint8_t* first = static_cast<const std::uint8_t*>(data_) + offset;
  if (on_gpu_) {
    cudaMemcpy(bytes.data(), first, size, cudaMemcpyDeviceToHost);
  } else {
    std::copy(first, first + size, bytes.begin());
  }
  return bytes;
}

std::vector<std::uint8_t> TestBuffer::pattern(std::size_t size, std::uint32_t seed) {
  std::vector<std::uint8_t> bytes(size);
  std::mt19937 random(seed);
  for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random());
  return bytes;
}

}  // namespace cvt_test
