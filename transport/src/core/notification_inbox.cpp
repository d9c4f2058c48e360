#include "core/notification_inbox.h"

#include <corvane/transport/transport.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "util/status.h"

namespace corvane {
namespace transport {
namespace {

// The peer hears of taken notifications in batches, one frame for many.
constexpr std::uint32_t kReportBatch = kNotificationWindow / 4;
static_assert(kReportBatch > 0, "a batch reports at least one");
// An inbox that ran empty tells of fewer, but not of every one: a receiver
// that takes each notification as it comes would otherwise send a frame per
// notification. The peer's room may read this many short meanwhile.
constexpr std::uint32_t kReportWhenEmpty = 16;
static_assert(kReportWhenEmpty <= kReportBatch, "an empty inbox reports sooner than a full one");

}  // namespace

bool NotificationInbox::push(const std::uint8_t* bytes, std::uint32_t size) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Taken ones the peer has not heard of still count against its window.
  if (waiting_.size() + taken_unreported_ >= kNotificationWindow) return false;
  waiting_.emplace_back(bytes, bytes + size);
  waiting_count_.fetch_add(1, std::memory_order_release);
  ++received_;
  return true;
}

std::int32_t NotificationInbox::take(void* buffer, std::uint32_t capacity, std::uint32_t* size) {
  // A waiter looks without the lock, which the pushes need.
  if (empty()) return kWouldBlock;
  std::lock_guard<std::mutex> lock(mutex_);
  if (waiting_.empty()) return kWouldBlock;
  const std::vector<std::uint8_t>& oldest = waiting_.front();
  *size = static_cast<std::uint32_t>(oldest.size());
  if (oldest.size() > capacity) return kMessageTooLong;
  if (!oldest.empty()) std::memcpy(buffer, oldest.data(), oldest.size());
  waiting_.pop_front();
  waiting_count_.fetch_sub(1, std::memory_order_relaxed);
  ++taken_unreported_;
  return kOk;
}

std::uint64_t NotificationInbox::received() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return received_;
}

bool NotificationInbox::empty() const { return waiting_count_.load(std::memory_order_acquire) == 0; }

std::uint32_t NotificationInbox::taken_to_report() {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::uint32_t worth = waiting_.empty() ? kReportWhenEmpty : kReportBatch;
  if (taken_unreported_ < worth) return 0;
  return std::exchange(taken_unreported_, 0);
}

}  // namespace transport
}  // namespace corvane
