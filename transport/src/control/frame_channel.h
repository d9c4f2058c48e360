// The framed byte stream of one connection's socket. Application bytes are
// carried in data frames; control frames met on the way are handed to the
// control handler, so a reader of application bytes never sees them. The
// library's own messages must be handled even while the application leaves
// its bytes unread, so pump() takes data frames off the socket into an inbox
// (up to kMaxBufferedData) to reach the control frames behind them.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "os/socket_io.h"
#include "os/unique_fd.h"
#include "control/wire.h"

namespace corvane {
namespace transport {

class FrameChannel {
 public:
  static constexpr std::size_t kMaxBufferedData = std::size_t{4} << 20;
  // How much of the socket pump() looks at in one go.
  static constexpr std::size_t kPumpBatchBytes = 16 * 1024;
  static_assert(kPumpBatchBytes >= wire::kHeaderBytes + wire::kMaxFramePayload, "a batch must hold any frame but data");

  // Returns false when the control frame is malformed; the channel then fails.
  using ControlHandler = std::function<bool(std::uint8_t type, const std::uint8_t* payload, std::uint32_t length)>;

  explicit FrameChannel(UniqueFd fd);
  ~FrameChannel();
  FrameChannel(const FrameChannel&) = delete;
  FrameChannel& operator=(const FrameChannel&) = delete;

  int fd() const { return fd_.get(); }
  void set_control_handler(ControlHandler handler) { handler_ = std::move(handler); }

  IoResult send_frame(std::uint8_t type, const std::vector<std::uint8_t>& payload, const Deadline& deadline);
  IoResult send_data(const void* data, std::uint64_t size, const Deadline& deadline);

  // For a thread that must never wait on this stream (a progress thread that
  // serves other connections too): queues a control frame and sends what the
  // socket takes now, unless another sender is busy. What is left goes out
  // ahead of the next frame any sender writes, or with flush_queued().
  IoResult queue_frame(std::uint8_t type, const std::vector<std::uint8_t>& payload);
  // Sends queued bytes as far as the socket takes them now, without waiting;
  // true while some are left.
  bool flush_queued();
  bool has_queued() const { return has_queued_.load(std::memory_order_acquire); }

  // Reads the next frame, which must be a control frame of at most max_payload
  // bytes (nothing past that bound is read). Used by the set-up exchange.
  IoResult recv_control(std::uint8_t* type, std::vector<std::uint8_t>& payload, std::uint32_t max_payload,
                        const Deadline& deadline);
  // Reads exactly size application bytes, the inbox's first.
  IoResult recv_data(void* data, std::uint64_t size, const Deadline& deadline);

  enum class PumpState {
    kIdle,   // the socket has nothing more now: wait for it to be readable
    kBusy,   // another thread is reading, and handles control frames as they come
    kFull,   // the inbox is full until the application reads
    kEnded,  // the peer closed the stream, or the channel failed
  };
  // Handles every frame already waiting on the socket, without blocking:
  // control frames go to the handler, application bytes to the inbox.
  PumpState pump();

  // True when the inbox holds application bytes or the stream has ended:
  // recv_data() then returns without waiting on the socket.
  bool has_buffered_data();

  // A control frame that came another way (the intra-host link's ring),
  // handled as one read from the stream would be: a malformed one fails the
  // channel.
  IoResult deliver_control(std::uint8_t type, const std::uint8_t* payload, std::uint32_t length) {
    return handle_control(type, payload, length);
  }

  // Ends the stream both ways: pending and later calls fail, and the peer sees
  // the close.
  void shut_down();
  bool broken() const { return broken_.load(std::memory_order_acquire); }

 private:
  IoResult fail(IoResult result);
  // Under send_mutex_: sends the queued bytes, waiting for the socket within
  // deadline, or not at all when it is null.
  IoResult send_queued_locked(const Deadline* deadline);
  IoResult handle_control(std::uint8_t type, const std::uint8_t* payload, std::uint32_t length);
  // Logs a frame longer than its type allows.
  static bool header_within_limits(const wire::Header& header);
  // Both under recv_mutex_.
  std::size_t take_from_inbox(std::uint8_t* out, std::uint64_t size);
  PumpState pump_locked();

  UniqueFd fd_;
  ControlHandler handler_;
  std::mutex send_mutex_;  // one sender at a time, whole frames
  // Whole frames queued by queue_frame, the first perhaps partly sent.
  std::mutex queue_mutex_;
  std::vector<std::uint8_t> queued_;
  std::atomic<bool> has_queued_{false};
  std::mutex recv_mutex_;
  // Guarded by recv_mutex_: bytes of the current data frame still on the
  // socket, and application bytes taken off it ahead of the reader.
  std::uint64_t data_left_in_frame_ = 0;
  std::vector<std::uint8_t> inbox_;
  std::size_t inbox_head_ = 0;
  bool peer_closed_ = false;  // the stream ended after the inbox's bytes
  std::atomic<bool> broken_{false};
  std::atomic<bool> pumping_{false};  // set while pump() holds recv_mutex_
};

}  // namespace transport
}  // namespace corvane
