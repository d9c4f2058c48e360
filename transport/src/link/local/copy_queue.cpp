/*
 * Hands queued requests out in pieces and counts them back in, so several copiers can share one
 * request. Each piece from take() must come back through done(), which names the owner once the
 * whole request has ended. An entry outlives clear() while a copier holds a piece of it, because
 * the piece points at it.
 */
#include "link/local/copy_queue.h"

#include <algorithm>
#include <iterator>

#include "util/status.h"

namespace corvane {
namespace transport {

bool CopyQueue::push(const CheckedRequest& request, LinkSlot* owner) {
  const std::lock_guard<std::mutex> lock(mutex_);
  Entry& entry = entries_.emplace_back();
  entry.self = std::prev(entries_.end());
  entry.request = request;
  entry.owner = owner;
  return count_.fetch_add(1, std::memory_order_release) == 0;
}

std::vector<CopyQueue::Piece> CopyQueue::take(std::uint64_t bytes, std::uint64_t piece_bytes, std::size_t most) {
  std::vector<Piece> pieces;
  const std::lock_guard<std::mutex> lock(mutex_);
  // Reads wait for the writes posted before them to end, and writes for
  // the reads: the oldest request's direction is the one served.
  bool direction_set = false;
  bool is_read = false;
  for (Entry& entry : entries_) {
    if (pieces.size() >= most || bytes == 0) break;
    if (entry.forgotten) continue;
    if (direction_set && entry.request.is_read != is_read) break;
    direction_set = true;
    is_read = entry.request.is_read;
    // Checked after the direction is set, so a request handed out in full but still being copied
    // keeps holding back the other direction.
    if (entry.handed == entry.request.size) continue;
    // A 10 MiB request with 4 MiB pieces goes out as 4, 4 and 2 MiB over three takes, if bytes
    // allows.
    const std::uint64_t size = std::min({bytes, piece_bytes, entry.request.size - entry.handed});
    Piece piece{&entry, entry.request};
    piece.request.local = static_cast<std::uint8_t*>(entry.request.local) + entry.handed;
    piece.request.remote = entry.request.remote + entry.handed;
    piece.request.size = size;
    entry.handed += size;
    ++entry.copying;
    ++copying_;
    bytes -= size;
    pieces.push_back(piece);
  }
  return pieces;
}

bool CopyQueue::done(const Piece& piece, std::int32_t status, Ended* ended) {
  const std::lock_guard<std::mutex> lock(mutex_);
  Entry& entry = *piece.entry;
  --entry.copying;
  if (--copying_ == 0) idle_.notify_all();
  entry.ended += piece.request.size;
  // With 12 bytes, two 4-byte pieces out and the first failing, ended becomes 4 + 4 and handed 12;
  // the second piece brings ended to 12, and the request ends with the first failure.
  if (status != kOk && entry.status == kOk) {
    entry.status = status;
    // Nothing more of it goes.
    entry.ended += entry.request.size - entry.handed;
    entry.handed = entry.request.size;
  }
  if (entry.copying > 0) return false;
  if (entry.forgotten) {
    erase(&entry);
    return false;
  }
  if (entry.ended < entry.request.size) return false;
  *ended = Ended{entry.owner, entry.status};
  erase(&entry);
  return true;
}

void CopyQueue::clear() {
  const std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = entries_.begin(); it != entries_.end();) {
    Entry& entry = *it++;
    if (entry.copying == 0) {
      erase(&entry);
    } else if (!entry.forgotten) {
      // Uncounted from here on, so empty() ignores it; done() erases it after its last piece, and
      // erase() does not subtract again.
      entry.forgotten = true;
      count_.fetch_sub(1, std::memory_order_release);
    }
  }
}

void CopyQueue::wait_idle() {
  std::unique_lock<std::mutex> lock(mutex_);
  // A piece is one system call's copy.
  idle_.wait(lock, [this] { return copying_ == 0; });
}

void CopyQueue::erase(Entry* entry) {
  if (!entry->forgotten) count_.fetch_sub(1, std::memory_order_release);
  entries_.erase(entry->self);
}

}  // namespace transport
}  // namespace corvane
