#include "device_heap.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace corvane {
namespace standin {
namespace {

std::size_t round_up(std::size_t value, std::size_t step) { return (value + step - 1) / step * step; }

}  // namespace

std::unique_ptr<DeviceHeap> DeviceHeap::create(std::size_t capacity) {
  const std::size_t usable = capacity / kAlignment * kAlignment;
  std::optional<VirtualRange> range = VirtualRange::reserve(usable);
  if (!range) return nullptr;
  return std::make_unique<DeviceHeap>(Key{}, std::move(*range), usable);
}

DeviceHeap::DeviceHeap(Key, VirtualRange range, std::size_t usable)
    : range_(std::move(range)), usable_(std::min(usable, range_.size())) {
  if (usable_ > 0) free_.emplace(0, usable_);
}

void* DeviceHeap::allocate(std::size_t bytes) {
  if (bytes == 0 || bytes > usable_) return nullptr;
  const std::size_t length = round_up(bytes, kAlignment);

  std::lock_guard<std::mutex> lock(mutex_);
  const auto run = std::find_if(free_.begin(), free_.end(),
                                [length](const auto& entry) { return entry.second >= length; });
  if (run == free_.end()) return nullptr;
  const std::size_t offset = run->first;
  if (!commit_through(offset + length)) return nullptr;

  take(run, offset, length);
  live_.emplace(offset, Block{bytes, length});
  return range_.data() + offset;
}

bool DeviceHeap::release(const void* ptr) {
  std::size_t offset = 0;
  if (!offset_of(ptr, &offset)) return false;

  std::lock_guard<std::mutex> lock(mutex_);
  const auto block = live_.find(offset);
  if (block == live_.end() || block->second.imported) return false;
  give_back(block);
  return true;
}

bool DeviceHeap::own_block_at(const void* ptr, std::size_t* offset, std::size_t* size) const {
  std::size_t at = 0;
  if (!offset_of(ptr, &at)) return false;

  std::lock_guard<std::mutex> lock(mutex_);
  const auto block = live_.find(at);
  if (block == live_.end() || block->second.imported) return false;
  *offset = at;
  *size = block->second.requested;
  return true;
}

// A mapping covers whole pages, so the import gets whole pages of its own:
// no block of this process may share a page that another file's pages replace.
void* DeviceHeap::map_import(int fd, std::size_t file_offset, std::size_t bytes) {
  const std::size_t page = VirtualRange::page_size();
  const std::size_t front = file_offset % page;
  if (bytes == 0 || bytes > usable_) return nullptr;
  const std::size_t span = round_up(front + bytes, page);

  std::lock_guard<std::mutex> lock(mutex_);
  const auto run = std::find_if(free_.begin(), free_.end(), [span, page](const auto& entry) {
    const std::size_t begin = round_up(entry.first, page);
    return begin - entry.first <= entry.second && entry.second - (begin - entry.first) >= span;
  });
  if (run == free_.end()) return nullptr;
  const std::size_t begin = round_up(run->first, page);
  // Committing first keeps a later commit_through() from mapping this
  // process's own pages back over the import.
  if (!commit_through(begin + span)) return nullptr;
  if (!range_.overlay(begin, span, fd, file_offset - front)) {
    range_.commit(begin, span);
    return nullptr;
  }

  take(run, begin, span);
  live_.emplace(begin + front, Block{bytes, span, front, true});
  return range_.data() + begin + front;
}

bool DeviceHeap::unmap_import(const void* ptr) {
  std::size_t offset = 0;
  if (!offset_of(ptr, &offset)) return false;

  std::lock_guard<std::mutex> lock(mutex_);
  const auto block = live_.find(offset);
  if (block == live_.end() || !block->second.imported) return false;
  // Until the own pages are back the block stays live, so nothing else is
  // handed the other process's memory.
  if (!range_.commit(offset - block->second.front, block->second.reserved)) return false;
  give_back(block);
  return true;
}

bool DeviceHeap::holds(const void* ptr, std::size_t length) const {
  const std::byte* base = nullptr;
  std::size_t size = 0;
  if (!block_of(ptr, &base, &size)) return false;
  const auto into = static_cast<std::size_t>(static_cast<const std::byte*>(ptr) - base);
  return length <= size - into;
}

bool DeviceHeap::block_of(const void* ptr, const std::byte** base, std::size_t* size) const {
  std::size_t offset = 0;
  if (!offset_of(ptr, &offset)) return false;

  std::lock_guard<std::mutex> lock(mutex_);
  auto block = live_.upper_bound(offset);
  if (block == live_.begin()) return false;
  --block;
  if (offset - block->first >= block->second.requested) return false;
  *base = range_.data() + block->first;
  *size = block->second.requested;
  return true;
}

bool DeviceHeap::touches_device_range(const void* ptr, std::size_t length) const {
  if (range_.size() == 0) return false;
  const auto first = reinterpret_cast<std::uintptr_t>(ptr);
  const auto begin = reinterpret_cast<std::uintptr_t>(range_.data());
  const std::uintptr_t end = begin + range_.size();
  const std::uintptr_t span = std::max<std::size_t>(length, 1);
  const std::uintptr_t last = span - 1 > UINTPTR_MAX - first ? UINTPTR_MAX : first + (span - 1);
  return first < end && last >= begin;
}

bool DeviceHeap::offset_of(const void* ptr, std::size_t* offset) const {
  const auto address = reinterpret_cast<std::uintptr_t>(ptr);
  const auto begin = reinterpret_cast<std::uintptr_t>(range_.data());
  if (range_.size() == 0 || address < begin || address - begin >= usable_) return false;
  *offset = address - begin;
  return true;
}

// The committed part only ever grows: first-fit keeps blocks low in the range,
// so it tracks the high-water mark of use.
bool DeviceHeap::commit_through(std::size_t end) {
  if (end <= committed_) return true;
  const std::size_t target = std::min(round_up(end, VirtualRange::page_size()), range_.size());
  if (!range_.commit(committed_, target - committed_)) return false;
  committed_ = target;
  return true;
}

void DeviceHeap::take(std::map<std::size_t, std::size_t>::iterator run, std::size_t begin, std::size_t length) {
  const std::size_t run_begin = run->first;
  const std::size_t run_end = run->first + run->second;
  free_.erase(run);
  if (begin > run_begin) free_.emplace(run_begin, begin - run_begin);
  if (run_end > begin + length) free_.emplace(begin + length, run_end - (begin + length));
}

void DeviceHeap::give_back(LiveBlocks::iterator block) {
  std::size_t begin = block->first - block->second.front;
  std::size_t end = begin + block->second.reserved;
  live_.erase(block);

  auto next = free_.lower_bound(begin);
  if (next != free_.end() && next->first == end) {
    end += next->second;
    next = free_.erase(next);
  }
  if (next != free_.begin()) {
    const auto previous = std::prev(next);
    if (previous->first + previous->second == begin) {
      begin = previous->first;
      free_.erase(previous);
    }
  }
  free_.emplace(begin, end - begin);
}

}  // namespace standin
}  // namespace corvane
