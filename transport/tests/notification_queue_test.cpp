// The queue of this end's notifications on its own: what counts against the
// peer's window, and the peer's word that its application took some, which
// comes from another thread than the posts.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <corvane/transport/transport.h>

#include "core/notification_queue.h"

namespace {

using corvane::transport::kNotificationWindow;
using corvane::transport::NotificationQueue;

std::vector<std::uint8_t> bytes_of(std::uint8_t value) { return std::vector<std::uint8_t>(8, value); }

TEST(NotificationQueueWindow, QueuedAndSentCountUntilTakenAndOnlyWhatWasSentCanBeTaken) {
  NotificationQueue queue;
  std::vector<std::uint8_t> sent;
  const auto send = [&](const std::vector<std::uint8_t>& b, bool) {
    sent.push_back(b[0]);
    return true;
  };
  const std::uint64_t first = queue.add(bytes_of(1), false);
  queue.add(bytes_of(2), true);
  EXPECT_EQ(queue.room(), kNotificationWindow - 2) << "queued ones hold room";
  queue.release(send);
  EXPECT_TRUE(sent.empty()) << "nothing goes before the post ahead of it ended";
  EXPECT_FALSE(queue.taken(1)) << "the peer cannot have taken what was not sent";
  queue.settle(first, true);
  queue.release(send);
  EXPECT_EQ(sent, (std::vector<std::uint8_t>{1, 2}));
  EXPECT_EQ(queue.room(), kNotificationWindow - 2) << "sent ones hold room until taken";
  EXPECT_FALSE(queue.taken(3));
  EXPECT_TRUE(queue.taken(2));
  EXPECT_EQ(queue.room(), kNotificationWindow);
  EXPECT_FALSE(queue.taken(1)) << "taken twice";
}

TEST(NotificationQueueWindow, FailedPostsAndRefusedSendsGiveTheirRoomBack) {
  NotificationQueue queue;
  const std::uint64_t failed = queue.add(bytes_of(1), false);
  queue.add(bytes_of(2), true);
  queue.settle(failed, false);
  queue.release([](const std::vector<std::uint8_t>&, bool) { return false; });
  EXPECT_EQ(queue.room(), kNotificationWindow);
  EXPECT_FALSE(queue.taken(1));
}

TEST(NotificationQueueWindow, FillsToTheWindowAndNoFurther) {
  NotificationQueue queue;
  for (std::uint32_t i = 0; i < kNotificationWindow; ++i) queue.add(bytes_of(0), true);
  EXPECT_FALSE(queue.has_room());
  queue.release([](const std::vector<std::uint8_t>&, bool) { return true; });
  EXPECT_FALSE(queue.has_room());
  EXPECT_TRUE(queue.taken(1));
  EXPECT_EQ(queue.room(), 1u);
}

// A notification the link took along with its post's data is counted as
// sent, and not sent again; only the oldest is offered. The peer may take
// it and say so while the post that carries it is under way.
TEST(NotificationQueueWindow, OneTakenAlongWithItsDataIsCountedNotSent) {
  NotificationQueue queue;
  const std::uint64_t first = queue.add(bytes_of(1), false);
  const std::uint64_t second = queue.add(bytes_of(2), false);
  EXPECT_EQ(queue.offer(second), nullptr) << "one waits before it";
  const std::vector<std::uint8_t>* offered = queue.offer(first);
  ASSERT_NE(offered, nullptr);
  EXPECT_EQ((*offered)[0], 1);
  EXPECT_TRUE(queue.taken(1)) << "the peer's word before the post returned";
  queue.took_along(first, true);
  queue.settle(first, true);
  queue.settle(second, true);
  std::vector<std::uint8_t> sent;
  std::vector<bool> carried;
  queue.release([&](const std::vector<std::uint8_t>& b, bool by_link) {
    carried.push_back(by_link);
    if (!by_link) sent.push_back(b[0]);
    return true;
  });
  EXPECT_EQ(carried, (std::vector<bool>{true, false})) << "in their order";
  EXPECT_EQ(sent, (std::vector<std::uint8_t>{2}));
  EXPECT_FALSE(queue.taken(2)) << "the first was taken already";
  EXPECT_TRUE(queue.taken(1));
  EXPECT_EQ(queue.room(), kNotificationWindow);
}

// One offered and not taken along, or taken along by a post that failed,
// never reached the peer.
TEST(NotificationQueueWindow, OneOfferedButNotDeliveredLeavesNoCount) {
  NotificationQueue queue;
  const std::uint64_t left = queue.add(bytes_of(1), false);
  ASSERT_NE(queue.offer(left), nullptr);
  queue.took_along(left, false);
  EXPECT_FALSE(queue.taken(1));
  queue.settle(left, false);
  const std::uint64_t failed = queue.add(bytes_of(2), false);
  queue.release([](const std::vector<std::uint8_t>&, bool) { return true; });
  ASSERT_NE(queue.offer(failed), nullptr);
  queue.took_along(failed, true);
  queue.settle(failed, false);
  bool told = false;
  queue.release([&](const std::vector<std::uint8_t>&, bool) {
    told = true;
    return true;
  });
  EXPECT_FALSE(told) << "a failed post's notification was reported sent";
  EXPECT_FALSE(queue.taken(1));
  EXPECT_EQ(queue.room(), kNotificationWindow);
}

// The peer may take a notification and say so before the send that carried
// it has returned here: its word must count.
TEST(NotificationQueueWindow, ThePeersWordMayComeBeforeTheSendReturns) {
  NotificationQueue queue;
  queue.add(bytes_of(1), true);
  bool credited = false;
  queue.release([&](const std::vector<std::uint8_t>&, bool) {
    credited = queue.taken(1);
    return true;
  });
  EXPECT_TRUE(credited);
  EXPECT_EQ(queue.room(), kNotificationWindow);
}

// Posts under their owner's lock on one thread, the peer's words on another,
// as the progress thread reads them from the stream: every notification is
// credited exactly once, and the room never passes the window.
TEST(NotificationQueueWindow, WordsFromAnotherThreadCreditEachNotificationOnce) {
  NotificationQueue queue;
  std::mutex owner;  // the transfers' lock, which taken() does without
  constexpr std::uint32_t kTotal = 20 * kNotificationWindow;
  std::atomic<std::uint64_t> delivered{0};
  std::atomic<bool> posting{true};
  std::atomic<bool> refused{false};
  std::thread peer([&] {
    std::uint64_t credited = 0;
    while (posting.load() || credited < delivered.load()) {
      const std::uint64_t ready = delivered.load();
      if (ready == credited) {
        std::this_thread::yield();
        continue;
      }
      if (!queue.taken(static_cast<std::uint32_t>(ready - credited))) {
        // The posts would wait for room forever.
        refused.store(true);
        return;
      }
      credited = ready;
    }
  });
  std::uint32_t posted = 0;
  while (posted < kTotal && !refused.load()) {
    const std::lock_guard<std::mutex> lock(owner);
    const std::uint32_t room = queue.room();
    ASSERT_LE(room, kNotificationWindow);
    if (room == 0) continue;
    queue.add(bytes_of(0), true);
    ++posted;
    queue.release([&](const std::vector<std::uint8_t>&, bool) {
      delivered.fetch_add(1);
      return true;
    });
  }
  posting.store(false);
  peer.join();
  ASSERT_FALSE(refused.load()) << "a word of the peer was refused";
  const std::lock_guard<std::mutex> lock(owner);
  EXPECT_EQ(queue.room(), kNotificationWindow);
  EXPECT_FALSE(queue.taken(1));
}

}  // namespace
