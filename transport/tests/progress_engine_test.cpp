// The progress thread's engine on its own: when it passes over a client
// that asked for a pass by its time limit.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "progress/progress_engine.h"

namespace {

using corvane::transport::ProgressEngine;
using Clock = ProgressEngine::Clock;

// Sleeps after every pass; its first pass asks for another by `limit_after`.
class SleepyClient : public ProgressEngine::Client {
 public:
  explicit SleepyClient(std::chrono::milliseconds limit_after) : limit_after_(limit_after) {}

  Next engine_pass() override {
    const std::lock_guard<std::mutex> lock(mutex_);
    passes_.push_back(Clock::now());
    passed_.notify_all();
    Next next;
    if (passes_.size() == 1) next.limit = passes_.front() + limit_after_;
    return next;
  }
  void engine_event(std::uint32_t, std::uint32_t) override {}

  // The times of its passes once there are `count`, or those by `until`.
  std::vector<Clock::time_point> passes(std::size_t count, Clock::time_point until) {
    std::unique_lock<std::mutex> lock(mutex_);
    passed_.wait_until(lock, until, [&] { return passes_.size() >= count; });
    return passes_;
  }

 private:
  const std::chrono::milliseconds limit_after_;
  std::mutex mutex_;
  std::condition_variable passed_;
  std::vector<Clock::time_point> passes_;
};

constexpr std::chrono::milliseconds kLimit{40};

TEST(Engine, AClientAsleepIsPassedOverAgainAtItsLimit) {
  corvane::transport::Settings settings;
  ProgressEngine engine(settings);
  SleepyClient client(kLimit);
  const std::uint64_t id = engine.attach(&client);
  ASSERT_NE(id, 0u);
  engine.wake(id);
  const std::vector<Clock::time_point> passes = client.passes(2, Clock::now() + std::chrono::seconds(5));
  ASSERT_EQ(passes.size(), 2u) << "no pass came at the limit";
  EXPECT_GE(passes[1] - passes[0], kLimit) << "the pass came before the limit";
  engine.detach(id);
}

TEST(Engine, ADetachedClientIsNotPassedOverAtItsLimit) {
  corvane::transport::Settings settings;
  ProgressEngine engine(settings);
  // Limits far enough apart that the detach comes first on a loaded machine.
  SleepyClient gone(kLimit * 5);
  SleepyClient stays(kLimit * 10);
  const std::uint64_t gone_id = engine.attach(&gone);
  const std::uint64_t stays_id = engine.attach(&stays);
  engine.wake(gone_id, stays_id);
  ASSERT_EQ(gone.passes(1, Clock::now() + std::chrono::seconds(5)).size(), 1u);
  engine.detach(gone_id);
  // Once the later limit has come, the earlier one has been dropped.
  EXPECT_EQ(stays.passes(2, Clock::now() + std::chrono::seconds(5)).size(), 2u);
  EXPECT_EQ(gone.passes(2, Clock::now()).size(), 1u) << "a detached client was passed over";
  engine.detach(stays_id);
}

}  // namespace
