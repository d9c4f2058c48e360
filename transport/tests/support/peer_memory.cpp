/*
 * Backs a peer's region with either a TestBuffer or a raw mapping, chosen once in the constructor.
 * Later calls test buffer_ first and otherwise work through mapping_, which also points into a
 * SharedBuffer when there is one. A failed allocation leaves mapping_ null, so ok() has to be
 * checked before the bytes are touched.
 */
#include "support/peer_memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

#include "support/unique_fd.h"

namespace cvt_multiprocess {

bool known_memory_kind(const std::string& kind) {
  return kind.empty() || kind == "gpu" || kind == "readonly" || kind == "sharedfile" || kind == "anonymous" ||
         kind == "shared";
}

PeerMemory::PeerMemory(std::size_t size, const std::string& kind) : size_(size) {
  if (kind.empty() || kind == "gpu") {
    buffer_ = std::make_unique<cvt_test::TestBuffer>(size, kind == "gpu");
    return;
  }
  if (kind == "shared") {
    shared_ = corvane::transport::SharedBuffer::allocate(size);
    if (shared_) mapping_ = static_cast<std::uint8_t*>(shared_->data());
    return;
  }
  cvt_test::UniqueFd file;
  unmappable_ = kind == "anonymous";
  if (kind == "sharedfile") {
    file = cvt_test::UniqueFd(::memfd_create("cvt_peer", MFD_CLOEXEC));
    if (!file || ::ftruncate(file.get(), static_cast<off_t>(size)) != 0) return;
  }
  // The mapping keeps the file; the descriptor goes when this returns.
  void* data = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, file ? MAP_SHARED : MAP_PRIVATE | MAP_ANONYMOUS,
                      file.get(), 0);
  if (data != MAP_FAILED) mapping_ = static_cast<std::uint8_t*>(data);
  // Even this kind is mapped writable, since store() must fill it before mprotect takes the write
  // permission away.
  read_only_ = kind == "readonly";
}

PeerMemory::~PeerMemory() {
  // A SharedBuffer owns the memory mapping_ points at, so it is left to shared_ to release.
  if (mapping_ != nullptr && !shared_) ::munmap(mapping_, size_);
}

bool PeerMemory::store(const std::vector<std::uint8_t>& bytes) {
  if (buffer_) {
    buffer_->store(bytes);
    return true;
  }
  std::memcpy(mapping_, bytes.data(), bytes.size());
  return !read_only_ || ::mprotect(mapping_, size_, PROT_READ) == 0;
}

bool PeerMemory::unmap() {
  if (!unmappable_ || mapping_ == nullptr) return false;
  ::munmap(mapping_, size_);
  // Null keeps the destructor, or a second unmap(), from unmapping an address range that something
  // else may occupy by then.
  mapping_ = nullptr;
  return true;
}

std::vector<std::uint8_t> PeerMemory::contents(std::size_t offset, std::size_t length) const {
  if (buffer_) return buffer_->contents(offset, length);
  return std::vector<std::uint8_t>(mapping_ + offset, mapping_ + offset + length);
}

void PeerMemory::clear() {
  if (buffer_) {
    buffer_->store(std::vector<std::uint8_t>(size_, 0));
  } else {
    std::memset(mapping_, 0, size_);
  }
}

}  // namespace cvt_multiprocess
