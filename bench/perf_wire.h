// What cvt_perf's client and server tell each other over the connection's
// stream. Both ends are the same program, so the layouts need no versioning.
#pragma once

#include <cstdint>

namespace cvt_perf {

// Client -> server, once per connection.
struct Hello {
  std::uint32_t kind;        // Kind
  std::uint32_t remote_gpu;  // the server's memory
  std::uint64_t max_size;
  std::uint64_t huge_pages;  // the server's host memory in huge pages
};

// Both ways: where a buffer's landing half lies. The server then sends a
// second one, for its mailbox byte.
struct Descriptor {
  std::uint64_t addr;
  std::uint32_t rkey;
  std::uint32_t pad;
};

// Client -> server, per size.
struct Command {
  std::uint32_t what;  // one of the values below
  std::uint32_t count;
  std::uint64_t size;
};
constexpr std::uint32_t kPingPong = 1;  // count writes, each answered by one of `size` bytes
constexpr std::uint32_t kEnd = 2;
constexpr std::uint32_t kCpu = 3;  // the server answers with its CPU seconds so far (a double)
// The client's one-sided transfers start; the server serves them until the
// client writes `count` (its low byte) into the mailbox.
constexpr std::uint32_t kTarget = 4;

// The server's mailbox: host memory the client writes to say a phase is over.
constexpr std::uint64_t kMailboxBytes = 64;

constexpr std::uint32_t kServerSeed = 0x5eed;
constexpr std::uint32_t kClientSeed = 1;

}  // namespace cvt_perf
