// An address range of its own for device memory, reserved without backing.
#pragma once

#include <cstddef>
#include <optional>

#include "unique_fd.h"

namespace corvane {
namespace standin {

// Pages start inaccessible and become read/write only when committed, so a
// stray access past everything handed out faults instead of reading zeros, and
// a large reservation costs no memory until it is used.
//
// Committed pages are shared mappings of an anonymous memory file at the same
// offsets, so another process can map the very same bytes, and nothing is left
// behind in a file system when the process dies.
class VirtualRange {
 public:
  VirtualRange() = default;
  ~VirtualRange();
  VirtualRange(VirtualRange&& other) noexcept;
  VirtualRange& operator=(VirtualRange&& other) noexcept;
  VirtualRange(const VirtualRange&) = delete;
  VirtualRange& operator=(const VirtualRange&) = delete;

  // Reserves at least `bytes`, rounded up to whole pages; nullopt when the
  // system refuses. Zero bytes gives an empty range.
  static std::optional<VirtualRange> reserve(std::size_t bytes);

  std::byte* data() const { return base_; }
  std::size_t size() const { return size_; }

  // The memory file behind the range; -1 for an empty range.
  int backing_fd() const { return backing_.get(); }

  // Makes [offset, offset + length) readable and writable with the range's own
  // pages; both must be page multiples inside the range. Also puts the range's
  // own pages back where overlay() had put others.
  bool commit(std::size_t offset, std::size_t length);

  // Maps `length` bytes of the file `fd` from `file_offset` over
  // [offset, offset + length), read/write and shared; all page multiples.
  bool overlay(std::size_t offset, std::size_t length, int fd, std::size_t file_offset);

  static std::size_t page_size();

  // What the memory file is called, so another process can tell it apart.
  static constexpr char kBackingName[] = "cvt-standin-device";

 private:
  VirtualRange(std::byte* base, std::size_t size, UniqueFd backing)
      : base_(base), size_(size), backing_(std::move(backing)) {}
  void release();

  std::byte* base_ = nullptr;
  std::size_t size_ = 0;
  UniqueFd backing_;
};

}  // namespace standin
}  // namespace corvane
