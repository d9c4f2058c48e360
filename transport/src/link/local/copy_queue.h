// The copies the intra-host link leaves to progress rather than make in the
// post, by cross-memory attach or in a mapped window of the peer's memory: a
// request larger than a piece, which then goes a piece at a time, so that one
// 256 MiB transfer holds neither its connection's other posts nor a pass for
// long; and the requests of a batch, which a copier then moves many to a
// system call, while the poster goes on (and, with a progress thread, both
// copy). Copiers take pieces under the queue's lock and copy outside it; a
// request ends once its last piece has.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <vector>

#include "link/link.h"

namespace corvane {
namespace transport {

class CopyQueue {
 public:
  struct Entry;
  // A piece handed to a copier: `request` narrowed to it.
  struct Piece {
    Entry* entry;
    CheckedRequest request;
  };
  // A request whose every piece has ended, and how.
  struct Ended {
    LinkSlot* owner;
    std::int32_t status;
  };

  // True when the queue had nothing to copy before: a copier that may be
  // asleep is to be woken (one that has work looks again before it sleeps).
  bool push(const CheckedRequest& request, LinkSlot* owner);
  bool empty() const { return count_.load(std::memory_order_acquire) == 0; }
  // One piece of each of the oldest requests with bytes not handed out yet,
  // in one direction: each at most `piece` bytes, together at most `bytes`
  // and `most` pieces. A large request thus yields a piece a take, and the
  // requests behind it go with it.
  std::vector<Piece> take(std::uint64_t bytes, std::uint64_t piece, std::size_t most);
  // The piece ended with `status`; the request's end once it was its last.
  bool done(const Piece& piece, std::int32_t status, Ended* ended);
  // Forgets every request: pieces being copied end unreported.
  void clear();
  // Returns once no piece is being copied.
  void wait_idle();

  struct Entry {
    CheckedRequest request;
    LinkSlot* owner = nullptr;
    std::uint64_t handed = 0;  // bytes handed out in pieces
    std::uint64_t ended = 0;   // bytes of pieces that ended
    unsigned copying = 0;      // pieces handed out and not ended
    std::int32_t status = 0;   // the first failure's
    bool forgotten = false;
    std::list<Entry>::iterator self;
  };

 private:
  void erase(Entry* entry);  // under mutex_

  std::mutex mutex_;
  std::condition_variable idle_;
  std::list<Entry> entries_;  // in post order; stable addresses
  std::atomic<std::size_t> count_{0};  // entries not forgotten
  unsigned copying_ = 0;  // pieces out, over every entry
};

}  // namespace transport
}  // namespace corvane
