// The notifications this end's posts carry, in the order of their posts.
// One goes out once its post has ended well and every one before it has
// gone or been dropped (a post that failed delivers none), so the peer
// receives them in post order and each only after its data. The peer holds
// at most kNotificationWindow that its application has not taken: a
// notification that would pass that is refused before its post sends
// anything.
//
// The queue is its owner's to guard (the transfers' lock), but for taken():
// the peer's word that its application took some comes with the stream,
// which the progress thread reads while a post may hold that lock for the
// length of a copy, so the count of those taken is kept apart, lock-free.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <vector>

namespace corvane {
namespace transport {

class NotificationQueue {
 public:
  // How many more fit the peer's window now.
  std::uint32_t room() const;
  bool has_room() const { return room() > 0; }
  // Queues one for a post under way, or for none (`settled`: it may go as
  // soon as those before it); returns its number for settle().
  std::uint64_t add(std::vector<std::uint8_t> bytes, bool settled);
  // The post of notification `number` has ended, well or not.
  void settle(std::uint64_t number, bool ok);
  // Notification `number`'s bytes for the last request of its post to take
  // along, when it is the oldest here, which nothing waits before; null
  // otherwise. The bytes stay put until it is released. An offered one
  // counts as sent at once, as the peer may take it and say so before the
  // post returns; took_along() then tells whether it went.
  const std::vector<std::uint8_t>* offer(std::uint64_t number);
  void took_along(std::uint64_t number, bool carried);
  // Hands over, oldest first, every notification that may go now; `send`
  // returns false when it cannot (the connection has ended), which drops
  // it.
  // `send(bytes, carried)`: one the link took along with its post's data
  // (took_along()) has gone already, and only its end is told.
  template <typename Send>
  void release(Send&& send) {
    while (!entries_.empty() && entries_.front().settled) {
      Entry& front = entries_.front();
      if (front.carried) {
        // Counted as sent when offered; a post that failed delivered none.
        if (!front.ok || !send(front.bytes, true)) sent_.fetch_sub(1, std::memory_order_acq_rel);
      } else if (front.ok) {
        // Counted first: the peer may tell of taking it before send() returns.
        sent_.fetch_add(1, std::memory_order_acq_rel);
        if (!send(front.bytes, false)) sent_.fetch_sub(1, std::memory_order_acq_rel);
      }
      entries_.pop_front();
      ++front_number_;
    }
  }
  // From any thread: the peer's application took `count`; false when more
  // than it was sent.
  bool taken(std::uint32_t count);

 private:
  struct Entry {
    std::vector<std::uint8_t> bytes;
    bool settled = false;
    bool ok = false;
    bool carried = false;
  };
  std::deque<Entry> entries_;
  std::uint64_t front_number_ = 0;  // the number of entries_.front()
  // Sent so far, and taken so far by the peer's application: the difference
  // waits at the peer.
  std::atomic<std::uint64_t> sent_{0};
  std::atomic<std::uint64_t> taken_{0};
};

}  // namespace transport
}  // namespace corvane
