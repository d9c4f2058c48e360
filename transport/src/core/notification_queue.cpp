/*
 * Queues outgoing notifications under consecutive numbers and counts those sent and taken to keep
 * within the peer's window. An entry is added, settled if it was not already, offered while at the
 * front, then marked carried or uncounted by took_along(). Only the counts are atomic; calls
 * touching the entries need outside serialization, which taken() does not.
 */
#include "core/notification_queue.h"

#include <corvane/transport/transport.h>

#include <utility>

#include "control/wire.h"

namespace corvane {
namespace transport {

static_assert(wire::kMaxNotificationPayload == kMaxNotificationBytes, "a frame carries the largest notification");

std::uint32_t NotificationQueue::room() const {
  // Taken is read first: it never passes sent.
  const std::uint64_t taken = taken_.load(std::memory_order_acquire);
  // Were sent read first, 5 could meet a later taken of 6 and wrap.
  const std::uint64_t at_peer = sent_.load(std::memory_order_acquire) - taken;
  const std::uint64_t used = at_peer + entries_.size();
  return used >= kNotificationWindow ? 0 : static_cast<std::uint32_t>(kNotificationWindow - used);
}

std::uint64_t NotificationQueue::add(std::vector<std::uint8_t> bytes, bool settled) {
  Entry entry;
  entry.bytes = std::move(bytes);
  entry.settled = settled;
  entry.ok = settled;
  entries_.push_back(std::move(entry));
  // With the front at 10 and two queued, the third gets 12.
  return front_number_ + entries_.size() - 1;
}

void NotificationQueue::settle(std::uint64_t number, bool ok) {
  // Numbers outside the queue are ignored.
  if (number < front_number_ || number - front_number_ >= entries_.size()) return;
  Entry& entry = entries_[static_cast<std::size_t>(number - front_number_)];
  entry.settled = true;
  entry.ok = ok;
}

const std::vector<std::uint8_t>* NotificationQueue::offer(std::uint64_t number) {
  if (entries_.empty() || number != front_number_ || entries_.front().carried) return nullptr;
  // Counted before the bytes go out, so the peer's report cannot outrun it.
  sent_.fetch_add(1, std::memory_order_acq_rel);
  return &entries_.front().bytes;
}

void NotificationQueue::took_along(std::uint64_t number, bool carried) {
  if (number != front_number_ || entries_.empty()) return;
  if (carried) {
    entries_.front().carried = true;
  } else {
    // Undoes offer()'s count, so the entry can be offered again.
    sent_.fetch_sub(1, std::memory_order_acq_rel);
  }
}

bool NotificationQueue::taken(std::uint32_t count) {
  // Those still queued here are not at the peer yet.
  std::uint64_t taken = taken_.load(std::memory_order_acquire);
  do {
    // With 7 sent and 5 taken, 2 passes and 3 is refused, changing nothing.
    if (count > sent_.load(std::memory_order_acquire) - taken) return false;
  } while (!taken_.compare_exchange_weak(taken, taken + count, std::memory_order_acq_rel));
  return true;
}

}  // namespace transport
}  // namespace corvane
