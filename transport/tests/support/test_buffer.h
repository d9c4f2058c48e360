// Host or GPU memory for the library's tests and the benchmark, filled and
// read back through the CUDA runtime where it lives on the GPU.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <corvane/transport/transport.h>

namespace cvt_test {

class TestBuffer {
 public:
  // huge_pages asks for host memory in transparent huge pages, as RDMA
  // benchmarks offer: the kernel then pins a transfer's pages far faster.
  TestBuffer(std::size_t size, bool on_gpu, bool huge_pages = false);
  // Host memory in a SharedBuffer of the library's, which a peer on this
  // host maps.
  struct LibraryShared {};
  TestBuffer(std::size_t size, LibraryShared);
  ~TestBuffer();
  TestBuffer(const TestBuffer&) = delete;
  TestBuffer& operator=(const TestBuffer&) = delete;

  void* data() const { return data_; }
  std::uint8_t* at(std::size_t offset) const { return static_cast<std::uint8_t*>(data_) + offset; }
  std::size_t size() const { return size_; }
  bool ok() const { return data_ != nullptr; }

  void fill(std::uint32_t seed) { store(pattern(size_, seed)); }
  void store(const std::vector<std::uint8_t>& bytes);
  std::vector<std::uint8_t> contents() const { return contents(0, size_); }
  // Of [offset, offset+size) alone, which leaves what others write around
  // it untouched.
  std::vector<std::uint8_t> contents(std::size_t offset, std::size_t size) const;

  static std::vector<std::uint8_t> pattern(std::size_t size, std::uint32_t seed);

 private:
  void* data_ = nullptr;
  std::size_t size_;
  bool on_gpu_;
  std::unique_ptr<corvane::transport::SharedBuffer> shared_;
};

}  // namespace cvt_test
