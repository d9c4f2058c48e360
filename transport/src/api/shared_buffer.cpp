// SharedBuffer: a sealed memfd mapped in this process, listed so that a
// region registered in it can name its file to the peer.
#include <corvane/transport/transport.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include "util/log.h"
#include "link/local/shared_files.h"

namespace corvane {
namespace transport {
namespace {

struct SharedFile {
  std::uint64_t size = 0;
  int fd = -1;
  std::uint64_t inode = 0;
};

// By the address of the mapping's first byte.
struct Registry {
  std::mutex mutex;
  std::map<std::uintptr_t, SharedFile> files;
};

Registry& registry() {
  static Registry instance;
  return instance;
}

}  // namespace

std::optional<SharedFileRange> shared_file_of(const void* address, std::uint64_t size) {
  const auto start = reinterpret_cast<std::uintptr_t>(address);
  Registry& files = registry();
  std::lock_guard<std::mutex> lock(files.mutex);
  auto found = files.files.upper_bound(start);
  if (found == files.files.begin()) return std::nullopt;
  --found;
  const std::uint64_t offset = start - found->first;
  if (offset > found->second.size || size > found->second.size - offset) return std::nullopt;
  return SharedFileRange{found->second.fd, found->second.inode, offset};
}

std::unique_ptr<SharedBuffer> SharedBuffer::allocate(std::uint64_t size) {
  if (size == 0) {
    CVT_ERROR("SharedBuffer::allocate: zero bytes");
    return nullptr;
  }
  const int fd = ::memfd_create("cvt-shared", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  struct stat status {};
  // Sealed against shrinking: a peer that maps the file can never be left
  // with pages past its end, which would fault it.
  if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0 ||
      ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0 || ::fstat(fd, &status) != 0) {
    CVT_ERROR("SharedBuffer::allocate: cannot make a file of %llu bytes: %s", static_cast<unsigned long long>(size),
              std::strerror(errno));
    if (fd >= 0) ::close(fd);
    return nullptr;
  }
  void* data = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (data == MAP_FAILED) {
    CVT_ERROR("SharedBuffer::allocate: cannot map %llu bytes: %s", static_cast<unsigned long long>(size),
              std::strerror(errno));
    ::close(fd);
    return nullptr;
  }
  {
    Registry& files = registry();
    std::lock_guard<std::mutex> lock(files.mutex);
    files.files[reinterpret_cast<std::uintptr_t>(data)] = SharedFile{size, fd, static_cast<std::uint64_t>(status.st_ino)};
  }
  return std::unique_ptr<SharedBuffer>(new SharedBuffer(data, size));
}

SharedBuffer::~SharedBuffer() {
  int fd = -1;
  {
    Registry& files = registry();
    std::lock_guard<std::mutex> lock(files.mutex);
    auto found = files.files.find(reinterpret_cast<std::uintptr_t>(data_));
    if (found != files.files.end()) {
      fd = found->second.fd;
      files.files.erase(found);
    }
  }
  ::munmap(data_, size_);
  if (fd >= 0) ::close(fd);
}

}  // namespace transport
}  // namespace corvane
