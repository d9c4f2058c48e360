/*
 * Carries whole frames over one socket, with one lock for sending and another for receiving, so
 * neither direction holds up the other. Senders write queued control frames ahead of their own.
 * recv_data() and pump() share the inbox and the count of payload bytes still due from the current
 * data frame, and both pass control frames to the handler. A failure sets broken_, which is never
 * cleared; after that only bytes already in the inbox can be read.
 */
#include "control/frame_channel.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "util/log.h"

namespace corvane {
namespace transport {

FrameChannel::FrameChannel(UniqueFd fd) : fd_(std::move(fd)) {}

FrameChannel::~FrameChannel() {
  if (!fd_) return;
  // A socket closed with unread bytes sends a reset, which may cost the peer
  // what it has not read yet of ours: end our half first and drop what waits.
  ::shutdown(fd_.get(), SHUT_WR);
  // What waits now, at most: a peer that goes on sending gets its reset.
  constexpr int kMostReads = 256;
  // At most 256 reads of 4096 bytes, 1 MiB in all, are dropped, and MSG_DONTWAIT keeps the
  // destructor from waiting for more.
  std::uint8_t sink[4096];
  for (int reads = 0; reads < kMostReads && ::recv(fd_.get(), sink, sizeof sink, MSG_DONTWAIT) > 0; ++reads) {
  }
}

// Any result but kOk ends the channel for good: a frame may have been cut partway, and the stream
// offers no way to find the next header. kOk passes through untouched, so callers can wrap a call
// in this.
IoResult FrameChannel::fail(IoResult result) {
  if (result != IoResult::kOk) broken_.store(true, std::memory_order_release);
  return result;
}

// Takes neither lock, because the thread it has to interrupt may be waiting on the socket while
// holding one. The flag is set first, so a thread woken by the shutdown already finds the channel
// broken.
void FrameChannel::shut_down() {
  broken_.store(true, std::memory_order_release);
  if (fd_) ::shutdown(fd_.get(), SHUT_RDWR);
}

IoResult FrameChannel::send_frame(std::uint8_t type, const std::vector<std::uint8_t>& payload,
                                  const Deadline& deadline) {
  if (broken()) return IoResult::kClosed;
  auto header = wire::encode_header(type, static_cast<std::uint32_t>(payload.size()));
  iovec iov[2] = {{header.data(), header.size()},
                  {const_cast<std::uint8_t*>(payload.data()), payload.size()}};
  std::lock_guard<std::mutex> lock(send_mutex_);
  // The queue may begin in the middle of a frame that was partly sent. Anything written before the
  // rest of it would land inside that frame.
  if (has_queued()) {
    IoResult queued = send_queued_locked(&deadline);
    if (queued != IoResult::kOk) return fail(queued);
  }
  return fail(send_iov(fd_.get(), iov, payload.empty() ? 1 : 2, deadline));
}

IoResult FrameChannel::queue_frame(std::uint8_t type, const std::vector<std::uint8_t>& payload) {
  if (broken()) return IoResult::kClosed;
  auto header = wire::encode_header(type, static_cast<std::uint32_t>(payload.size()));
  {
    // Header and payload go in under one hold of the lock, so frames from two callers cannot mix.
    std::lock_guard<std::mutex> lock(queue_mutex_);
    queued_.insert(queued_.end(), header.begin(), header.end());
    queued_.insert(queued_.end(), payload.begin(), payload.end());
    has_queued_.store(true, std::memory_order_release);
  }
  // A sender that holds the stream sends the queue before its next frame.
  std::unique_lock<std::mutex> lock(send_mutex_, std::try_to_lock);
  // kOk here means queued, not sent. The sender holding the lock may be past its look at the
  // queue, and then the bytes wait for the next send or flush_queued().
  if (!lock.owns_lock()) return IoResult::kOk;
  return fail(send_queued_locked(nullptr));
}

bool FrameChannel::flush_queued() {
  if (!has_queued()) return false;
  std::unique_lock<std::mutex> lock(send_mutex_, std::try_to_lock);
  if (lock.owns_lock()) fail(send_queued_locked(nullptr));
  // A broken channel gives false even with bytes left, so a caller that repeats until false does
  // not go on for bytes that can no longer be sent.
  return has_queued() && !broken();
}

IoResult FrameChannel::send_queued_locked(const Deadline* deadline) {
  for (;;) {
    {
      // Lock order is send_mutex_, then queue_mutex_. queue_frame() lets go of the queue before it
      // tries for the stream, so the two are not taken the other way round.
      std::lock_guard<std::mutex> lock(queue_mutex_);
      while (!queued_.empty()) {
        const ssize_t sent = ::send(fd_.get(), queued_.data(), queued_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
          // If 60 of 100 queued bytes are taken, the other 40 move to the front and must be the
          // next bytes on the stream.
          queued_.erase(queued_.begin(), queued_.begin() + sent);
          continue;
        }
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        return (errno == EPIPE || errno == ECONNRESET) ? IoResult::kClosed : IoResult::kError;
      }
      if (queued_.empty()) {
        // Cleared under the same lock that queue_frame() sets it under, so a frame added at this
        // moment cannot lose its flag.
        has_queued_.store(false, std::memory_order_release);
        return IoResult::kOk;
      }
    }
    // The socket is full. Waited for outside the queue's lock, so that
    // queue_frame never waits.
    if (deadline == nullptr) return IoResult::kOk;
    IoResult ready = wait_for(fd_.get(), POLLOUT, *deadline);
    if (ready != IoResult::kOk) return ready;
  }
}

IoResult FrameChannel::send_data(const void* data, std::uint64_t size, const Deadline& deadline) {
  if (broken()) return IoResult::kClosed;
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  std::lock_guard<std::mutex> lock(send_mutex_);
  // send_mutex_ is held for the whole call, so the data of two callers does not interleave. A size
  // of zero sends no frame at all.
  while (size > 0) {
    // Between two data frames: the library's queued messages go first.
    if (has_queued()) {
      IoResult queued = send_queued_locked(&deadline);
      if (queued != IoResult::kOk) return fail(queued);
    }
    // A buffer two and a half times the limit goes out as two full frames and a half one; the
    // receiver sees one run of bytes, without these borders.
    auto chunk = static_cast<std::uint32_t>(std::min<std::uint64_t>(size, wire::kMaxDataPayload));
    auto header = wire::encode_header(wire::kData, chunk);
    iovec iov[2] = {{header.data(), header.size()}, {const_cast<std::uint8_t*>(bytes), chunk}};
    IoResult result = send_iov(fd_.get(), iov, 2, deadline);
    if (result != IoResult::kOk) return fail(result);
    bytes += chunk;
    size -= chunk;
  }
  return IoResult::kOk;
}

// Having no handler counts as a rejected frame. From recv_data() and pump() the handler runs with
// recv_mutex_ held, so it must not call a receiving method of this channel.
IoResult FrameChannel::handle_control(std::uint8_t type, const std::uint8_t* payload, std::uint32_t length) {
  if (!handler_ || !handler_(type, payload, length)) {
    CVT_ERROR("connection: unexpected or malformed control frame (type %u, %u bytes) from peer", type, length);
    return fail(IoResult::kProtocol);
  }
  return IoResult::kOk;
}

IoResult FrameChannel::recv_control(std::uint8_t* type, std::vector<std::uint8_t>& payload,
                                    std::uint32_t max_payload, const Deadline& deadline) {
  // Neither the inbox nor data_left_in_frame_ is looked at here, so this must be called at a frame
  // border, with no application bytes buffered.
  if (broken()) return IoResult::kClosed;
  std::lock_guard<std::mutex> lock(recv_mutex_);
  std::uint8_t raw[wire::kHeaderBytes];
  IoResult result = recv_bytes(fd_.get(), raw, sizeof raw, deadline);
  if (result != IoResult::kOk) return fail(result);
  wire::Header header = wire::decode_header(raw);
  if (header.type == wire::kData || header.length > max_payload) {
    CVT_ERROR("connection: peer sent frame type %u of %u bytes where a control frame of at most %u was due",
              header.type, header.length, max_payload);
    return fail(IoResult::kProtocol);
  }
  // The length has passed the max_payload check, which bounds this allocation. If the read below
  // fails, payload has already been resized while *type is still unset.
  payload.resize(header.length);
  result = recv_bytes(fd_.get(), payload.data(), payload.size(), deadline);
  if (result != IoResult::kOk) return fail(result);
  *type = header.type;
  return IoResult::kOk;
}

// To be called before a received length is used: recv_data() reads control payloads into a fixed
// stack array and relies on this check.
bool FrameChannel::header_within_limits(const wire::Header& header) {
  const bool data = header.type == wire::kData;
  const std::uint32_t limit = data                                  ? wire::kMaxDataPayload
                              : header.type == wire::kNotification ? wire::kMaxNotificationPayload
                                                                    : wire::kMaxControlPayload;
  if (header.length <= limit) return true;
  CVT_ERROR("connection: peer sent a %s frame of %u bytes (limit %u)", data ? "data" : "control", header.length, limit);
  return false;
}

// Moves a head index instead of erasing from the front, so many small reads do not shift the rest
// each time. With 10 bytes in the inbox, the head at 4 and 8 wanted, 6 are copied; the head
// reaches 10 and both are reset.
std::size_t FrameChannel::take_from_inbox(std::uint8_t* out, std::uint64_t size) {
  const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(size, inbox_.size() - inbox_head_));
  if (take == 0) return 0;
  std::memcpy(out, inbox_.data() + inbox_head_, take);
  inbox_head_ += take;
  if (inbox_head_ == inbox_.size()) {
    inbox_.clear();
    inbox_head_ = 0;
  }
  return take;
}

IoResult FrameChannel::recv_data(void* data, std::uint64_t size, const Deadline& deadline) {
  auto* out = static_cast<std::uint8_t*>(data);
  std::lock_guard<std::mutex> lock(recv_mutex_);
  while (size > 0) {
    // Bytes that arrived before the stream ended or failed are still the peer's.
    if (std::size_t taken = take_from_inbox(out, size); taken > 0) {
      out += taken;
      size -= taken;
      continue;
    }
    if (peer_closed_) return fail(IoResult::kClosed);
    if (broken()) return IoResult::kClosed;
    // The inbox is empty at this point, so the payload can go straight to the caller's buffer in
    // the right order. A read of 10 from a frame of 25 leaves 15 counted for the next call.
    if (data_left_in_frame_ > 0) {
      auto chunk = static_cast<std::size_t>(std::min(size, data_left_in_frame_));
      IoResult result = recv_bytes(fd_.get(), out, chunk, deadline);
      if (result != IoResult::kOk) return fail(result);
      out += chunk;
      size -= chunk;
      data_left_in_frame_ -= chunk;
      continue;
    }
    std::uint8_t raw[wire::kHeaderBytes];
    IoResult result = recv_bytes(fd_.get(), raw, sizeof raw, deadline);
    if (result != IoResult::kOk) return fail(result);
    wire::Header header = wire::decode_header(raw);
    if (!header_within_limits(header)) return fail(IoResult::kProtocol);
    if (header.type == wire::kData) {
      // An empty data frame leaves the count at zero, and the loop goes on to the next header.
      data_left_in_frame_ = header.length;
      continue;
    }
    std::uint8_t payload[wire::kMaxFramePayload];
    result = recv_bytes(fd_.get(), payload, header.length, deadline);
    if (result != IoResult::kOk) return fail(result);
    result = handle_control(header.type, payload, header.length);
    if (result != IoResult::kOk) return result;
  }
  return IoResult::kOk;
}

// A broken channel counts as ready, so that a waiting caller goes on to recv_data() and learns of
// the failure there.
bool FrameChannel::has_buffered_data() {
  if (broken()) return true;
  std::unique_lock<std::mutex> lock(recv_mutex_, std::try_to_lock);
  // Another thread reads: what it leaves is for it.
  if (!lock.owns_lock()) return false;
  return inbox_head_ < inbox_.size() || peer_closed_;
}

FrameChannel::PumpState FrameChannel::pump() {
  std::unique_lock<std::mutex> lock(recv_mutex_, std::defer_lock);
  // Another pump is short, and its caller may be ahead of us in what it has
  // seen: wait it out. A reader waiting for application bytes is not short,
  // and handles the frames itself as they come.
  while (!lock.try_lock()) {
    if (!pumping_.load(std::memory_order_acquire)) return PumpState::kBusy;
    std::this_thread::yield();
  }
  pumping_.store(true, std::memory_order_release);
  const PumpState state = pump_locked();
  // Cleared before the lock is released on return, so the flag is not left set for a reader that
  // takes the lock next.
  pumping_.store(false, std::memory_order_release);
  return state;
}

FrameChannel::PumpState FrameChannel::pump_locked() {
  // A socket error or an end of stream: what was read stays in the inbox.
  auto ended = [this](ssize_t got) {
    // An end of stream leaves broken_ clear, so the inbox can be drained first; recv_data() marks
    // the channel broken once it is empty.
    if (got == 0 || errno == ECONNRESET) {
      peer_closed_ = true;
    } else {
      fail(IoResult::kError);
    }
    return PumpState::kEnded;
  };
  for (;;) {
    if (broken() || peer_closed_) return PumpState::kEnded;
    if (data_left_in_frame_ > 0) {
      const std::size_t buffered = inbox_.size() - inbox_head_;
      // Control frames behind this payload stay out of reach until the application reads.
      if (buffered >= kMaxBufferedData) return PumpState::kFull;
      if (inbox_head_ > 0) {
        inbox_.erase(inbox_.begin(), inbox_.begin() + static_cast<std::ptrdiff_t>(inbox_head_));
        inbox_head_ = 0;
      }
      // With the inbox 10 bytes short of its limit and 25 left in the frame, 10 are asked for.
      // Once they have come, the next pass returns kFull and 15 stay on the socket.
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(data_left_in_frame_, kMaxBufferedData - buffered));
      const std::size_t old_size = inbox_.size();
      inbox_.resize(old_size + want);
      ssize_t got = ::recv(fd_.get(), inbox_.data() + old_size, want, MSG_DONTWAIT);
      // Cuts off the room recv() did not fill. A result of -1 counts as 0, so a failed call leaves
      // the inbox as it was.
      inbox_.resize(old_size + static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
      if (got > 0) {
        data_left_in_frame_ -= static_cast<std::uint64_t>(got);
        continue;
      }
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return PumpState::kIdle;
      return ended(got);
    }
    // Many small frames may wait (a peer registering thousands of regions):
    // look at a batch, take the whole frames among them off the socket at
    // once, then handle them. Only whole headers and whole control frames
    // are taken, so nothing is half-read between two calls.
    std::uint8_t batch[kPumpBatchBytes];
    ssize_t got = ::recv(fd_.get(), batch, sizeof batch, MSG_PEEK | MSG_DONTWAIT);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return PumpState::kIdle;
    if (got <= 0) return ended(got);
    const auto available = static_cast<std::size_t>(got);
    std::size_t taken = 0;
    std::uint64_t data_frame = 0;  // payload bytes of a data frame whose header ends the batch
    bool data_header = false;
    // Measures what may be taken. Two whole control frames and half of a third give the length of
    // the first two. A data header ends the walk, because its payload belongs in the inbox.
    while (!data_header && available - taken >= wire::kHeaderBytes) {
      wire::Header header = wire::decode_header(batch + taken);
      if (!header_within_limits(header)) {
        fail(IoResult::kProtocol);
        return PumpState::kEnded;
      }
      if (header.type == wire::kData) {
        data_header = true;
        data_frame = header.length;
        taken += wire::kHeaderBytes;
        break;
      }
      if (available - taken < wire::kHeaderBytes + header.length) break;
      taken += wire::kHeaderBytes + header.length;
    }
    if (taken == 0) return PumpState::kIdle;
    // These bytes were just peeked and recv_mutex_ keeps other readers of the channel away, so a
    // different count is treated as an error.
    if (::recv(fd_.get(), batch, taken, MSG_DONTWAIT) != static_cast<ssize_t>(taken)) {
      fail(IoResult::kError);
      return PumpState::kEnded;
    }
    for (std::size_t at = 0; at + wire::kHeaderBytes <= taken;) {
      wire::Header header = wire::decode_header(batch + at);
      if (header.type == wire::kData) break;
      if (handle_control(header.type, batch + at + wire::kHeaderBytes, header.length) != IoResult::kOk) {
        return PumpState::kEnded;
      }
      at += wire::kHeaderBytes + header.length;
    }
    // Set only after the control frames ahead of the data have been handled; the next pass then
    // reads the payload.
    if (data_header) data_left_in_frame_ = data_frame;
  }
}

}  // namespace transport
}  // namespace corvane
