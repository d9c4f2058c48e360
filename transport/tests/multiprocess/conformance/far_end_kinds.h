// The two kinds of far end, for what starts them: a cvt_peer child, and a
// peer thread of this process.
#pragma once

#include <atomic>
#include <memory>
#include <thread>

#include "conformance/far_end.h"
#include "support/peer_process.h"

namespace cvt_conformance {

class ChildFarEnd : public FarEnd {
 public:
  // Starts the child from the calling thread, which it dies with; connect()
  // then connects to it from any thread. This process's end belongs to
  // near_context, which it keeps.
  ::testing::AssertionResult launch(const FarEndPlan& plan, std::unique_ptr<Context> near_context,
                                    const corvane::transport::Settings& far_settings);
  ::testing::AssertionResult launch(const FarEndPlan& plan, Context& near_context,
                                    const corvane::transport::Settings& far_settings);
  ::testing::AssertionResult connect();
  const FarEndPlan& plan() const { return plan_; }

  Connection& connection() override { return *peer_.connection; }
  ::testing::AssertionResult halt() override;
  bool resume() override;
  void kill() override;
  void close_own_end() override { peer_.connection.reset(); }
  ::testing::AssertionResult ended_by_kill() override;
  ::testing::AssertionResult ended_with(int status) override;

 private:
  FarEndPlan plan_;
  cvt_multiprocess::PeerSpec peer_spec_;
  std::unique_ptr<Context> own_context_;
  cvt_multiprocess::Peer peer_;
};

// The far end's connection, context and memory are the thread's own, so
// that nothing this process's end does drives them.
class ThreadFarEnd : public FarEnd {
 public:
  ~ThreadFarEnd() override;
  ::testing::AssertionResult start(const FarEndPlan& plan, Context& near_context,
                                   const corvane::transport::Settings& far_settings);

  Connection& connection() override { return *near_; }
  ::testing::AssertionResult halt() override;
  bool resume() override { return false; }
  void kill() override { ended_.store(true, std::memory_order_release); }
  void close_own_end() override { near_.reset(); }
  ::testing::AssertionResult ended_by_kill() override;
  ::testing::AssertionResult ended_with(int status) override;

 private:
  std::unique_ptr<Context> far_context_;
  std::atomic<bool> ended_{false};
  std::atomic<int> exit_{-1};
  std::thread thread_;
  // Last, so that it goes first: the far thread's calls then fail.
  std::unique_ptr<Connection> near_;
};

}  // namespace cvt_conformance
