// The notifications the peer sent on one connection, waiting for this end's
// application, in the order they came. The peer never has more than
// kNotificationWindow of them here: it holds back until this end tells it
// how many were taken, which this inbox counts.
#pragma once

#include <cstdint>
#include <deque>
#include <atomic>
#include <mutex>
#include <vector>

#include "util/deadline.h"

namespace corvane {
namespace transport {

class NotificationInbox {
 public:
  // False when the peer has sent past its window, which it must not.
  bool push(const std::uint8_t* bytes, std::uint32_t size);
  // 0 with the oldest one in buffer and its size in *size; -EAGAIN when
  // none waits; -EMSGSIZE (nothing taken) with the size it needs in *size.
  std::int32_t take(void* buffer, std::uint32_t capacity, std::uint32_t* size);
  bool empty() const;
  // How many arrived so far.
  std::uint64_t received() const;

  // How many taken that the peer has not heard of, once it is worth telling
  // (a quarter of the window, or 16 once the inbox ran empty); 0 otherwise.
  // What it returns counts as told.
  std::uint32_t taken_to_report();

 private:
  mutable std::mutex mutex_;
  std::deque<std::vector<std::uint8_t>> waiting_;
  std::atomic<std::size_t> waiting_count_{0};  // waiting_.size(), for a look without the lock
  std::uint32_t taken_unreported_ = 0;
  std::uint64_t received_ = 0;
};

}  // namespace transport
}  // namespace corvane
