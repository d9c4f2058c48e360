// The buffers cvt_perf's ends transfer between, and their known contents.
#pragma once

#include <cstdint>
#include <vector>

#include "support/seeded_bytes.h"
#include "support/test_buffer.h"

namespace cvt_perf {

// Each end's buffer starts with seeded_bytes of its seed (perf_wire.h), which
// the other end computes to check what its transfers moved.
using cvt_test::seeded_bytes;
using cvt_test::TestBuffer;

// A buffer of two halves: the source of this end's transfers, and the landing
// area the peer reaches.
struct Halves {
  Halves(std::uint64_t half, bool on_gpu, bool huge_pages)
      : size(half), gpu(on_gpu), memory(2 * half, on_gpu, huge_pages) {}
  // Host memory the library shares (SharedBuffer).
  Halves(std::uint64_t half, TestBuffer::LibraryShared shared)
      : size(half), gpu(false), memory(2 * half, shared) {}
  std::uint8_t* source() const { return memory.at(0); }
  std::uint8_t* landing() const { return memory.at(size); }
  // Copies bytes to `at` inside the buffer, wherever the buffer lives.
  void store_at(std::uint8_t* at, const std::vector<std::uint8_t>& bytes) const;
  std::uint64_t size;
  bool gpu;
  TestBuffer memory;
};

inline volatile std::uint8_t* last_byte(std::uint8_t* area, std::uint64_t size) { return area + size - 1; }

}  // namespace cvt_perf
