// A registered range of this end, owned by the connection that registered it.
#pragma once

#include <cstdint>

#include "fabric.h"

namespace corvane {
namespace transport {

class MemoryRegion {
 public:
  MemoryRegion(void* base, std::uint64_t length, std::uint32_t key, FidPtr<fid_mr> mr)
      : base_(base), length_(length), key_(key), mr_(std::move(mr)) {}

  bool contains(const void* address, std::uint64_t size) const {
    auto start = reinterpret_cast<std::uintptr_t>(address);
    auto base = reinterpret_cast<std::uintptr_t>(base_);
    return start >= base && size <= length_ && start - base <= length_ - size;
  }
  void* base() const { return base_; }
  std::uint64_t length() const { return length_; }
  std::uint32_t key() const { return key_; }
  void* descriptor() const { return fi_mr_desc(mr_.get()); }
  // Hands the registration over, to be closed where the endpoint allows it.
  FidPtr<fid_mr> take_registration() { return std::move(mr_); }

 private:
  void* base_;
  std::uint64_t length_;
  std::uint32_t key_;
  FidPtr<fid_mr> mr_;
};

}  // namespace transport
}  // namespace corvane
