// The framed byte stream of one connection's socket. Application bytes are
// carried in data frames; control frames met on the way are handed to the
// control handler, so a reader of application bytes never sees them.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "socket_io.h"
#include "unique_fd.h"
#include "wire.h"

namespace corvane {
namespace transport {

class FrameChannel {
 public:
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

  // Reads the next frame, which must be a control frame of at most max_payload
  // bytes (nothing past that bound is read). Used by the set-up exchange.
  IoResult recv_control(std::uint8_t* type, std::vector<std::uint8_t>& payload, std::uint32_t max_payload,
                        const Deadline& deadline);
  // Reads exactly size application bytes.
  IoResult recv_data(void* data, std::uint64_t size, const Deadline& deadline);
  // Handles control frames already waiting on the socket, without blocking
  // and without consuming application bytes.
  void drain_control();

  // Ends the stream both ways: pending and later calls fail, and the peer sees
  // the close.
  void shut_down();
  bool broken() const { return broken_.load(std::memory_order_acquire); }

 private:
  IoResult fail(IoResult result);
  IoResult handle_control(std::uint8_t type, const std::uint8_t* payload, std::uint32_t length);

  UniqueFd fd_;
  ControlHandler handler_;
  std::mutex send_mutex_;
  std::mutex recv_mutex_;
  std::uint64_t data_left_in_frame_ = 0;  // guarded by recv_mutex_
  std::atomic<bool> broken_{false};
};

}  // namespace transport
}  // namespace corvane
