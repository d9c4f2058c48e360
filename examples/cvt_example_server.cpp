// cvt_example_server: lends one client a buffer of host memory for one-sided
// writes and reads, then checks what the client left in it.
//
//   cvt_example_server PORT [HOST]
//
// PORT 0 picks a free port; the port is printed either way. HOST defaults to
// loopback. Every step that waits is bounded by the library's CVT_*_TIMEOUT_MS
// settings. Exits 0 only when the buffer holds what the client was to write.
#include "example_common.h"

#include <corvane/transport/transport.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

using namespace example;

int main(int argc, char** argv) {
  std::uint16_t port = 0;
  if (argc < 2 || argc > 3 || !parse_port(argv[1], &port)) {
    std::fprintf(stderr, "usage: %s PORT [HOST]\n", argv[0]);
    return 2;
  }
  const std::string host = argc == 3 ? argv[2] : "";

  // A connection starts as a TCP stream; the upgrade adds one-sided RDMA.
  std::unique_ptr<cvt::Connection> listener = cvt::Connection::listen(host, port, 1);
  if (!listener) return 1;
  std::printf("listening on port %u\n", static_cast<unsigned>(listener->local_port()));
  std::fflush(stdout);
  std::unique_ptr<cvt::Connection> connection = listener->accept();
  if (!connection) return 1;
  cvt::ConnectionManager manager(host, listener->local_port());
  manager.add_interface_pair(rdma_interface(), 0, rdma_interface(), 0);
  if (!succeeded(manager.upgrade_connection(*connection, cvt::SERVER), "upgrade")) return 1;

  std::vector<std::uint8_t> buffer(kBufferBytes);
  Registration region = register_buffer(*connection, buffer.data(), buffer.size());
  if (!region) return 1;
  RegionMessage message;
  message.address = reinterpret_cast<std::uintptr_t>(buffer.data());
  message.size = buffer.size();
  message.rkey = connection->get_remote_key(region.get());
  if (!succeeded(connection->send_all(&message, sizeof message), "send_all")) return 1;

  // The client's transfers need nothing from this end but progress, which
  // the library's progress thread makes; with CVT_PROGRESS=caller the wait in
  // recv_all drives it instead.
  std::uint8_t done = 0;
  if (!succeeded(connection->recv_all(&done, sizeof done), "recv_all") || done != kDone) return 1;

  std::uint8_t verdict = kBytesMatch;
  for (std::uint64_t i = 0; i < buffer.size(); ++i) {
    if (buffer[i] != pattern_byte(i)) {
      std::fprintf(stderr, "byte %llu differs from what the client was to write\n",
                   static_cast<unsigned long long>(i));
      verdict = kBytesDiffer;
      break;
    }
  }
  // Ends the registration while the client still listens for the verdict:
  // deregistering takes a round trip to the peer.
  region.reset();
  if (!succeeded(connection->send_all(&verdict, sizeof verdict), "send_all")) return 1;
  if (verdict != kBytesMatch) return 1;
  std::printf("served %llu bytes\n", static_cast<unsigned long long>(buffer.size()));
  return 0;
}
