#include "ipc_handles.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "virtual_range.h"

namespace corvane {
namespace standin {
namespace {

constexpr std::uint64_t kMagic = 0x31304350495f5456;  // "VT_IPC01" little-endian
constexpr char kTableName[] = "cvt-standin-ipc";

// What the 64 opaque bytes of a handle carry.
struct Wire {
  std::uint64_t magic;
  std::int32_t pid;
  std::int32_t device_fd;
  std::int32_t table_fd;
  std::uint32_t unused;
  std::uint64_t nonce;
  std::uint64_t offset;
  std::uint64_t size;
};
static_assert(sizeof(Wire) <= sizeof(cudaIpcMemHandle_t), "a handle must hold its wire form");

struct Slot {
  std::uint64_t nonce;
  std::uint64_t size;
};

off_t slot_position(std::uint64_t offset) {
  return static_cast<off_t>(offset / DeviceHeap::kAlignment * sizeof(Slot));
}

bool write_slot(int table, std::uint64_t offset, const Slot& slot) {
  return ::pwrite(table, &slot, sizeof slot, slot_position(offset)) == static_cast<ssize_t>(sizeof slot);
}

bool slot_matches(int table, const Wire& wire) {
  Slot slot{};
  if (::pread(table, &slot, sizeof slot, slot_position(wire.offset)) != static_cast<ssize_t>(sizeof slot)) return false;
  return slot.nonce == wire.nonce && slot.size == wire.size;
}

// Zero marks a free slot, so it is never a nonce.
bool fresh_nonce(std::uint64_t* nonce) {
  do {
    if (::getrandom(nonce, sizeof *nonce, 0) != static_cast<ssize_t>(sizeof *nonce)) return false;
  } while (*nonce == 0);
  return true;
}

// Only a memory file of the stand-in's own is opened: a handle that names some
// other descriptor must not open a FIFO, which could block, or a device, which
// could act on being opened.
UniqueFd open_foreign(std::int32_t pid, std::int32_t fd, const char* name, int flags) {
  const std::string path = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
  char target[256];
  const ssize_t length = ::readlink(path.c_str(), target, sizeof target);
  const std::string expected = std::string("/memfd:") + name;
  if (length < 0 || static_cast<std::size_t>(length) < expected.size() ||
      std::string(target, expected.size()) != expected) {
    return UniqueFd{};
  }
  UniqueFd file(::open(path.c_str(), flags | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  struct stat status {};
  if (!file || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) return UniqueFd{};
  return file;
}

}  // namespace

cudaError_t IpcHandles::get(cudaIpcMemHandle_t* handle, const void* ptr) {
  if (handle == nullptr) return cudaErrorInvalidValue;
  std::size_t offset = 0;
  std::size_t size = 0;
  if (!heap_.own_block_at(ptr, &offset, &size)) return cudaErrorInvalidValue;

  std::lock_guard<std::mutex> lock(export_mutex_);
  if (!table_) {
    UniqueFd table(::memfd_create(kTableName, MFD_CLOEXEC));
    const auto length = static_cast<off_t>(heap_.range_size() / DeviceHeap::kAlignment * sizeof(Slot));
    if (!table || ::ftruncate(table.get(), length) != 0) return cudaErrorMemoryAllocation;
    table_ = std::move(table);
  }
  auto entry = exports_.find(offset);
  if (entry == exports_.end()) {
    Export fresh{0, size};
    if (!fresh_nonce(&fresh.nonce) || !write_slot(table_.get(), offset, Slot{fresh.nonce, fresh.size})) {
      return cudaErrorMemoryAllocation;
    }
    entry = exports_.emplace(offset, fresh).first;
  }

  const Wire wire{kMagic, static_cast<std::int32_t>(::getpid()), heap_.backing_fd(), table_.get(), 0,
                  entry->second.nonce, offset, entry->second.size};
  std::memset(handle, 0, sizeof *handle);
  std::memcpy(handle, &wire, sizeof wire);
  return cudaSuccess;
}

void IpcHandles::withdraw(const void* ptr) {
  std::size_t offset = 0;
  std::size_t size = 0;
  if (!heap_.own_block_at(ptr, &offset, &size)) return;
  std::lock_guard<std::mutex> lock(export_mutex_);
  const auto entry = exports_.find(offset);
  if (entry == exports_.end()) return;
  // A slot that cannot be cleared would let a stale handle map reused bytes;
  // a table whose writes fail is beyond repair, so it goes, and with it every
  // outstanding handle of this process.
  if (!write_slot(table_.get(), offset, Slot{0, 0})) {
    table_ = UniqueFd{};
    exports_.clear();
    return;
  }
  exports_.erase(entry);
}

cudaError_t IpcHandles::open(void** ptr, const cudaIpcMemHandle_t& handle, unsigned int flags) {
  if (ptr == nullptr || (flags & ~static_cast<unsigned int>(cudaIpcMemLazyEnablePeerAccess)) != 0) {
    return cudaErrorInvalidValue;
  }
  Wire wire{};
  std::memcpy(&wire, &handle, sizeof wire);
  if (wire.magic != kMagic || wire.pid <= 0 || wire.nonce == 0 || wire.size == 0 ||
      wire.offset % DeviceHeap::kAlignment != 0) {
    return cudaErrorInvalidResourceHandle;
  }
  if (wire.pid == ::getpid()) return cudaErrorDeviceUninitialized;

  std::lock_guard<std::mutex> lock(import_mutex_);
  const ImportKey key{wire.pid, wire.nonce};
  if (const auto known = imports_.find(key); known != imports_.end()) {
    ++known->second.opens;
    *ptr = known->second.ptr;
    return cudaSuccess;
  }

  const UniqueFd table = open_foreign(wire.pid, wire.table_fd, kTableName, O_RDONLY);
  if (!table || !slot_matches(table.get(), wire)) return cudaErrorInvalidResourceHandle;
  const UniqueFd device = open_foreign(wire.pid, wire.device_fd, VirtualRange::kBackingName, O_RDWR);
  struct stat status {};
  if (!device || ::fstat(device.get(), &status) != 0 || wire.size > static_cast<std::uint64_t>(status.st_size) ||
      wire.offset > static_cast<std::uint64_t>(status.st_size) - wire.size) {
    return cudaErrorInvalidResourceHandle;
  }

  void* const mapped = heap_.map_import(device.get(), wire.offset, wire.size);
  if (mapped == nullptr) return cudaErrorMapBufferObjectFailed;
  // A free in the exporter between the first look and the mapping must not
  // leave this process holding bytes the exporter may hand out again.
  if (!slot_matches(table.get(), wire)) {
    heap_.unmap_import(mapped);
    return cudaErrorInvalidResourceHandle;
  }
  imports_.emplace(key, Import{mapped, 1});
  opened_.emplace(mapped, key);
  *ptr = mapped;
  return cudaSuccess;
}

cudaError_t IpcHandles::close(const void* ptr) {
  std::lock_guard<std::mutex> lock(import_mutex_);
  const auto opened = opened_.find(ptr);
  if (opened == opened_.end()) return cudaErrorInvalidValue;
  const auto import = imports_.find(opened->second);
  if (import->second.opens > 1) {
    --import->second.opens;
    return cudaSuccess;
  }
  if (!heap_.unmap_import(ptr)) return cudaErrorMapBufferObjectFailed;
  imports_.erase(import);
  opened_.erase(opened);
  return cudaSuccess;
}

}  // namespace standin
}  // namespace corvane
