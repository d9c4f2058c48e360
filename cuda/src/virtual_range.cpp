#include "virtual_range.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <utility>

namespace corvane {
namespace standin {

VirtualRange::~VirtualRange() { release(); }

VirtualRange::VirtualRange(VirtualRange&& other) noexcept
    : base_(std::exchange(other.base_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      backing_(std::move(other.backing_)) {}

VirtualRange& VirtualRange::operator=(VirtualRange&& other) noexcept {
  if (this != &other) {
    release();
    base_ = std::exchange(other.base_, nullptr);
    size_ = std::exchange(other.size_, 0);
    backing_ = std::move(other.backing_);
  }
  return *this;
}

std::size_t VirtualRange::page_size() {
  static const std::size_t size = [] {
    const long reported = ::sysconf(_SC_PAGESIZE);
    return reported > 0 ? static_cast<std::size_t>(reported) : std::size_t{4096};
  }();
  return size;
}

std::optional<VirtualRange> VirtualRange::reserve(std::size_t bytes) {
  if (bytes == 0) return VirtualRange{};
  const std::size_t page = page_size();
  if (bytes > SIZE_MAX - (page - 1)) return std::nullopt;
  const std::size_t rounded = (bytes + page - 1) / page * page;
  if (rounded > static_cast<std::size_t>(INT64_MAX)) return std::nullopt;
  void* base = ::mmap(nullptr, rounded, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (base == MAP_FAILED) return std::nullopt;
  // Owned by the range from here on, so a failure below unmaps it again.
  VirtualRange range(static_cast<std::byte*>(base), rounded, UniqueFd{});
  // A sparse file: pages cost memory only once first touched.
  UniqueFd backing(::memfd_create(kBackingName, MFD_CLOEXEC));
  if (!backing || ::ftruncate(backing.get(), static_cast<off_t>(rounded)) != 0) return std::nullopt;
  range.backing_ = std::move(backing);
  return range;
}

bool VirtualRange::commit(std::size_t offset, std::size_t length) {
  return overlay(offset, length, backing_.get(), offset);
}

bool VirtualRange::overlay(std::size_t offset, std::size_t length, int fd, std::size_t file_offset) {
  if (offset > size_ || length > size_ - offset) return false;
  if (length == 0) return true;
  void* const at = base_ + offset;
  void* const mapped = ::mmap(at, length, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED | MAP_NORESERVE, fd,
                              static_cast<off_t>(file_offset));
  return mapped == at;
}

void VirtualRange::release() {
  if (base_ != nullptr) ::munmap(base_, size_);
  base_ = nullptr;
  size_ = 0;
  backing_ = UniqueFd{};
}

}  // namespace standin
}  // namespace corvane
