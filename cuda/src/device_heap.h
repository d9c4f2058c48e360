// The stand-in's device memory: one reserved address range, carved first-fit,
// holding this process's own blocks and the mappings of blocks it imported.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "virtual_range.h"

namespace corvane {
namespace standin {

class DeviceHeap {
  struct Key {
    explicit Key() = default;
  };

 public:
  // Blocks start on this boundary and take whole multiples of it, as on GPUs,
  // so callers may rely on the alignment for vectorised or RDMA access.
  static constexpr std::size_t kAlignment = 256;

  // Room for `capacity` bytes, taken in whole kAlignment granules. Null when
  // the address range cannot be reserved.
  static std::unique_ptr<DeviceHeap> create(std::size_t capacity);

  DeviceHeap(Key, VirtualRange range, std::size_t usable);

  // Null when no free run is large enough or the memory cannot be committed.
  void* allocate(std::size_t bytes);

  // False, and nothing changes, unless `ptr` starts a live block of this
  // process's own; imported blocks leave only through unmap_import().
  bool release(const void* ptr);

  // When `ptr` starts a live block of this process's own: its offset into
  // backing_fd() and the bytes it was asked for.
  bool own_block_at(const void* ptr, std::size_t* offset, std::size_t* size) const;

  // Maps `bytes` of another process's device memory file `fd`, starting at
  // `file_offset`, into a block of this range, so that everything that
  // recognises device memory here recognises it. Null when no free run is
  // large enough or the mapping fails.
  void* map_import(int fd, std::size_t file_offset, std::size_t bytes);

  // Puts this process's own pages back under a block from map_import() and
  // frees it. False, and nothing changes, for any other pointer.
  bool unmap_import(const void* ptr);

  // True when [ptr, ptr + length) lies within the bytes one live block was
  // asked for; a zero length asks about `ptr` alone.
  bool holds(const void* ptr, std::size_t length) const;

  // The live block that holds `ptr`: its first byte and the bytes it was
  // asked for. False for any other address.
  bool block_of(const void* ptr, const std::byte** base, std::size_t* size) const;

  // True when [ptr, ptr + length) touches the device address range at all,
  // live or not: such memory is never valid host memory.
  bool touches_device_range(const void* ptr, std::size_t length) const;

  const std::byte* range_start() const { return range_.data(); }
  std::size_t range_size() const { return range_.size(); }
  int backing_fd() const { return range_.backing_fd(); }

 private:
  // A block's bytes start at its key in live_; its reservation starts `front`
  // bytes earlier, where an import's whole pages begin.
  struct Block {
    std::size_t requested;
    std::size_t reserved;
    std::size_t front = 0;
    bool imported = false;
  };
  using LiveBlocks = std::map<std::size_t, Block>;

  bool offset_of(const void* ptr, std::size_t* offset) const;
  bool commit_through(std::size_t end);
  // Takes [begin, begin + length) out of the free run that starts at `run`.
  void take(std::map<std::size_t, std::size_t>::iterator run, std::size_t begin, std::size_t length);
  void give_back(LiveBlocks::iterator block);

  VirtualRange range_;
  const std::size_t usable_;
  mutable std::mutex mutex_;
  std::size_t committed_ = 0;
  std::map<std::size_t, std::size_t> free_;  // offset -> length; neighbours always merged
  LiveBlocks live_;                          // offset of the first byte -> block
};

}  // namespace standin
}  // namespace corvane
