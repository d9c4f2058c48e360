// What cvt_example_server and cvt_example_client share: the message that
// describes the server's buffer, the bytes the client writes into it, and a
// few helpers around libCVTransport.
#pragma once

#include <corvane/transport/transport.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace example {

namespace cvt = corvane::transport;

// The server's buffer, sent to the client over the connection's own stream.
// Both ends run the same build on machines of one byte order.
struct RegionMessage {
  std::uint64_t address = 0;  // where the buffer lies in the server's memory
  std::uint64_t size = 0;
  std::uint32_t rkey = 0;     // the key the server's registration was given
  std::uint32_t unused = 0;
};

constexpr std::uint64_t kBufferBytes = 1 << 20;
// The client's answer once it is done with the buffer, and the server's reply
// once it has checked what landed there.
constexpr std::uint8_t kDone = 1;
constexpr std::uint8_t kBytesMatch = 0;
constexpr std::uint8_t kBytesDiffer = 1;

// What the client writes at offset i of the server's buffer.
inline std::uint8_t pattern_byte(std::uint64_t i) { return static_cast<std::uint8_t>((i * 131 + 7) % 251); }

// One-sided transfers need an interface pair of the RDMA kind on both ends.
inline cvt::Interface rdma_interface() {
  cvt::Interface interface;
  interface.type = cvt::kTransportInfiniBand;
  interface.device = "0:1";
  return interface;
}

// A registration ends before the memory under it is freed: unmapping or
// freeing registered memory first is the caller's error. Declare the owner
// after the memory and after the connection, so it goes first.
class Deregister {
 public:
  explicit Deregister(cvt::Connection* connection = nullptr) : connection_(connection) {}
  void operator()(cvt::MemoryRegion* region) const { connection_->deregister_region(region); }

 private:
  cvt::Connection* connection_;
};
using Registration = std::unique_ptr<cvt::MemoryRegion, Deregister>;

inline Registration register_buffer(cvt::Connection& connection, void* address, std::uint64_t size) {
  return Registration(connection.register_region(address, size), Deregister(&connection));
}

// Statuses are negative errno values; the library has already logged the cause.
inline bool succeeded(std::int32_t status, const char* step) {
  if (status == 0) return true;
  std::fprintf(stderr, "%s failed: %s\n", step, std::strerror(-status));
  return false;
}

inline bool parse_port(const char* text, std::uint16_t* port) {
  char* end = nullptr;
  errno = 0;
  const unsigned long value = std::strtoul(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value > 65535) return false;
  *port = static_cast<std::uint16_t>(value);
  return true;
}

}  // namespace example
