#include "virtual_range.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <utility>

namespace corvane {
namespace standin {

VirtualRange::~VirtualRange() { release(); }

VirtualRange::VirtualRange(VirtualRange&& other) noexcept
    : base_(std::exchange(other.base_, nullptr)), size_(std::exchange(other.size_, 0)) {}

VirtualRange& VirtualRange::operator=(VirtualRange&& other) noexcept {
  if (this != &other) {
    release();
    base_ = std::exchange(other.base_, nullptr);
    size_ = std::exchange(other.size_, 0);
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
  void* base = ::mmap(nullptr, rounded, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (base == MAP_FAILED) return std::nullopt;
  return VirtualRange(static_cast<std::byte*>(base), rounded);
}

bool VirtualRange::commit(std::size_t offset, std::size_t length) {
  if (offset > size_ || length > size_ - offset) return false;
  if (length == 0) return true;
  return ::mprotect(base_ + offset, length, PROT_READ | PROT_WRITE) == 0;
}

void VirtualRange::release() {
  if (base_ != nullptr) ::munmap(base_, size_);
  base_ = nullptr;
  size_ = 0;
}

}  // namespace standin
}  // namespace corvane
