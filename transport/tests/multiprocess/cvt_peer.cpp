// The far end of a connection, in a process of its own.
//
//   cvt_peer serve   HOST PORT SIZE SEED [gpu]
//   cvt_peer connect HOST PORT SIZE SEED [gpu]
//       Owns a region of SIZE bytes (GPU memory with "gpu") holding
//       seeded_bytes(SIZE, SEED). "serve" listens on HOST:PORT (port 0: a free
//       one), prints "port N" once listening and accepts one peer; "connect"
//       connects to HOST:PORT. Either way the connection is upgraded, the
//       region published with a Descriptor, and then commands are obeyed until
//       kQuit or until the stream ends.
//
//   cvt_peer check HOST PORT SIZE SEED
//       Drives a serving peer: reads its region and compares it with SEED's
//       bytes, writes other bytes over it and has them reported back, quits.
//       Prints "checked N bytes", or what went wrong.
#include <signal.h>
#include <unistd.h>
#include <sys/prctl.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "multiprocess/peer_protocol.h"
#include "support/loopback_pair.h"
#include "support/test_buffer.h"

namespace {

using corvane::transport::Connection;
using corvane::transport::MemoryRegion;
using cvt_multiprocess::Descriptor;
using cvt_test::TestBuffer;

struct Arguments {
  std::string role;
  std::string host;
  std::uint16_t port = 0;
  std::uint64_t size = 0;
  std::uint64_t seed = 0;
  bool gpu = false;
};

bool parse_number(const char* text, std::uint64_t max, std::uint64_t& out) {
  char* end = nullptr;
  errno = 0;
  unsigned long long value = std::strtoull(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || text[0] == '-' || value > max) return false;
  out = value;
  return true;
}

bool parse(int argc, char** argv, Arguments& out) {
  if (argc < 6 || argc > 7) return false;
  out.role = argv[1];
  out.host = argv[2];
  std::uint64_t port = 0;
  if (!parse_number(argv[3], UINT16_MAX, port) || !parse_number(argv[4], UINT64_MAX, out.size) ||
      !parse_number(argv[5], UINT64_MAX, out.seed) || out.size == 0) {
    return false;
  }
  out.port = static_cast<std::uint16_t>(port);
  if (argc == 7) {
    if (std::strcmp(argv[6], "gpu") != 0) return false;
    out.gpu = true;
  }
  return out.role == "serve" || out.role == "connect" || (out.role == "check" && !out.gpu);
}

std::unique_ptr<Connection> connect_to(const Arguments& arguments) {
  corvane::transport::ConnectionManager manager(arguments.host, arguments.port);
  manager.add_interface_pair(cvt_test::rdma_interface(), 0, cvt_test::rdma_interface(), 0);
  return manager.create_connection(corvane::transport::CLIENT);
}

int obey_commands(Connection& connection, TestBuffer& buffer, MemoryRegion* region) {
  for (;;) {
    std::uint8_t command = 0;
    if (connection.recv_all(&command, 1) != 0) return cvt_multiprocess::kExitStreamEnded;
    switch (command) {
      case cvt_multiprocess::kReport: {
        std::vector<std::uint8_t> bytes = buffer.contents();
        if (connection.send_all(bytes.data(), bytes.size()) != 0) return cvt_multiprocess::kExitStreamEnded;
        break;
      }
      case cvt_multiprocess::kDeregister: {
        connection.deregister_region(region);
        std::uint8_t done = 1;
        if (connection.send_all(&done, 1) != 0) return cvt_multiprocess::kExitStreamEnded;
        break;
      }
      case cvt_multiprocess::kQuit:
        return cvt_multiprocess::kExitQuit;
      case cvt_multiprocess::kStall:
        // Whatever the driver sends now backs up in the socket buffers.
        for (;;) pause();
      default:
        std::fprintf(stderr, "cvt_peer: unknown command %u\n", command);
        return cvt_multiprocess::kExitUsage;
    }
  }
}

int own_region(const Arguments& arguments) {
  // The buffer outlives the connection, whose regions cover it.
  TestBuffer buffer(arguments.size, arguments.gpu);
  if (!buffer.ok()) return cvt_multiprocess::kExitSetUp;
  buffer.store(cvt_multiprocess::seeded_bytes(arguments.size, arguments.seed));
  std::unique_ptr<Connection> connection;
  if (arguments.role == "serve") {
    std::unique_ptr<Connection> listener = Connection::listen(arguments.host, arguments.port, 1);
    if (!listener) return cvt_multiprocess::kExitSetUp;
    std::printf("port %u\n", listener->local_port());
    std::fflush(stdout);
    connection = cvt_test::serve_one(*listener);
  } else {
    connection = connect_to(arguments);
  }
  if (!connection) return cvt_multiprocess::kExitSetUp;
  MemoryRegion* region = connection->register_region(buffer.data(), arguments.size);
  if (region == nullptr) return cvt_multiprocess::kExitSetUp;
  Descriptor descriptor{reinterpret_cast<std::uintptr_t>(buffer.data()), connection->get_remote_key(region), 0};
  if (connection->send_all(&descriptor, sizeof descriptor) != 0) return cvt_multiprocess::kExitSetUp;
  return obey_commands(*connection, buffer, region);
}

int check_failed(const char* what, std::int32_t status) {
  std::printf("%s failed with status %" PRId32 "\n", what, status);
  return cvt_multiprocess::kExitCheckFailed;
}

int check(const Arguments& arguments) {
  const std::size_t size = arguments.size;
  TestBuffer local(size, false);
  if (!local.ok()) return cvt_multiprocess::kExitSetUp;
  std::unique_ptr<Connection> connection = connect_to(arguments);
  if (!connection) return cvt_multiprocess::kExitSetUp;
  Descriptor remote{};
  MemoryRegion* region = connection->register_region(local.data(), size);
  if (region == nullptr || connection->recv_all(&remote, sizeof remote) != 0) return cvt_multiprocess::kExitSetUp;

  if (std::int32_t status = connection->read(local.data(), size, region, remote.addr, remote.rkey)) {
    return check_failed("read", status);
  }
  if (local.contents() != cvt_multiprocess::seeded_bytes(size, arguments.seed)) {
    std::printf("read delivered bytes other than the peer's\n");
    return cvt_multiprocess::kExitCheckFailed;
  }
  const std::vector<std::uint8_t> fresh = cvt_multiprocess::seeded_bytes(size, arguments.seed + 1);
  local.store(fresh);
  if (std::int32_t status = connection->write(local.data(), size, region, remote.addr, remote.rkey)) {
    return check_failed("write", status);
  }
  std::vector<std::uint8_t> reported;
  if (std::int32_t status = cvt_multiprocess::request_report(*connection, size, reported)) {
    return check_failed("report", status);
  }
  if (reported != fresh) {
    std::printf("the peer's region does not hold the written bytes\n");
    return cvt_multiprocess::kExitCheckFailed;
  }
  if (std::int32_t status = cvt_multiprocess::request_quit(*connection)) return check_failed("quit", status);
  std::printf("checked %zu bytes\n", size);
  return cvt_multiprocess::kExitQuit;
}

}  // namespace

int main(int argc, char** argv) {
  // A peer whose driver died would otherwise sit out its own time limits.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  Arguments arguments;
  if (!parse(argc, argv, arguments)) {
    std::fprintf(stderr,
                 "usage: cvt_peer serve|connect HOST PORT SIZE SEED [gpu]\n"
                 "       cvt_peer check HOST PORT SIZE SEED\n");
    return cvt_multiprocess::kExitUsage;
  }
  return arguments.role == "check" ? check(arguments) : own_region(arguments);
}
