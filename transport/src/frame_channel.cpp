#include "frame_channel.h"

#include <sys/socket.h>

#include <algorithm>

#include "log.h"

namespace corvane {
namespace transport {

FrameChannel::FrameChannel(UniqueFd fd) : fd_(std::move(fd)) {}

FrameChannel::~FrameChannel() {
  if (!fd_) return;
  // A socket closed with unread bytes sends a reset, which may cost the peer
  // what it has not read yet of ours: end our half first and drop what waits.
  ::shutdown(fd_.get(), SHUT_WR);
  std::uint8_t sink[4096];
  while (::recv(fd_.get(), sink, sizeof sink, MSG_DONTWAIT) > 0) {
  }
}

IoResult FrameChannel::fail(IoResult result) {
  if (result != IoResult::kOk) broken_.store(true, std::memory_order_release);
  return result;
}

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
  return fail(send_iov(fd_.get(), iov, payload.empty() ? 1 : 2, deadline));
}

IoResult FrameChannel::send_data(const void* data, std::uint64_t size, const Deadline& deadline) {
  if (broken()) return IoResult::kClosed;
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  std::lock_guard<std::mutex> lock(send_mutex_);
  while (size > 0) {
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

IoResult FrameChannel::handle_control(std::uint8_t type, const std::uint8_t* payload, std::uint32_t length) {
  if (!handler_ || !handler_(type, payload, length)) {
    CVT_ERROR("connection: unexpected or malformed control frame (type %u, %u bytes) from peer", type, length);
    return fail(IoResult::kProtocol);
  }
  return IoResult::kOk;
}

IoResult FrameChannel::recv_control(std::uint8_t* type, std::vector<std::uint8_t>& payload,
                                    std::uint32_t max_payload, const Deadline& deadline) {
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
  payload.resize(header.length);
  result = recv_bytes(fd_.get(), payload.data(), payload.size(), deadline);
  if (result != IoResult::kOk) return fail(result);
  *type = header.type;
  return IoResult::kOk;
}

IoResult FrameChannel::recv_data(void* data, std::uint64_t size, const Deadline& deadline) {
  if (broken()) return IoResult::kClosed;
  auto* out = static_cast<std::uint8_t*>(data);
  std::lock_guard<std::mutex> lock(recv_mutex_);
  while (size > 0) {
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
    if (header.type == wire::kData) {
      if (header.length > wire::kMaxDataPayload) {
        CVT_ERROR("connection: peer sent a data frame of %u bytes (limit %u)", header.length, wire::kMaxDataPayload);
        return fail(IoResult::kProtocol);
      }
      data_left_in_frame_ = header.length;
      continue;
    }
    if (header.length > wire::kMaxControlPayload) {
      CVT_ERROR("connection: peer sent a control frame of %u bytes (limit %u)", header.length,
                wire::kMaxControlPayload);
      return fail(IoResult::kProtocol);
    }
    std::uint8_t payload[wire::kMaxControlPayload];
    result = recv_bytes(fd_.get(), payload, header.length, deadline);
    if (result != IoResult::kOk) return fail(result);
    result = handle_control(header.type, payload, header.length);
    if (result != IoResult::kOk) return result;
  }
  return IoResult::kOk;
}

void FrameChannel::drain_control() {
  std::unique_lock<std::mutex> lock(recv_mutex_, std::try_to_lock);
  // A reader holding the lock handles control frames itself as they come.
  if (!lock.owns_lock() || broken() || data_left_in_frame_ > 0) return;
  std::uint8_t buffer[wire::kHeaderBytes + wire::kMaxControlPayload];
  for (;;) {
    ssize_t got = ::recv(fd_.get(), buffer, sizeof buffer, MSG_PEEK | MSG_DONTWAIT);
    if (got < static_cast<ssize_t>(wire::kHeaderBytes)) return;
    wire::Header header = wire::decode_header(buffer);
    if (header.type == wire::kData || header.length > wire::kMaxControlPayload) return;
    std::size_t whole = wire::kHeaderBytes + header.length;
    if (static_cast<std::size_t>(got) < whole) return;
    if (::recv(fd_.get(), buffer, whole, MSG_DONTWAIT) != static_cast<ssize_t>(whole)) {
      fail(IoResult::kError);
      return;
    }
    if (handle_control(header.type, buffer + wire::kHeaderBytes, header.length) != IoResult::kOk) return;
  }
}

}  // namespace transport
}  // namespace corvane
