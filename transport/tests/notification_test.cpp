// Notifications between the two ends of a connection in this process: each
// arrives only after the data of its post, in post order, none lost when the
// peer holds back, none for a post that was refused; taken per connection
// or per context.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "support/leading_param.h"
#include "support/loopback_pair.h"
#include "support/test_buffer.h"

namespace {

using corvane::transport::Connection;
using corvane::transport::Context;
using corvane::transport::kMaxNotificationBytes;
using corvane::transport::kNotificationWindow;
using corvane::transport::MemoryRegion;
using corvane::transport::ProgressMode;
using corvane::transport::Settings;
using corvane::transport::TransferHandle;
using corvane::transport::TransferRequest;
using cvt_test::TestBuffer;

constexpr std::uint32_t kWaitLimitMs = 10000;

struct Mode {
  const char* name;
  ProgressMode progress;
};
void PrintTo(const Mode& mode, std::ostream* out) { *out << mode.name; }
const Mode kModes[] = {{"ThreadProgress", ProgressMode::kThread}, {"CallerProgress", ProgressMode::kCaller}};

std::unique_ptr<Context> context_for(const Mode& mode) {
  Settings settings = corvane::transport::settings_from_environment();
  settings.progress = mode.progress;
  return Context::create(settings);
}

// Each end in a context of its own made for the mode: in caller mode the
// target's end moves only as the target drives it.
template <typename Param>
class Notifying : public ::testing::TestWithParam<Param> {
 protected:
  void SetUp() override {
    const Mode& mode = cvt_test::leading_param(this->GetParam());
    initiator_context_ = context_for(mode);
    target_context_ = context_for(mode);
    ASSERT_NE(initiator_context_, nullptr);
    ASSERT_NE(target_context_, nullptr);
    pair_ = cvt_test::make_pair(*initiator_context_, *target_context_);
    ASSERT_NE(pair_.client, nullptr);
    ASSERT_NE(pair_.server, nullptr);
  }
  bool caller() const { return cvt_test::leading_param(this->GetParam()).progress == ProgressMode::kCaller; }
  Connection& initiator() { return *pair_.client; }
  Connection& target() { return *pair_.server; }
  Context& target_context() { return *target_context_; }

  // notify() until it is accepted, driving this end's progress meanwhile in
  // caller mode, as the peer's word that it took some arrives only so.
  std::int32_t notify_when_room(const void* bytes, std::uint32_t size) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitLimitMs);
    for (;;) {
      const std::int32_t status = initiator().notify(bytes, size);
      if (status != -EAGAIN || std::chrono::steady_clock::now() >= until) return status;
      if (caller()) initiator().progress();
      std::this_thread::yield();
    }
  }

  std::unique_ptr<Context> initiator_context_;
  std::unique_ptr<Context> target_context_;
  cvt_test::Pair pair_;
};

// What a post's notification says of it: which round, so the target knows
// where its blocks lie and what they hold.
struct RoundNote {
  std::uint32_t round;
  std::uint32_t blocks;
};

std::uint32_t block_seed(std::uint32_t round, std::uint32_t block) { return round * 1000 + block + 1; }

struct Batch {
  std::uint32_t blocks;
  std::uint32_t block_bytes;
  bool target_gpu;
};
void PrintTo(const Batch& batch, std::ostream* out) {
  *out << batch.blocks << "x" << batch.block_bytes << (batch.target_gpu ? "Gpu" : "Host");
}

class NotificationAfterData : public Notifying<std::tuple<Mode, Batch>> {};

// Every round's blocks land in slots of their own, posted as separate
// entries of one batch, several rounds in flight at once; the target checks
// a round's blocks the moment its notification arrives.
TEST_P(NotificationAfterData, ArrivesInPostOrderAndFindsEveryByteOfItsPost) {
  const Batch batch = std::get<1>(GetParam());
  constexpr std::uint32_t kRounds = 24;
  const std::size_t round_bytes = std::size_t{batch.blocks} * batch.block_bytes;
  const std::size_t size = kRounds * round_bytes;
  TestBuffer local(size, false);
  TestBuffer remote(size, batch.target_gpu);
  ASSERT_TRUE(local.ok() && remote.ok());
  remote.store(std::vector<std::uint8_t>(size, 0));
  std::vector<std::uint8_t> source(size);
  for (std::uint32_t round = 0; round < kRounds; ++round) {
    for (std::uint32_t block = 0; block < batch.blocks; ++block) {
      const std::vector<std::uint8_t> bytes = TestBuffer::pattern(batch.block_bytes, block_seed(round, block));
      std::copy(bytes.begin(), bytes.end(), source.begin() + round * round_bytes + block * batch.block_bytes);
    }
  }
  local.store(source);
  MemoryRegion* local_region = initiator().register_region(local.data(), size);
  MemoryRegion* remote_region = target().register_region(remote.data(), size);
  ASSERT_NE(local_region, nullptr);
  ASSERT_NE(remote_region, nullptr);
  const auto remote_base = reinterpret_cast<std::uintptr_t>(remote.data());
  const std::uint32_t rkey = target().get_remote_key(remote_region);

  std::atomic<std::uint32_t> early{0};
  std::atomic<std::uint32_t> misordered{0};
  std::atomic<std::uint32_t> received{0};
  std::thread checker([&] {
    for (std::uint32_t expected = 0; expected < kRounds; ++expected) {
      RoundNote note{};
      std::uint32_t size_taken = 0;
      const std::int32_t status = target().wait_notification(&note, sizeof note, &size_taken, kWaitLimitMs);
      if (status != 0) {
        ADD_FAILURE() << "round " << expected << ": wait_notification returned " << status;
        return;
      }
      received.fetch_add(1);
      if (size_taken != sizeof note || note.round != expected) {
        misordered.fetch_add(1);
        if (size_taken != sizeof note || note.round >= kRounds) continue;
      }
      // Only this round's blocks: later rounds may be writing the others.
      const std::vector<std::uint8_t> now = remote.contents(note.round * round_bytes, round_bytes);
      for (std::uint32_t block = 0; block < batch.blocks; ++block) {
        const std::vector<std::uint8_t> bytes = TestBuffer::pattern(batch.block_bytes, block_seed(note.round, block));
        if (!std::equal(bytes.begin(), bytes.end(), now.begin() + block * batch.block_bytes)) {
          early.fetch_add(1);
          break;
        }
      }
    }
  });

  std::vector<TransferHandle> handles(kRounds);
  std::vector<TransferRequest> requests(batch.blocks);
  for (std::uint32_t round = 0; round < kRounds; ++round) {
    for (std::uint32_t block = 0; block < batch.blocks; ++block) {
      const std::size_t offset = round * round_bytes + block * batch.block_bytes;
      requests[block] = TransferRequest{TransferRequest::kWrite, local.at(offset), batch.block_bytes, local_region,
                                        remote_base + offset, rkey};
    }
    const RoundNote note{round, batch.blocks};
    ASSERT_EQ(initiator().post(requests.data(), requests.size(), &handles[round], &note, sizeof note), 0)
        << "round " << round;
  }
  for (TransferHandle handle : handles) {
    EXPECT_EQ(initiator().wait(handle, kWaitLimitMs), 0);
    EXPECT_EQ(initiator().release(handle), 0);
  }
  checker.join();
  EXPECT_EQ(received.load(), kRounds);
  EXPECT_EQ(misordered.load(), 0u) << "notifications out of post order";
  EXPECT_EQ(early.load(), 0u) << "notifications that came before their data";
}

INSTANTIATE_TEST_SUITE_P(Batches, NotificationAfterData,
                         ::testing::Combine(::testing::ValuesIn(kModes),
                                            ::testing::Values(Batch{1, 64 * 1024, false}, Batch{16, 4096, false},
                                                              Batch{128, 1024, true}, Batch{32, 16 * 1024, true})),
                         [](const ::testing::TestParamInfo<std::tuple<Mode, Batch>>& param) {
                           const Batch& batch = std::get<1>(param.param);
                           return std::string(std::get<0>(param.param).name) + "_" + std::to_string(batch.blocks) +
                                  "x" + std::to_string(batch.block_bytes) + (batch.target_gpu ? "Gpu" : "Host");
                         });

class NotificationWindow : public Notifying<Mode> {};

// A peer that takes nothing fills the window: the next notification is
// refused, nothing is lost, and as the peer takes them the initiator sends
// again, in order, window after window.
TEST_P(NotificationWindow, FullWindowRefusesThenEveryNotificationArrivesInOrder) {
  EXPECT_EQ(initiator().notification_room(), kNotificationWindow);
  std::uint32_t next = 0;
  while (initiator().notify(&next, sizeof next) == 0) ++next;
  EXPECT_EQ(next, kNotificationWindow) << "the window's size";
  EXPECT_EQ(initiator().notify(&next, sizeof next), -EAGAIN);
  EXPECT_EQ(initiator().notification_room(), 0u);

  constexpr std::uint32_t kTotal = 3 * kNotificationWindow;
  std::atomic<std::uint32_t> misordered{0};
  std::thread taker([&] {
    for (std::uint32_t expected = 0; expected < kTotal; ++expected) {
      std::uint32_t got = 0;
      std::uint32_t size = 0;
      const std::int32_t status = target().wait_notification(&got, sizeof got, &size, kWaitLimitMs);
      if (status != 0) {
        ADD_FAILURE() << "notification " << expected << ": " << status;
        return;
      }
      if (got != expected) misordered.fetch_add(1);
    }
  });
  for (; next < kTotal; ++next) ASSERT_EQ(notify_when_room(&next, sizeof next), 0) << "notification " << next;
  taker.join();
  EXPECT_EQ(misordered.load(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Modes, NotificationWindow, ::testing::ValuesIn(kModes),
                         [](const ::testing::TestParamInfo<Mode>& param) { return std::string(param.param.name); });

class NotificationCalls : public Notifying<Mode> {
 protected:
  // Waits for the next notification on the target and returns its text.
  std::string next_text() {
    char text[64] = {};
    std::uint32_t size = 0;
    const std::int32_t status = target().wait_notification(text, sizeof text, &size, kWaitLimitMs);
    return status == 0 ? std::string(text, size) : "status " + std::to_string(status);
  }
};

// What is refused sends nothing; a short buffer takes nothing.
TEST_P(NotificationCalls, RefusedPostsSendNoneAndShortBuffersTakeNone) {
  TestBuffer local(4096, false);
  TestBuffer remote(4096, false);
  ASSERT_TRUE(local.ok() && remote.ok());
  MemoryRegion* local_region = initiator().register_region(local.data(), local.size());
  MemoryRegion* remote_region = target().register_region(remote.data(), remote.size());
  ASSERT_NE(local_region, nullptr);
  ASSERT_NE(remote_region, nullptr);
  const TransferRequest bad_key{TransferRequest::kWrite, local.data(), 16, local_region,
                                reinterpret_cast<std::uintptr_t>(remote.data()),
                                target().get_remote_key(remote_region) ^ 1u};
  TransferHandle handle{};
  EXPECT_EQ(initiator().post(&bad_key, 1, &handle, "refused", 7), -EACCES);
  std::vector<std::uint8_t> too_long(kMaxNotificationBytes + 1, 1);
  EXPECT_EQ(initiator().notify(too_long.data(), static_cast<std::uint32_t>(too_long.size())), -EINVAL);
  EXPECT_EQ(initiator().notify(nullptr, 4), -EINVAL);

  std::uint32_t size = 0;
  char none[8];
  EXPECT_EQ(target().take_notification(none, sizeof none, &size), -EAGAIN);

  // The largest there is, and one of no bytes, both arrive whole.
  std::vector<std::uint8_t> largest(kMaxNotificationBytes);
  for (std::size_t i = 0; i < largest.size(); ++i) largest[i] = static_cast<std::uint8_t>(i * 7);
  ASSERT_EQ(initiator().notify(largest.data(), kMaxNotificationBytes), 0);
  ASSERT_EQ(initiator().notify(nullptr, 0), 0);
  ASSERT_EQ(initiator().notify("after", 5), 0);

  std::vector<std::uint8_t> got(kMaxNotificationBytes);
  std::uint32_t got_size = 0;
  ASSERT_EQ(target().wait_notification(got.data(), 16, &got_size, kWaitLimitMs), -EMSGSIZE);
  EXPECT_EQ(got_size, kMaxNotificationBytes) << "the size it needs";
  ASSERT_EQ(target().take_notification(got.data(), kMaxNotificationBytes, &got_size), 0) << "the short buffer took it";
  EXPECT_TRUE(got == largest);
  ASSERT_EQ(target().wait_notification(got.data(), kMaxNotificationBytes, &got_size, kWaitLimitMs), 0);
  EXPECT_EQ(got_size, 0u);
  EXPECT_EQ(next_text(), "after") << "a refused post sent its notification";
}

// A notification that waits is taken before the peer's end is told; then
// the end is told at once.
TEST_P(NotificationCalls, PeerEndIsToldAfterWhatCameBefore) {
  ASSERT_EQ(initiator().notify("last", 4), 0);
  EXPECT_EQ(next_text(), "last");
  pair_.client.reset();
  const auto start = std::chrono::steady_clock::now();
  char text[8];
  std::uint32_t size = 0;
  EXPECT_EQ(target().wait_notification(text, sizeof text, &size, kWaitLimitMs), -ECONNRESET);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kWaitLimitMs / 2))
      << "the wait outlived the peer";
}

// The context hands out every connection's notifications, each with the
// connection it came on, each connection's in its order.
TEST_P(NotificationCalls, ContextTakesFromEveryConnectionInTurn) {
  std::unique_ptr<Context> other_initiator = context_for(GetParam());
  ASSERT_NE(other_initiator, nullptr);
  cvt_test::Pair other = cvt_test::make_pair(*other_initiator, target_context());
  ASSERT_NE(other.client, nullptr);
  ASSERT_NE(other.server, nullptr);
  constexpr std::uint32_t kEach = 5;
  for (std::uint32_t i = 0; i < kEach; ++i) {
    ASSERT_EQ(initiator().notify(&i, sizeof i), 0);
    ASSERT_EQ(other.client->notify(&i, sizeof i), 0);
  }
  std::uint32_t next_first = 0;
  std::uint32_t next_other = 0;
  for (std::uint32_t i = 0; i < 2 * kEach; ++i) {
    Connection* from = nullptr;
    std::uint32_t got = 0;
    std::uint32_t size = 0;
    ASSERT_EQ(target_context().wait_notification(&from, &got, sizeof got, &size, kWaitLimitMs), 0) << i;
    if (from == &target()) {
      EXPECT_EQ(got, next_first++);
    } else {
      EXPECT_EQ(from, other.server.get()) << "a notification from no connection of the context";
      EXPECT_EQ(got, next_other++);
    }
  }
  EXPECT_EQ(next_first, kEach);
  EXPECT_EQ(next_other, kEach);
  Connection* from = nullptr;
  std::uint32_t got = 0;
  std::uint32_t size = 0;
  EXPECT_EQ(target_context().take_notification(&from, &got, sizeof got, &size), -EAGAIN);
}

// A connection's notifications taken through the connection leave it on the
// context's list; the context then finds none there, and must not read the
// stream for more under the list's lock, where the next one would arrive.
TEST_P(NotificationCalls, ContextTakesAfterTheConnectionTookOneWhileTheNextIsOnItsWay) {
  const std::uint32_t first = 1;
  const std::uint32_t second = 2;
  std::uint32_t got = 0;
  std::uint32_t size = 0;
  ASSERT_EQ(initiator().notify(&first, sizeof first), 0);
  ASSERT_EQ(target().wait_notification(&got, sizeof got, &size, kWaitLimitMs), 0);
  EXPECT_EQ(got, first);
  ASSERT_EQ(initiator().notify(&second, sizeof second), 0);
  // On the target's socket by now, not yet read.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  Connection* from = nullptr;
  const std::int32_t taken = target_context().take_notification(&from, &got, sizeof got, &size);
  if (taken != 0) {
    EXPECT_EQ(taken, -EAGAIN);
    ASSERT_EQ(target_context().wait_notification(&from, &got, sizeof got, &size, kWaitLimitMs), 0);
  }
  EXPECT_EQ(from, &target());
  EXPECT_EQ(got, second);
}

INSTANTIATE_TEST_SUITE_P(Modes, NotificationCalls, ::testing::ValuesIn(kModes),
                         [](const ::testing::TestParamInfo<Mode>& param) { return std::string(param.param.name); });

}  // namespace
