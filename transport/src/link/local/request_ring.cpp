#include "link/local/request_ring.h"

#include <sys/mman.h>

#include <cstring>

#include "link/local/gpu_ipc.h"
#include "os/cpu_relax.h"
#include "util/log.h"
#include "util/status.h"
#include "util/pacing.h"

namespace corvane {
namespace transport {

std::unique_ptr<RingMapping> RingMapping::map(int file) {
  void* mapping = ::mmap(nullptr, kRingBytes, PROT_READ | PROT_WRITE, MAP_SHARED, file, 0);
  if (mapping == MAP_FAILED) return nullptr;
  return std::unique_ptr<RingMapping>(new RingMapping(mapping));
}

RingMapping::~RingMapping() { ::munmap(mapping_, kRingBytes); }

namespace {

#if defined(__SANITIZE_THREAD__)
extern "C" void AnnotateIgnoreReadsBegin(const char* file, int line);
extern "C" void AnnotateIgnoreReadsEnd(const char* file, int line);
extern "C" void AnnotateIgnoreWritesBegin(const char* file, int line);
extern "C" void AnnotateIgnoreWritesEnd(const char* file, int line);
#endif

// A copy the target's drain makes on its peer's behalf is the peer's access,
// as an adapter's would be: the application orders it with the peer (a
// notification, a message on the stream), not with this thread, so
// ThreadSanitizer, which sees no other process, is told to leave it be.
class PeersAccess {
 public:
#if defined(__SANITIZE_THREAD__)
  PeersAccess() {
    AnnotateIgnoreReadsBegin(__FILE__, __LINE__);
    AnnotateIgnoreWritesBegin(__FILE__, __LINE__);
  }
  ~PeersAccess() {
    AnnotateIgnoreWritesEnd(__FILE__, __LINE__);
    AnnotateIgnoreReadsEnd(__FILE__, __LINE__);
  }
#else
  PeersAccess() = default;
#endif
  PeersAccess(const PeersAccess&) = delete;
  PeersAccess& operator=(const PeersAccess&) = delete;
};

}  // namespace

std::int32_t RingConsumer::serve(RingSlot& slot, const OwnRange* range, std::uint32_t key, std::uint64_t remote,
                                 std::uint64_t size, bool is_read) {
  // The initiator checked the request against what this end announced; a
  // refusal here is a region withdrawn since, or a peer that lies.
  std::int32_t status = kOk;
  if (range == nullptr || size > kRingPayloadBytes || remote < range->base || remote - range->base > range->size ||
      size > range->size - (remote - range->base) || (!is_read && !range->writable)) {
    CVT_DEBUG("cma: the peer's %s of %llu bytes at %#llx refused: region %#x does not allow it",
              is_read ? "read" : "write",
              static_cast<unsigned long long>(size), static_cast<unsigned long long>(remote), key);
    status = kAccessDenied;
  } else {
    auto* here = reinterpret_cast<void*>(static_cast<std::uintptr_t>(remote));
    [[maybe_unused]] const PeersAccess peers;
    if (range->device) {
      const bool copied = is_read ? gpu_copy(slot.payload, here, size) : gpu_copy(here, slot.payload, size);
      if (!copied) status = kIoError;
    } else if (is_read) {
      std::memcpy(slot.payload, here, size);
    } else {
      std::memcpy(here, slot.payload, size);
    }
  }
  return status;
}

bool RingConsumer::serve_noted(RingSlot& slot, const OwnRange* range, std::uint32_t key, std::uint64_t remote,
                               std::uint64_t size, const Deliver& deliver) {
  const std::uint64_t seq = slot.seq.load(std::memory_order_relaxed);
  const std::uint32_t note_size = slot.note_size.load(std::memory_order_relaxed);
  // Those posted before it in slots of their own were posted first, so they
  // are in sight now: they go first.
  bool delivered = seq == next_notification_ || deliver_notifications(deliver);
  if (delivered && (seq != next_notification_ || size > kRingPayloadBytes || note_size > kRingPayloadBytes - size)) {
    CVT_ERROR("cma: the peer's ring carried a write of %llu bytes with notification %llu of %u bytes out of turn "
              "or past its slot",
              static_cast<unsigned long long>(size), static_cast<unsigned long long>(seq), note_size);
    delivered = false;
  }
  std::int32_t status = kIoError;
  if (delivered) {
    status = serve(slot, range, key, remote, size, false);
    ++next_notification_;
    // Handed on before the slot is done, as the initiator may fill it again
    // then; a post whose notification was refused has failed.
    if (status == kOk && !deliver(slot.payload + size, note_size)) {
      delivered = false;
      status = kIoError;
    }
  }
  slot.status.store(status, std::memory_order_relaxed);
  slot.state.store(kSlotDone, std::memory_order_release);
  return delivered;
}

std::uint32_t RingConsumer::drain(const Find& find, const Deliver& deliver) {
  const std::uint64_t posted = area_.counters->posted.load(std::memory_order_acquire);
  if (broken_.load(std::memory_order_relaxed)) return 0;
  const auto count_pass = [this] {
    area_.counters->passes.fetch_add(1, std::memory_order_relaxed);
    if (area_.counters->asleep.load(std::memory_order_relaxed) != 0) {
      area_.counters->asleep.store(0, std::memory_order_relaxed);
    }
  };
  // Nothing new: the pass is counted without the drain's lock, which a
  // spinning progress thread and a caller waiting on its own request would
  // otherwise pass between their cores on every look.
  if (posted == seen_.load(std::memory_order_acquire)) {
    count_pass();
    return 0;
  }
  std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock() || broken_.load(std::memory_order_relaxed)) return 0;
  count_pass();
  if (posted == seen_.load(std::memory_order_relaxed)) return 0;
  seen_.store(posted, std::memory_order_relaxed);
  std::uint32_t served = 0;
  // The notifications' turn follows only where one is posted: each look at
  // a slot the peer wrote is a cache miss.
  bool notifications = false;
  for (std::size_t i = 0; i < kRingSlots; ++i) {
    RingSlot& slot = area_.slots[i];
    if (slot.state.load(std::memory_order_acquire) != kSlotPosted) continue;
    if (slot.kind.load(std::memory_order_relaxed) == kSlotNotification) {
      notifications = true;
      continue;
    }
    std::uint32_t expected = kSlotPosted;
    if (!slot.state.compare_exchange_strong(expected, kSlotTaken, std::memory_order_acq_rel)) continue;
    // Read once, after taking it: the peer's process may write the slot at
    // any time, and what is checked must be what is used. The slot may also
    // have changed hands since it was looked at (the initiator claimed a
    // request back, and posted a notification in the slot it freed): a
    // notification goes back for the notifications' turn, untouched.
    const std::uint32_t kind = slot.kind.load(std::memory_order_relaxed);
    if (kind == kSlotNotification) {
      slot.state.store(kSlotPosted, std::memory_order_relaxed);
      notifications = true;
      continue;
    }
    const std::uint32_t key = slot.key.load(std::memory_order_relaxed);
    const std::uint64_t remote = slot.remote.load(std::memory_order_relaxed);
    const std::uint64_t size = slot.size.load(std::memory_order_relaxed);
    ++served;
    if (kind == kSlotWriteNoted) {
      if (!serve_noted(slot, find(key), key, remote, size, deliver)) {
        broken_.store(true, std::memory_order_relaxed);
        return served;
      }
      continue;
    }
    slot.status.store(serve(slot, find(key), key, remote, size, kind == kSlotRead), std::memory_order_relaxed);
    slot.state.store(kSlotDone, std::memory_order_release);
  }
  const std::uint64_t before = next_notification_;
  if (notifications && !deliver_notifications(deliver)) broken_.store(true, std::memory_order_relaxed);
  return served + static_cast<std::uint32_t>(next_notification_ - before);
}

bool RingConsumer::deliver_notifications(const Deliver& deliver) {
  // The initiator posts them in order, each visible before the next, so
  // each turn finds the next one in order if it is posted at all.
  bool out_of_turn = false;
  for (bool found = true; found;) {
    found = false;
    out_of_turn = false;
    for (std::size_t i = 0; i < kRingSlots; ++i) {
      RingSlot& slot = area_.slots[i];
      if (slot.state.load(std::memory_order_acquire) != kSlotPosted ||
          slot.kind.load(std::memory_order_relaxed) != kSlotNotification) {
        continue;
      }
      if (slot.seq.load(std::memory_order_relaxed) != next_notification_) {
        out_of_turn = true;
        continue;
      }
      std::uint32_t expected = kSlotPosted;
      if (!slot.state.compare_exchange_strong(expected, kSlotTaken, std::memory_order_acq_rel)) continue;
      const std::uint64_t size = slot.size.load(std::memory_order_relaxed);
      if (size > kRingPayloadBytes) {
        CVT_ERROR("cma: the peer's ring carried a notification of %llu bytes, more than a slot holds",
                  static_cast<unsigned long long>(size));
        return false;
      }
      if (!deliver(slot.payload, static_cast<std::uint32_t>(size))) return false;
      ++next_notification_;
      slot.state.store(kSlotFree, std::memory_order_release);
      found = true;
    }
  }
  // One posted out of its turn is looked at again on the next pass.
  if (out_of_turn) seen_.store(0, std::memory_order_relaxed);
  return true;
}

RingProducer::Carried RingProducer::carry(const CheckedRequest& request, const Target& target,
                                          const std::vector<std::uint8_t>* notification) {
  std::lock_guard<std::mutex> lock(mutex_);
  const Clock::time_point posted_at = Clock::now();
  if (!target_drains(posted_at)) return {};
  RingSlot* slot = free_slot();
  if (slot == nullptr) return {};
  // Behind notifications that wait for a slot it would pass them.
  const bool noted = notification != nullptr && !request.is_read && queued_.empty() &&
                     request.size <= kRingPayloadBytes && notification->size() <= kRingPayloadBytes - request.size;
  slot->kind.store(noted ? kSlotWriteNoted : request.is_read ? kSlotRead : kSlotWrite, std::memory_order_relaxed);
  slot->key.store(request.key, std::memory_order_relaxed);
  slot->remote.store(request.remote, std::memory_order_relaxed);
  slot->size.store(request.size, std::memory_order_relaxed);
  if (!request.is_read && request.size > 0) std::memcpy(slot->payload, request.local, request.size);
  if (noted) {
    slot->seq.store(next_notification_++, std::memory_order_relaxed);
    slot->note_size.store(static_cast<std::uint32_t>(notification->size()), std::memory_order_relaxed);
    if (!notification->empty()) std::memcpy(slot->payload + request.size, notification->data(), notification->size());
  }
  slot->state.store(kSlotPosted, std::memory_order_release);
  area_.counters->posted.store(++posted_, std::memory_order_release);
  const auto index = static_cast<std::uint32_t>(slot - area_.slots);
  for (unsigned polls = 1;; ++polls) {
    if (std::optional<std::int32_t> status = finish_locked(*slot, request)) {
      return {Carried::kFinished, *status, false, 0, noted};
    }
    target.serve_own();
    if (polls % kPollsPerClockRead != 0) {
      cpu_relax();
      continue;
    }
    const Clock::time_point now = Clock::now();
    const std::uint32_t state = slot->state.load(std::memory_order_acquire);
    if (state == kSlotPosted && now - posted_at >= kClaimAfter) {
      std::uint32_t expected = kSlotPosted;
      if (slot->state.compare_exchange_strong(expected, kSlotClaimed, std::memory_order_acq_rel)) {
        slot->state.store(kSlotFree, std::memory_order_relaxed);
        // The target never saw the slot, nor its notification's number,
        // which the next notification takes (nothing was posted since: this
        // holds the lock).
        if (noted) --next_notification_;
        return {Carried::kFinished, target.copy_now(request), true};
      }
    }
    if (state == kSlotTaken && now - posted_at >= kHandOverAfter) return {Carried::kInFlight, kOk, false, index, noted};
  }
}

std::optional<std::int32_t> RingProducer::finish(std::uint32_t slot, const CheckedRequest& request) {
  std::lock_guard<std::mutex> lock(mutex_);
  return finish_locked(area_.slots[slot], request);
}

std::optional<std::int32_t> RingProducer::finish_locked(RingSlot& slot, const CheckedRequest& request) {
  if (slot.state.load(std::memory_order_acquire) != kSlotDone) return std::nullopt;
  // A status the library never gives is the target's fault, not ours.
  std::int32_t status = slot.status.load(std::memory_order_relaxed);
  if (status > 0) status = kIoError;
  if (status == kOk && request.is_read && request.size > 0) std::memcpy(request.local, slot.payload, request.size);
  slot.state.store(kSlotFree, std::memory_order_release);
  return status;
}

bool RingConsumer::thread_draining(bool draining) {
  std::atomic<std::uint32_t>& flag = area_.counters->thread_draining;
  if (draining) {
    if (flag.load(std::memory_order_relaxed) == 0) flag.store(1, std::memory_order_seq_cst);
    return true;
  }
  if (flag.load(std::memory_order_relaxed) == 0) return true;
  // Cleared, then the ring looked at: an initiator that posts after this
  // look sees the flag down, and asks.
  flag.store(0, std::memory_order_seq_cst);
  if (!has_posted()) return true;
  flag.store(1, std::memory_order_relaxed);
  return false;
}

bool RingConsumer::has_posted() const {
  // Sequentially consistent with announce_sleep() and the initiator's post:
  // either this sees the post, or the initiator sees the sleep.
  return area_.counters->posted.load(std::memory_order_seq_cst) != seen_.load(std::memory_order_relaxed);
}

bool RingProducer::target_drains(Clock::time_point now) {
  const std::uint64_t passes = area_.counters->passes.load(std::memory_order_relaxed);
  if (passes != last_passes_) {
    last_passes_ = passes;
    passes_moved_at_ = now;
    return true;
  }
  return now - passes_moved_at_ < kDrainsWithin;
}

bool RingProducer::should_wake_target(bool for_notification) {
  std::lock_guard<std::mutex> lock(mutex_);
  const bool thread = area_.counters->thread_drains.load(std::memory_order_relaxed) != 0;
  const bool asleep = for_notification && area_.counters->asleep.load(std::memory_order_seq_cst) != 0;
  if (!thread && !asleep) return false;
  const Clock::time_point now = Clock::now();
  // A target whose progress thread drains on every pass needs no ask; a
  // request also goes without one to a target seen to pass (it is claimed
  // back if the target has stopped), a notification never.
  if (area_.counters->thread_draining.load(std::memory_order_seq_cst) != 0) return false;
  if (!for_notification && target_drains(now)) return false;
  const std::uint64_t passes = area_.counters->passes.load(std::memory_order_relaxed);
  if (woken_ && passes == woken_passes_ && now - woken_at_ < kAskAgainAfter) return false;
  woken_ = true;
  woken_passes_ = passes;
  woken_at_ = now;
  return true;
}

void RingProducer::post_notification(std::vector<std::uint8_t> bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  queued_.push_back(std::move(bytes));
  queued_count_.fetch_add(1, std::memory_order_release);
  move_notifications_locked();
}

bool RingProducer::move_notifications() {
  if (!notifications_queued()) return false;
  std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
  if (lock.owns_lock()) move_notifications_locked();
  return notifications_queued();
}

void RingProducer::move_notifications_locked() {
  bool moved = false;
  while (!queued_.empty()) {
    RingSlot* slot = free_slot();
    if (slot == nullptr) break;
    const std::vector<std::uint8_t>& bytes = queued_.front();
    slot->kind.store(kSlotNotification, std::memory_order_relaxed);
    slot->size.store(bytes.size(), std::memory_order_relaxed);
    slot->seq.store(next_notification_++, std::memory_order_relaxed);
    if (!bytes.empty()) std::memcpy(slot->payload, bytes.data(), bytes.size());
    slot->state.store(kSlotPosted, std::memory_order_release);
    queued_.pop_front();
    queued_count_.fetch_sub(1, std::memory_order_release);
    moved = true;
  }
  if (moved) area_.counters->posted.store(++posted_, std::memory_order_seq_cst);
}

RingSlot* RingProducer::free_slot() {
  for (std::size_t i = 0; i < kRingSlots; ++i) {
    if (area_.slots[i].state.load(std::memory_order_acquire) == kSlotFree) return &area_.slots[i];
  }
  return nullptr;
}

}  // namespace transport
}  // namespace corvane
