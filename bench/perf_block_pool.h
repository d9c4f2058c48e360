// This end's pool of block slots for cvt_perf -k blocks: one buffer, on the
// GPU or in host memory of the kind the options ask for, whose bytes this
// end fills and reads back wherever they live.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "perf_buffers.h"
#include "perf_options.h"

namespace cvt_perf {

// The memory column of one end: gpu, or host memory as -S and -H make it.
const char* memory_name(const Options& options, bool gpu);

class LocalPool {
 public:
  LocalPool(const Options& options, std::uint64_t bytes);

  bool ok() const { return memory_->ok(); }
  std::uint64_t bytes() const { return memory_->size(); }
  std::uint8_t* at(std::uint64_t offset) const { return memory_->at(offset); }
  void store(std::uint64_t offset, const std::vector<std::uint8_t>& bytes) const;
  std::vector<std::uint8_t> load(std::uint64_t offset, std::uint64_t size) const;

 private:
  bool gpu_;
  std::unique_ptr<TestBuffer> memory_;
};

}  // namespace cvt_perf
