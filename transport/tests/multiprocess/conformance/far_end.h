// The far end of a conformance case's connection: a cvt_peer child between
// two processes, or a peer thread in this process running the same command
// loop on a connection of its own context. Either way it owns one region of
// seeded bytes, publishes it, and obeys the commands of peer_protocol.h; only
// how it is stopped and killed differs.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <corvane/transport/transport.h>
#include <gtest/gtest.h>

#include "conformance/link_setups.h"
#include "support/peer_protocol.h"

namespace cvt_conformance {

using corvane::transport::Connection;
using corvane::transport::Context;
using cvt_multiprocess::Descriptor;

// What a far end owns, a region of `size` bytes of seeded_bytes(size, seed),
// and which end serves.
struct FarEndPlan {
  std::uint64_t size = 4096;
  std::uint64_t seed = 1;
  std::string kind;  // of the far end's memory, as cvt_peer names it; "" is heap memory
  bool far_serves = true;  // otherwise this process serves and the far end connects
};
bool operator==(const FarEndPlan& a, const FarEndPlan& b);

class FarEnd {
 public:
  virtual ~FarEnd() = default;
  FarEnd(const FarEnd&) = delete;
  FarEnd& operator=(const FarEnd&) = delete;

  // This process's end of the connection.
  virtual Connection& connection() = 0;
  const Descriptor& region() const { return region_; }
  std::uint64_t size() const { return size_; }

  // The far region now, as the far end itself reads it.
  std::vector<std::uint8_t> bytes();
  // The far end quits, closing its end, and ends cleanly: under the
  // sanitizers that also means it leaked nothing and broke nothing.
  ::testing::AssertionResult quit();

  // From now on the far end takes no part: a child is stopped (SIGSTOP), a
  // thread calls nothing (see LinkSetup::far_end_halts()).
  virtual ::testing::AssertionResult halt() = 0;
  // A halted child goes on; false where that cannot be (a thread).
  virtual bool resume() = 0;
  // The far end stops reading commands and serves as an application
  // sitting in a blocking call does, until it is killed.
  ::testing::AssertionResult linger();
  // Ends the far end at once, from any thread: a child by SIGKILL, a thread
  // that lingers or is halted by its own end's destruction.
  virtual void kill() = 0;
  // Destroys this process's end of the connection (connection() is then
  // gone); the far end lives on.
  virtual void close_own_end() = 0;
  // The far end ended, and by kill().
  virtual ::testing::AssertionResult ended_by_kill() = 0;
  // The far end ended on its own with status `status` (a PeerExit).
  virtual ::testing::AssertionResult ended_with(int status) = 0;

 protected:
  FarEnd() = default;
  Descriptor region_{};
  std::uint64_t size_ = 0;
};

// Hard limits on a far end, far above what a healthy run needs, so that a
// stuck one costs one failed case rather than the whole suite.
constexpr std::chrono::seconds kStartLimit(20);
constexpr std::chrono::seconds kEndLimit(20);
// How long a far end waits for its next command (its CVT_IO_TIMEOUT_MS):
// one started ahead waits for its first while earlier cases run.
constexpr std::chrono::seconds kFarEndCommandWait(60);

// Starts a far end of the setup's kind and connects to it: this process's
// end in near_context, the far end with far_settings (a child takes them
// from its environment, a thread in a context of its own).
// The far end's connection took the link its setup names.
::testing::AssertionResult takes_its_link(const LinkSetup& setup, FarEnd& far);

::testing::AssertionResult start_far_end(const LinkSetup& setup, const FarEndPlan& plan, Context& near_context,
                                         const corvane::transport::Settings& far_settings,
                                         std::unique_ptr<FarEnd>* out);

// Kills a far end from another thread after a pause, so that the kill
// lands while this thread waits inside a call; joined on every way out.
class KillLater {
 public:
  KillLater(FarEnd& far, std::chrono::milliseconds pause)
      : thread_([&far, pause] {
          std::this_thread::sleep_for(pause);
          far.kill();
        }) {}
  ~KillLater() { thread_.join(); }
  KillLater(const KillLater&) = delete;
  KillLater& operator=(const KillLater&) = delete;

 private:
  std::thread thread_;
};

}  // namespace cvt_conformance
