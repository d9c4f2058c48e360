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
  // Hands over, oldest first, every notification that may go now; `send`
  // returns false when it cannot (the connection has ended), which drops
  // it.
  template <typename Send>
  void release(Send&& send) {
    while (!entries_.empty() && entries_.front().settled) {
      Entry& front = entries_.front();
      if (front.ok) {
        // Counted first: the peer may tell of taking it before send() returns.
        sent_.fetch_add(1, std::memory_order_acq_rel);
        if (!send(front.bytes)) sent_.fetch_sub(1, std::memory_order_acq_rel);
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
