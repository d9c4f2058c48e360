// What cvt_perf's client and server tell each other over the connection's
// stream. Both ends are the same program, so the layouts need no versioning.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "perf_process.h"

namespace cvt_perf {

// Client -> server, once per connection.
struct Hello {
  std::uint32_t kind;        // Kind
  std::uint32_t remote_gpu;  // the server's memory
  std::uint64_t max_size;
  std::uint64_t host_memory;  // the server's host memory: a HostMemory
  // The server calls nothing of the library while the client's transfers
  // run, however it drives progress.
  std::uint64_t idle_target;
};

enum HostMemory : std::uint64_t { kMallocMemory = 0, kHugePageMemory = 1, kLibrarySharedMemory = 2 };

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
// The same for a write+notify row, each request of which carries a
// notification: the server takes them (perf_block_notice.h) until the one
// that ends phase `count`, then answers a NoticeReport.
constexpr std::uint32_t kTargetNotified = 9;

// -k scale, per connection count: kScaleOpen (count: how many are coming)
// has the server listen for them and answer ScaleOpened; kScaleSetUp (count:
// how many the client holds upgraded) answers ScaleReport once the server's
// ends are upgraded too; kCpu may follow, for the idle figure; kScaleClose,
// sent once the client's ends are gone, has the server destroy its own and
// answer ScaleClosed.
constexpr std::uint32_t kScaleOpen = 5;
constexpr std::uint32_t kScaleSetUp = 6;
constexpr std::uint32_t kScaleClose = 7;
// Unanswered, about once a second while the client sets up or destroys its
// ends, which may take longer than the server's recv_all may wait.
constexpr std::uint32_t kScaleAlive = 8;

// Why one end stopped setting connections up: the call and what it
// returned, then the lines the library wrote during it.
struct SetUpFailure {
  std::uint32_t failed;  // 0: nothing failed
  char text[1020];
};

// A failure of `what`, with the library's lines when there are some.
inline SetUpFailure set_up_failure(const std::string& what, const std::string& library_lines) {
  SetUpFailure failure{};
  failure.failed = 1;
  const std::string text = library_lines.empty() ? what : what + ": " + library_lines;
  std::snprintf(failure.text, sizeof failure.text, "%s", text.c_str());
  return failure;
}

struct ScaleOpened {
  std::uint32_t port;  // 0: the server could not listen (see failure)
  std::uint32_t pad;
  SetUpFailure failure;
};

struct ScaleReport {
  ProcessFigures before;  // listening, nothing accepted
  ProcessFigures up;      // every end it could upgrade is up
  std::uint64_t upgraded;
  std::int64_t last_up_ns;  // steady_ns(): when its last end was upgraded
  SetUpFailure failure;
};

struct ScaleClosed {
  ProcessFigures after;  // its ends destroyed, the listener still open
};

// The server's mailbox: host memory the client writes to say a phase is over.
constexpr std::uint64_t kMailboxBytes = 64;

constexpr std::uint32_t kServerSeed = 0x5eed;
constexpr std::uint32_t kClientSeed = 1;

}  // namespace cvt_perf
