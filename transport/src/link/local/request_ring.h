// Small requests of the intra-host link through memory both processes map,
// instead of a cross-memory-attach system call each: the initiator puts a
// request (a write's bytes with it) in a slot of the target's ring, and the
// target, while it drives progress, carries it out against its own regions
// and marks it done (a read's bytes in the slot). A system call costs more
// than the two copies of a few KiB.
//
// Only a target that drives progress drains its ring, so the initiator
// uses it while it sees the target's drain passes go by, and otherwise
// copies by cross-memory attach, which needs nothing of the target. A slot
// the target has not taken in time is claimed back by the initiator, which
// then copies itself: one compare-and-swap on the slot's state decides who
// copies, so a target that stopped driving progress never stalls a request.
//
// The application's notifications travel the same ring, after the data of
// their posts: the target hands them on in order, as if read from the
// stream, and frees their slots. A small write that ends its post carries
// the post's notification in its own slot, so that the target hands it on
// the moment the bytes are in place, without another trip through the ring.
//
// The ring lies at the head of the target's region-table file, which the
// initiator already maps. No lock spans the processes, and the target checks
// every request against its own regions as it would a stranger's.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "link/link.h"

namespace corvane {
namespace transport {

// A request holds one slot at a time (see RingProducer); notifications the
// target has not taken hold the others, and so does a slot a stopped or dead
// target took and never finished.
constexpr std::size_t kRingSlots = 4;
// Measured here, one request in flight: at 4 KiB the ring moved 0.50 M
// requests a second against 0.43 M by cross-memory attach, at 8 KiB the two
// were even, at 16 KiB cross-memory attach was ahead (0.31 M against 0.24 M).
constexpr std::size_t kRingSlotBytes = 8192;
constexpr std::size_t kRingSlotHeaderBytes = 64;
// The largest request the ring carries.
constexpr std::size_t kRingPayloadBytes = kRingSlotBytes - kRingSlotHeaderBytes;
// A slot's room for the counters, then the slots.
constexpr std::size_t kRingBytes = kRingSlotBytes * (kRingSlots + 1);

enum RingSlotState : std::uint32_t {
  kSlotFree = 0,     // the initiator's to fill
  kSlotPosted = 1,   // filled, for the target to take
  kSlotTaken = 2,    // the target copies
  kSlotDone = 3,     // the target copied, or refused: `status` says which
  kSlotClaimed = 4,  // the initiator took it back and copies itself
};

struct alignas(64) RingCounters {
  // Bumped by the initiator after each post: the target scans the slots only
  // when it moved.
  std::atomic<std::uint64_t> posted;
  // Bumped by the target at each drain pass: how the initiator tells that
  // it drives progress.
  alignas(64) std::atomic<std::uint64_t> passes;
  // Set by a target with a progress thread, which drains the ring for a
  // while once asked to (wire::kWake).
  std::atomic<std::uint32_t> thread_drains;
  // Set by a target that drains at all (its ring may be turned off).
  std::atomic<std::uint32_t> serves;
  // Set while the target's progress thread drains on every pass; cleared,
  // then the ring looked at once more, before it stops.
  std::atomic<std::uint32_t> thread_draining;
  // Set by a target without one that sleeps until its stream or a link
  // descriptor turns readable; cleared by its next drain. Asked over the
  // stream, it wakes for what waits in the ring.
  std::atomic<std::uint32_t> asleep;
};

enum RingSlotKind : std::uint32_t {
  kSlotWrite = 0,
  kSlotRead = 1,
  // The application's notification, in `payload`, `size` bytes: the target
  // hands it on in `seq` order and frees the slot; nothing comes back.
  kSlotNotification = 2,
  // A write followed in `payload` by its post's notification (`note_size`
  // bytes after the `size` of the write's): the target hands the
  // notification on, in `seq` order, once the bytes are in place, and only
  // if they are; `seq` is used either way.
  kSlotWriteNoted = 3,
};

// The header's fields are atomics, read and written relaxed: `state` orders
// them, but a target may read them for a slot the initiator claims back and
// fills again meanwhile (its compare-and-swap then fails, and it uses none).
struct alignas(64) RingSlot {
  std::atomic<std::uint32_t> state;
  std::atomic<std::int32_t> status;  // the target's, once done
  std::atomic<std::uint32_t> kind;   // RingSlotKind
  std::atomic<std::uint32_t> key;
  std::atomic<std::uint64_t> remote;
  std::atomic<std::uint64_t> size;
  std::atomic<std::uint64_t> seq;  // of a notification: 0, 1, 2, ... on one ring
  std::atomic<std::uint32_t> note_size;  // kSlotWriteNoted
  std::uint8_t reserved[kRingSlotHeaderBytes - 44];
  std::uint8_t payload[kRingPayloadBytes];
};
static_assert(sizeof(RingSlot) == kRingSlotBytes, "slots tile the ring");
static_assert(sizeof(RingCounters) <= kRingSlotBytes, "the counters fit the first page");
static_assert(std::atomic<std::uint64_t>::is_always_lock_free && std::atomic<std::uint32_t>::is_always_lock_free,
              "atomics in memory two processes share must be lock-free");

// The ring in one process's mapping.
struct RingArea {
  explicit RingArea(void* base)
      : counters(static_cast<RingCounters*>(base)),
        slots(reinterpret_cast<RingSlot*>(static_cast<std::uint8_t*>(base) + kRingSlotBytes)) {}
  RingCounters* counters;
  RingSlot* slots;
};

// The ring as one process maps it, for as long as it lives.
class RingMapping {
 public:
  // The ring at the head of `file`; null (errno set) where it cannot be mapped.
  static std::unique_ptr<RingMapping> map(int file);
  ~RingMapping();
  RingMapping(const RingMapping&) = delete;
  RingMapping& operator=(const RingMapping&) = delete;
  RingArea area() const { return RingArea(mapping_); }

 private:
  explicit RingMapping(void* mapping) : mapping_(mapping) {}
  void* mapping_;
};

// A range of the target's own, as its drain checks a request against it.
struct OwnRange {
  std::uint64_t base = 0;
  std::uint64_t size = 0;
  bool writable = false;
  bool device = false;  // copied through the GPU runtime
};

// The target's side: drains what the peer posted.
class RingConsumer {
 public:
  explicit RingConsumer(RingArea area) : area_(area) {}

  // Serves the posted requests against `find`, which names the range of a
  // key (null: not registered), and hands the notifications, in their order,
  // to `deliver` (false: malformed, and the ring is drained no more); nothing
  // when another thread drains now. Holds the drain's lock for its whole
  // pass, so `find`'s owner, under the same lock (see hold()), knows no copy
  // into a range it removed is under way. Returns how many it served.
  using Find = std::function<const OwnRange*(std::uint32_t key)>;
  using Deliver = std::function<bool(const std::uint8_t* bytes, std::uint32_t size)>;
  std::uint32_t drain(const Find& find, const Deliver& deliver);
  // The peer posted since the last drain looked.
  bool has_posted() const;
  // The progress thread drains on every pass from now on, or stops; false
  // when it must not stop, as the peer posted meanwhile.
  bool thread_draining(bool draining);
  // This end is about to sleep on its stream: the peer asks it to wake for
  // a notification. Then has_posted() tells whether one came meanwhile.
  void announce_sleep() { area_.counters->asleep.store(1, std::memory_order_seq_cst); }
  // This end drains the ring; with `thread`, its progress thread does once
  // asked to.
  void announce_serving(bool thread) {
    area_.counters->serves.store(1, std::memory_order_relaxed);
    if (thread) area_.counters->thread_drains.store(1, std::memory_order_relaxed);
  }
  // The drain's lock, for whoever changes what `find` answers.
  std::unique_lock<std::mutex> hold() { return std::unique_lock<std::mutex>(mutex_); }

 private:
  // Copies a request the peer posted, or refuses it; returns its status.
  std::int32_t serve(RingSlot& slot, const OwnRange* range, std::uint32_t key, std::uint64_t remote,
                     std::uint64_t size, bool is_read);
  // Under mutex_: a kSlotWriteNoted slot taken; false when it was
  // malformed or its notification refused.
  bool serve_noted(RingSlot& slot, const OwnRange* range, std::uint32_t key, std::uint64_t remote,
                   std::uint64_t size, const Deliver& deliver);
  // Under mutex_: hands on the notifications posted, in order; false once
  // one was malformed.
  bool deliver_notifications(const Deliver& deliver);

  RingArea area_;
  std::mutex mutex_;
  std::atomic<std::uint64_t> seen_{0};   // `posted` at the last scan; written under mutex_
  std::uint64_t next_notification_ = 0;  // under mutex_
  std::atomic<bool> broken_{false};      // written under mutex_
};

// The initiator's side: posts into the peer's ring and waits for the end.
// Posts on one connection come one at a time (under its transfers' lock), so
// a request holds one slot at a time; notifications go without waiting, in
// the slots the target frees, and queue here while none is free.
class RingProducer {
 public:
  using Clock = std::chrono::steady_clock;
  explicit RingProducer(RingArea area) : area_(area) {}

  // Carries out the request through the ring while the target drives
  // progress. The request is at most kRingPayloadBytes, in this process's
  // host memory. While it waits it calls `serve_own` (this end's own ring,
  // so that two ends posting to each other never wait on each other); a
  // slot the target does not take within the claim time is claimed back and
  // carried out by `copy_now`. One the target took and has not finished
  // after a while (its process was stopped, descheduled or died mid-copy)
  // goes on in flight, so that the poster's locks are not held for it:
  // finish() then tells its end.
  struct Target {
    std::function<void()> serve_own;
    std::function<std::int32_t(const CheckedRequest&)> copy_now;
  };
  struct Carried {
    enum Kind {
      kNotCarried,  // nothing done: the target does not drive progress, or no slot is free
      kFinished,    // `status` says how
      kInFlight,    // the target holds it in `slot`
    } kind = kNotCarried;
    std::int32_t status = 0;
    bool by_initiator = false;  // kFinished: claimed back, and `status` is copy_now's
    std::uint32_t slot = 0;
    // The notification went with the request: the target hands it on once
    // the bytes are in place (kFinished well, or kInFlight).
    bool notification_carried = false;
  };
  // With `notification` (a write's, the last request of its post), the
  // request carries it along where it fits and no notification is queued
  // before it.
  Carried carry(const CheckedRequest& request, const Target& target,
                const std::vector<std::uint8_t>* notification = nullptr);
  // The status of a request carry() left in flight once the target has
  // finished it (a read's bytes are then in request.local, and the slot is
  // free again); nullopt while the target copies. The slot stays the
  // request's until then, whatever became of the target.
  std::optional<std::int32_t> finish(std::uint32_t slot, const CheckedRequest& request);
  // After carry() found the target idle, or a notification was posted:
  // true when the target should be asked to drain (wire::kWake): its
  // progress thread, or, for a notification, the target asleep on its
  // stream. Once asked, it is asked again only after it drained since, or
  // after a long while (the ask may have gone unread), so an end that never
  // reads its stream gets few.
  bool should_wake_target(bool for_notification);

  // Queues a notification behind those before it and puts what fits in
  // free slots, without waiting; the rest goes as the target frees slots
  // (move_notifications()).
  void post_notification(std::vector<std::uint8_t> bytes);
  // Puts queued notifications in the slots the target freed; true while
  // some wait for one. Nothing when another thread posts now.
  bool move_notifications();
  bool notifications_queued() const { return queued_count_.load(std::memory_order_acquire) > 0; }
  // The target drains its ring (it may have turned it off).
  bool target_serves() const { return area_.counters->serves.load(std::memory_order_relaxed) != 0; }

 private:
  // True while the target's drain passes are seen to go by.
  bool target_drains(Clock::time_point now);
  RingSlot* free_slot();
  std::optional<std::int32_t> finish_locked(RingSlot& slot, const CheckedRequest& request);

  RingArea area_;
  std::mutex mutex_;
  std::uint64_t posted_ = 0;
  std::uint64_t last_passes_ = 0;
  Clock::time_point passes_moved_at_{};
  // Under mutex_.
  void move_notifications_locked();
  std::deque<std::vector<std::uint8_t>> queued_;  // under mutex_
  std::atomic<std::size_t> queued_count_{0};
  std::uint64_t next_notification_ = 0;  // under mutex_
  bool woken_ = false;  // asked, and not seen to drain since
  std::uint64_t woken_passes_ = 0;
  Clock::time_point woken_at_{};
};

}  // namespace transport
}  // namespace corvane
