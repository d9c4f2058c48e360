// The ranges a case moves between this end's buffer and the far region, with
// guard bytes around each, and checks that both ends hold exactly what the
// ranges moved.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <corvane/transport/transport.h>
#include <gtest/gtest.h>

namespace cvt_conformance {

// One transfer's range, at the same offset in this end's buffer and in the
// far end's region.
struct Range {
  corvane::transport::TransferRequest::Kind kind;
  std::size_t at;
  std::size_t size;
  std::string name;  // for a failure's message
};

// Ranges one after another, each with guard bytes on either side that no
// transfer may touch; each starts `misalign` bytes past a 4 KiB boundary of
// the buffers' start, which is a page boundary where the memory is
// page-aligned (GPU memory, a SharedBuffer; a range longer than a page
// crosses one anyway).
class Layout {
 public:
  static constexpr std::size_t kGuard = 64;
  void add(corvane::transport::TransferRequest::Kind kind, std::size_t size, std::size_t misalign,
           std::string name) {
    const std::size_t at = (end_ + kGuard + kPage - 1) / kPage * kPage + misalign;
    ranges_.push_back({kind, at, size, std::move(name)});
    end_ = at + size;
  }
  std::size_t size() const { return end_ + kGuard; }
  const std::vector<Range>& ranges() const { return ranges_; }

 private:
  static constexpr std::size_t kPage = 4096;
  std::size_t end_ = 0;
  std::vector<Range> ranges_;
};

// Both ends' bytes once the ranges in `moved` have moved, each from what
// its source held before: a read's range of `local` takes far_before's
// bytes, a write's range of `far` local_before's; no other byte changes.
void apply_moves(const std::vector<Range>& moved, const std::vector<std::uint8_t>& local_before,
                 const std::vector<std::uint8_t>& far_before, std::vector<std::uint8_t>& local,
                 std::vector<std::uint8_t>& far);

// Where `now` first differs from `expected`, naming the range of `layout`
// the byte lies in or the guard it lies beside.
::testing::AssertionResult same_bytes(const char* what, const std::vector<std::uint8_t>& now,
                                      const std::vector<std::uint8_t>& expected, const std::vector<Range>& layout);

}  // namespace cvt_conformance
