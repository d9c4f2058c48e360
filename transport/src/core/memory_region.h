// A registered range of this end, owned by the connection that registered it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "link/link.h"

namespace corvane {
namespace transport {

class MemoryRegion {
 public:
  MemoryRegion(void* base, std::uint64_t length, std::uint32_t key, bool writable, bool gpu,
               std::unique_ptr<LinkRegistration> registration)
      : base_(base),
        length_(length),
        key_(key),
        writable_(writable),
        gpu_(gpu),
        registration_(std::move(registration)) {}

  bool contains(const void* address, std::uint64_t size) const {
    auto start = reinterpret_cast<std::uintptr_t>(address);
    auto base = reinterpret_cast<std::uintptr_t>(base_);
    return start >= base && size <= length_ && start - base <= length_ - size;
  }
  void* base() const { return base_; }
  std::uint64_t length() const { return length_; }
  std::uint32_t key() const { return key_; }
  // False for memory mapped read-only: the peer may read it, nobody writes it.
  bool writable() const { return writable_; }
  // In a GPU allocation, however the link registered it.
  bool gpu() const { return gpu_; }
  void* descriptor() const { return registration_ ? registration_->descriptor() : nullptr; }
  std::vector<std::uint8_t> blob() const { return registration_ ? registration_->blob() : std::vector<std::uint8_t>{}; }
  // Transfers posted on the region that the provider has not let go of.
  void begin_use() { in_use_.fetch_add(1, std::memory_order_relaxed); }
  void end_use() { in_use_.fetch_sub(1, std::memory_order_release); }
  std::uint32_t in_use() const { return in_use_.load(std::memory_order_acquire); }
  // Hands the registration over, to be released where the link allows it.
  std::unique_ptr<LinkRegistration> take_registration() { return std::move(registration_); }

 private:
  void* base_;
  std::uint64_t length_;
  std::uint32_t key_;
  bool writable_;
  bool gpu_;
  std::unique_ptr<LinkRegistration> registration_;
  std::atomic<std::uint32_t> in_use_{0};
};

}  // namespace transport
}  // namespace corvane
