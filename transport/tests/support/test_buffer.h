// Host or GPU memory for the library's tests, filled and read back through
// the CUDA runtime where it lives on the GPU.
#pragma once

#include <cuda_runtime_api.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

namespace cvt_test {

class TestBuffer {
 public:
  // huge_pages asks for host memory in transparent huge pages, as RDMA
  // benchmarks offer: the kernel then pins a transfer's pages far faster.
  TestBuffer(std::size_t size, bool on_gpu, bool huge_pages = false) : size_(size), on_gpu_(on_gpu) {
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
  ~TestBuffer() {
    if (on_gpu_) {
      cudaFree(data_);
    } else {
      std::free(data_);
    }
  }
  TestBuffer(const TestBuffer&) = delete;
  TestBuffer& operator=(const TestBuffer&) = delete;

  void* data() const { return data_; }
  std::uint8_t* at(std::size_t offset) const { return static_cast<std::uint8_t*>(data_) + offset; }
  std::size_t size() const { return size_; }
  bool ok() const { return data_ != nullptr; }

  void fill(std::uint32_t seed) { store(pattern(size_, seed)); }
  void store(const std::vector<std::uint8_t>& bytes) {
    if (on_gpu_) {
      cudaMemcpy(data_, bytes.data(), bytes.size(), cudaMemcpyHostToDevice);
    } else {
      std::copy(bytes.begin(), bytes.end(), static_cast<std::uint8_t*>(data_));
    }
  }
  std::vector<std::uint8_t> contents() const {
    std::vector<std::uint8_t> bytes(size_);
    if (on_gpu_) {
      cudaMemcpy(bytes.data(), data_, size_, cudaMemcpyDeviceToHost);
    } else {
      std::copy(static_cast<std::uint8_t*>(data_), static_cast<std::uint8_t*>(data_) + size_, bytes.begin());
    }
    return bytes;
  }

  static std::vector<std::uint8_t> pattern(std::size_t size, std::uint32_t seed) {
    std::vector<std::uint8_t> bytes(size);
    std::mt19937 random(seed);
    for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random());
    return bytes;
  }

 private:
  void* data_ = nullptr;
  std::size_t size_;
  bool on_gpu_;
};

}  // namespace cvt_test
