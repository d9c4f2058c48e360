#include "link/local/request_ring.h"

#include <sys/mman.h>

#include <cstring>

#include "link/local/gpu_ipc.h"
#include "os/cpu_relax.h"
#include "util/log.h"
#include "util/status.h"

namespace corvane {
namespace transport {

std::unique_ptr<RingMapping> RingMapping::map(int file) {
  void* mapping = ::mmap(nullptr, kRingBytes, PROT_READ | PROT_WRITE, MAP_SHARED, file, 0);
  if (mapping == MAP_FAILED) return nullptr;
  return std::unique_ptr<RingMapping>(new RingMapping(mapping));
}

RingMapping::~RingMapping() { ::munmap(mapping_, kRingBytes); }

void RingConsumer::serve(RingSlot& slot, const OwnRange* range, std::uint32_t key, std::uint64_t remote,
                         std::uint64_t size, bool is_read) {
  // The initiator checked the request against what this end announced; a
  // refusal here is a region withdrawn since, or a peer that lies.
  std::int32_t status = kOk;
  if (range == nullptr || size > kRingPayloadBytes || remote < range->base || remote - range->base > range->size ||
      size > range->size - (remote - range->base) || (!is_read && !range->writable)) {
    CVT_DEBUG("cma: the peer's %s of %llu bytes at %#llx refused: region %#x does not allow it", is_read ? "read" : "write",
              static_cast<unsigned long long>(size), static_cast<unsigned long long>(remote), key);
    status = kAccessDenied;
  } else {
    auto* here = reinterpret_cast<void*>(static_cast<std::uintptr_t>(remote));
    if (range->device) {
      const bool copied = is_read ? gpu_copy(slot.payload, here, size) : gpu_copy(here, slot.payload, size);
      if (!copied) status = kIoError;
    } else if (is_read) {
      std::memcpy(slot.payload, here, size);
    } else {
      std::memcpy(here, slot.payload, size);
    }
  }
  slot.status = status;
  slot.state.store(kSlotDone, std::memory_order_release);
}

std::uint32_t RingConsumer::drain(const Find& find) {
  const std::uint64_t posted = area_.counters->posted.load(std::memory_order_acquire);
  std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return 0;
  area_.counters->passes.store(++passes_, std::memory_order_relaxed);
  if (posted == seen_.load(std::memory_order_relaxed)) return 0;
  seen_.store(posted, std::memory_order_relaxed);
  std::uint32_t served = 0;
  for (std::size_t i = 0; i < kRingSlots; ++i) {
    RingSlot& slot = area_.slots[i];
    std::uint32_t expected = kSlotPosted;
    if (slot.state.load(std::memory_order_relaxed) != kSlotPosted ||
        !slot.state.compare_exchange_strong(expected, kSlotTaken, std::memory_order_acq_rel)) {
      continue;
    }
    // Read once: the peer's process may write the slot at any time, and
    // what is checked must be what is used.
    const std::uint32_t key = slot.key;
    const std::uint64_t remote = slot.remote;
    const std::uint64_t size = slot.size;
    const bool is_read = slot.is_read != 0;
    serve(slot, find(key), key, remote, size, is_read);
    ++served;
  }
  return served;
}

std::optional<std::int32_t> RingProducer::carry(const CheckedRequest& request, const Deadline& deadline,
                                                const Target& target) {
  // A target that drives progress takes a slot within microseconds; one
  // that has not within this long has stopped, or is descheduled.
  constexpr auto kClaimAfter = std::chrono::microseconds(20);
  constexpr unsigned kPollsPerClockRead = 16;
  // How often a slot the target holds has the target's end looked at.
  constexpr auto kGoneLookInterval = std::chrono::milliseconds(1);
  std::lock_guard<std::mutex> lock(mutex_);
  const Clock::time_point posted_at = Clock::now();
  if (!target_drains(posted_at)) return std::nullopt;
  RingSlot* slot = free_slot();
  if (slot == nullptr) return std::nullopt;
  slot->is_read = request.is_read ? 1 : 0;
  slot->key = request.key;
  slot->remote = request.remote;
  slot->size = request.size;
  if (!request.is_read) std::memcpy(slot->payload, request.local, request.size);
  slot->state.store(kSlotPosted, std::memory_order_release);
  area_.counters->posted.store(++posted_, std::memory_order_release);
  unsigned looks_at_target = 1;
  for (unsigned polls = 1;; ++polls) {
    const std::uint32_t state = slot->state.load(std::memory_order_acquire);
    if (state == kSlotDone) {
      // A status the library never gives is the target's fault, not ours.
      std::int32_t status = slot->status;
      if (status > 0) status = kIoError;
      if (status == kOk && request.is_read) std::memcpy(request.local, slot->payload, request.size);
      slot->state.store(kSlotFree, std::memory_order_relaxed);
      return status;
    }
    target.serve_own();
    if (polls % kPollsPerClockRead != 0) {
      cpu_relax();
      continue;
    }
    const Clock::time_point now = Clock::now();
    if (state == kSlotPosted && now - posted_at >= kClaimAfter) {
      std::uint32_t expected = kSlotPosted;
      if (slot->state.compare_exchange_strong(expected, kSlotClaimed, std::memory_order_acq_rel)) {
        slot->state.store(kSlotFree, std::memory_order_relaxed);
        return target.copy_now(request);
      }
    }
    // Taken and not finished: the target's process was stopped, or died
    // mid-copy. The slot stays taken for good.
    if (state == kSlotTaken && now - posted_at >= kGoneLookInterval * looks_at_target) {
      ++looks_at_target;
      if (target.gone()) return kPeerClosed;
    }
    if (state == kSlotTaken && now >= deadline.at()) return kTimedOut;
  }
}

bool RingConsumer::has_posted() const {
  return area_.counters->posted.load(std::memory_order_acquire) != seen_.load(std::memory_order_relaxed);
}

bool RingProducer::target_drains(Clock::time_point now) {
  // Passes seen to move within this long: the target drives progress. A
  // caller that polls passes every microsecond or so; one that has not
  // passed for this long has gone to other work.
  constexpr auto kDrainsWithin = std::chrono::microseconds(20);
  const std::uint64_t passes = area_.counters->passes.load(std::memory_order_relaxed);
  if (passes != last_passes_) {
    last_passes_ = passes;
    passes_moved_at_ = now;
    return true;
  }
  return now - passes_moved_at_ < kDrainsWithin;
}

bool RingProducer::should_wake_target() {
  // Asks that went unanswered are repeated this seldom.
  constexpr auto kAskAgainAfter = std::chrono::milliseconds(100);
  std::lock_guard<std::mutex> lock(mutex_);
  if (area_.counters->thread_drains.load(std::memory_order_relaxed) == 0) return false;
  const Clock::time_point now = Clock::now();
  const std::uint64_t passes = area_.counters->passes.load(std::memory_order_relaxed);
  if (woken_ && passes == woken_passes_ && now - woken_at_ < kAskAgainAfter) return false;
  woken_ = true;
  woken_passes_ = passes;
  woken_at_ = now;
  return true;
}

RingSlot* RingProducer::free_slot() {
  for (std::size_t i = 0; i < kRingSlots; ++i) {
    if (area_.slots[i].state.load(std::memory_order_acquire) == kSlotFree) return &area_.slots[i];
  }
  return nullptr;
}

}  // namespace transport
}  // namespace corvane
