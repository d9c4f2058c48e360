// An address range of its own for device memory, reserved without backing.
#pragma once

#include <cstddef>
#include <optional>

namespace corvane {
namespace standin {

// Pages start inaccessible and become read/write only when committed, so a
// stray access past everything handed out faults instead of reading zeros, and
// a large reservation costs no memory until it is used.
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

  // Makes [offset, offset + length) readable and writable; both must be page
  // multiples inside the range.
  bool commit(std::size_t offset, std::size_t length);

  static std::size_t page_size();

 private:
  VirtualRange(std::byte* base, std::size_t size) : base_(base), size_(size) {}
  void release();

  std::byte* base_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace standin
}  // namespace corvane
