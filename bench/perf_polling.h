// How cvt_perf's ends wait for the peer. With CVT_PROGRESS=caller the library
// has no progress thread: a target moves bytes only while its application
// calls progress(), so every wait here drives the connection itself.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>

#include <corvane/transport/transport.h>

#include "support/cpu_relax.h"

namespace cvt_perf {

using corvane::transport::Connection;

// How long one end waits for one write of its peer (a ping, a pong).
constexpr std::chrono::milliseconds kPeerWriteLimit{30000};
// How long a run of posted transfers may go without one completing. The
// library fails each at CVT_OP_TIMEOUT_MS; this only keeps a fault from
// hanging the run.
constexpr std::chrono::milliseconds kStallLimit{60000};
// How long the server serves one phase of its client's transfers in caller
// mode: the stream, which would tell it that the client has gone, is not read
// meanwhile.
constexpr std::chrono::milliseconds kTargetLimit{300000};

// Sleeps in short naps until *byte equals value, calling nothing of the
// library; false (with a line on stderr) once `limit` has passed.
bool wait_idly(const std::uint8_t* byte, std::uint8_t value, std::chrono::milliseconds limit);

// True when this process runs the library with CVT_PROGRESS=caller (read
// once, as the library reads it).
bool caller_progress();

using cvt_test::cpu_relax;

// Busy-polls until the peer's write makes *byte equal value, as the field's
// ping-pong tests do, driving `c` in caller mode and giving the core away now
// and then for the threads that deliver the write. False (with a line on
// stderr) once `limit` has passed, or once alive(), when given, called about
// once a second, says the peer has gone.
bool wait_for(Connection& c, volatile std::uint8_t* byte, std::uint8_t value, std::chrono::milliseconds limit,
              const std::function<bool()>& alive = {});

// The pause of a loop that polls its transfers and found nothing done: the
// core is relaxed (unless the loop drives progress, which is the poll) and
// given away now and then for the threads that complete them. pause() is
// false once kStallLimit has passed since the last completion; the clock is
// read only now and then, as that costs more than a poll.
class IdlePolls {
 public:
  // `since`: as if a transfer had completed then.
  explicit IdlePolls(std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now())
      : last_completion_(since) {}
  void completed() {
    idle_ = 0;
    last_completion_ = std::chrono::steady_clock::now();
  }
  bool pause(bool driving) {
    ++idle_;
    if (!driving) cpu_relax();
    if (idle_ % 64 == 0) std::this_thread::yield();
    return idle_ % 4096 != 0 || std::chrono::steady_clock::now() - last_completion_ <= kStallLimit;
  }
  std::chrono::steady_clock::time_point last_completion() const { return last_completion_; }

 private:
  unsigned idle_ = 0;
  std::chrono::steady_clock::time_point last_completion_;
};

// Calls c.progress() on a thread of its own while it lives: for an end that
// this process keeps but never waits on, in caller mode.
class ProgressPump {
 public:
  explicit ProgressPump(Connection& c);
  ~ProgressPump();
  ProgressPump(const ProgressPump&) = delete;
  ProgressPump& operator=(const ProgressPump&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace cvt_perf
