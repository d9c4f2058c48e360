// Caller progress from the application's own poll loop: the context's
// descriptor turns readable when progress() has work, arm() says when it is
// safe to sleep, and a loop that sleeps whenever arm() allows still sees every
// completion and notification.
#include <poll.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "support/loopback_pair.h"

namespace {

using corvane::transport::Connection;
using corvane::transport::Context;
using corvane::transport::MemoryRegion;
using corvane::transport::ProgressMode;
using corvane::transport::Settings;
using corvane::transport::TransferHandle;

constexpr std::int32_t kBusy = -EBUSY;
constexpr int kSleepLimitMs = 5000;
// A loop that sleeps whenever it may takes a few rounds per event; one that
// spins takes many thousands.
constexpr int kMostRounds = 200;

std::unique_ptr<Context> caller_context() {
  Settings settings = corvane::transport::settings_from_environment();
  settings.progress = ProgressMode::kCaller;
  return Context::create(settings);
}

bool readable(int fd, int timeout_ms) {
  pollfd ready{fd, POLLIN, 0};
  return ::poll(&ready, 1, timeout_ms) == 1;
}

class CallerLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    context_ = caller_context();
    ASSERT_NE(context_, nullptr);
    pair_ = cvt_test::make_pair(*context_);
    ASSERT_NE(pair_.server, nullptr);
    ASSERT_NE(pair_.client, nullptr);
    fd_ = context_->event_fd();
    ASSERT_GE(fd_, 0);
  }

  // The application's loop: progress, then arm and sleep, until done()
  // holds. Returns the rounds it took; fails the case when it sleeps out the
  // limit with work undone.
  template <typename Done>
  int run_until(Done&& done) {
    int rounds = 0;
    while (!done()) {
      ++rounds;
      if (rounds > kMostRounds * 10) break;
      while (context_->progress() > 0) {
      }
      if (done()) break;
      const std::int32_t armed = context_->arm();
      if (armed == kBusy) continue;
      EXPECT_EQ(armed, 0);
      if (!readable(fd_, kSleepLimitMs)) {
        ADD_FAILURE() << "slept out " << kSleepLimitMs << " ms with work undone";
        break;
      }
    }
    return rounds;
  }

  std::unique_ptr<Context> context_;
  cvt_test::Pair pair_;
  int fd_ = -1;
};

TEST_F(CallerLoop, AnIdleContextArmsAndItsDescriptorStaysQuiet) {
  while (context_->progress() > 0) {
  }
  ASSERT_EQ(context_->arm(), 0);
  EXPECT_FALSE(readable(fd_, 20)) << "readable with nothing to do";
}

TEST_F(CallerLoop, ATransferPostedCompletesInALoopThatSleepsWheneverItMay) {
  std::vector<std::uint8_t> source(4096, 0x5a);
  std::vector<std::uint8_t> target(4096, 0);
  MemoryRegion* source_region = pair_.client->register_region(source.data(), source.size());
  MemoryRegion* target_region = pair_.server->register_region(target.data(), target.size());
  ASSERT_NE(source_region, nullptr);
  ASSERT_NE(target_region, nullptr);
  const std::uint32_t rkey = pair_.server->get_remote_key(target_region);
  // The announcement reaches the client through the loop too.
  for (int round = 0; round < 3; ++round) {
    TransferHandle handle{};
    std::int32_t status = kBusy;
    const int rounds = run_until([&] {
      if (handle.id == 0) {
        const std::int32_t posted =
            pair_.client->post_write(source.data(), source.size(), source_region,
                                     reinterpret_cast<std::uintptr_t>(target.data()), rkey, &handle);
        if (posted != 0) return false;
      }
      status = pair_.client->test(handle);
      return status != -EINPROGRESS;
    });
    ASSERT_EQ(status, 0) << "round " << round;
    EXPECT_LE(rounds, kMostRounds) << "the loop spun rather than slept";
    EXPECT_EQ(pair_.client->release(handle), 0);
  }
  EXPECT_EQ(target, source);
}

TEST_F(CallerLoop, ANotificationWakesTheLoopAndArmingIsBusyUntilItIsTaken) {
  const char note[] = "landed";
  std::vector<char> got(64);
  std::uint32_t size = 0;
  ASSERT_EQ(pair_.client->notify(note, sizeof note), 0);
  const int rounds = run_until([&] {
    return pair_.server->take_notification(got.data(), static_cast<std::uint32_t>(got.size()), &size) == 0;
  });
  EXPECT_LE(rounds, kMostRounds);
  ASSERT_EQ(size, sizeof note);
  EXPECT_EQ(std::memcmp(got.data(), note, sizeof note), 0);

  // Brought in and not taken: arming is busy until the application takes it.
  ASSERT_EQ(pair_.client->notify(note, sizeof note), 0);
  std::int32_t armed = 0;
  for (int round = 0; round < kMostRounds && armed != kBusy; ++round) {
    while (context_->progress() > 0) {
    }
    armed = context_->arm();
    if (armed == 0) readable(fd_, kSleepLimitMs);
  }
  ASSERT_EQ(armed, kBusy);
  Connection* from = nullptr;
  ASSERT_EQ(context_->take_notification(&from, got.data(), static_cast<std::uint32_t>(got.size()), &size), 0);
  EXPECT_EQ(from, pair_.server.get());
  while (context_->progress() > 0) {
  }
  EXPECT_EQ(context_->arm(), 0);
}

TEST_F(CallerLoop, TheStreamsBytesWakeTheLoop) {
  while (context_->progress() > 0) {
  }
  ASSERT_EQ(context_->arm(), 0);
  const std::uint32_t word = 0xfeedf00d;
  ASSERT_EQ(pair_.client->send_all(&word, sizeof word), 0);
  EXPECT_TRUE(readable(fd_, kSleepLimitMs)) << "the peer's bytes did not make the descriptor readable";
  std::uint32_t got = 0;
  ASSERT_EQ(pair_.server->recv_all(&got, sizeof got), 0);
  EXPECT_EQ(got, word);
}

TEST(ThreadProgress, HasNoDescriptorAndCannotArm) {
  Settings settings = corvane::transport::settings_from_environment();
  settings.progress = ProgressMode::kThread;
  std::unique_ptr<Context> context = Context::create(settings);
  ASSERT_NE(context, nullptr);
  EXPECT_EQ(context->event_fd(), -1);
  EXPECT_EQ(context->arm(), -EINVAL);
}

}  // namespace
