#include "core/notification_queue.h"

#include <corvane/transport/transport.h>

#include <utility>

#include "control/wire.h"

namespace corvane {
namespace transport {

static_assert(wire::kMaxNotificationPayload == kMaxNotificationBytes, "a frame carries the largest notification");

std::uint32_t NotificationQueue::room() const { return kNotificationWindow - in_window_; }

std::uint64_t NotificationQueue::add(std::vector<std::uint8_t> bytes, bool settled) {
  Entry entry;
  entry.bytes = std::move(bytes);
  entry.settled = settled;
  entry.ok = settled;
  entries_.push_back(std::move(entry));
  ++in_window_;
  return front_number_ + entries_.size() - 1;
}

void NotificationQueue::settle(std::uint64_t number, bool ok) {
  if (number < front_number_ || number - front_number_ >= entries_.size()) return;
  Entry& entry = entries_[static_cast<std::size_t>(number - front_number_)];
  entry.settled = true;
  entry.ok = ok;
}

bool NotificationQueue::taken(std::uint32_t count) {
  // Those still queued here are not at the peer yet.
  const auto queued = static_cast<std::uint32_t>(entries_.size());
  if (count > in_window_ - queued) return false;
  in_window_ -= count;
  return true;
}

}  // namespace transport
}  // namespace corvane
