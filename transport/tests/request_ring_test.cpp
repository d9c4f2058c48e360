// The intra-host link's request ring on its own: one process plays both
// ends, over a shared mapping as the two processes would map it. Who copies
// a request (the target's drain, or the initiator once it claims it back),
// what the drain refuses, and that a target which stops never stalls its
// initiator.
#include <sys/mman.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "link/local/request_ring.h"
#include "util/status.h"

namespace {

using corvane::transport::CheckedRequest;
using corvane::transport::Deadline;
using corvane::transport::kRingBytes;
using corvane::transport::kRingPayloadBytes;
using corvane::transport::kRingSlots;
using corvane::transport::OwnRange;
using corvane::transport::RingArea;
using corvane::transport::RingConsumer;
using corvane::transport::RingProducer;
using corvane::transport::RingSlot;
namespace status = corvane::transport;

constexpr std::uint32_t kKey = 0x5eed;
constexpr std::size_t kTargetBytes = 2 * kRingPayloadBytes;
constexpr std::chrono::milliseconds kLimit(2000);

class Ring : public ::testing::Test {
 protected:
  void SetUp() override {
    memory_ = ::mmap(nullptr, kRingBytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(memory_, MAP_FAILED);
    consumer_.emplace(RingArea(memory_));
    producer_.emplace(RingArea(memory_));
    for (std::size_t i = 0; i < target_.size(); ++i) target_[i] = static_cast<std::uint8_t>(i * 7 + 1);
    for (std::size_t i = 0; i < local_.size(); ++i) local_[i] = static_cast<std::uint8_t>(i * 13 + 5);
    range_ = OwnRange{reinterpret_cast<std::uintptr_t>(target_.data()), target_.size(), true, false};
  }
  void TearDown() override {
    stop_drain();
    if (memory_ != MAP_FAILED) ::munmap(memory_, kRingBytes);
  }

  const OwnRange* find(std::uint32_t key) const { return key == kKey && known_ ? &range_ : nullptr; }
  void drain_once() {
    consumer_->drain([this](std::uint32_t key) { return find(key); },
                     [this](const std::uint8_t* bytes, std::uint32_t size) {
                       if (at_delivery_) in_place_at_delivery_.push_back(at_delivery_());
                       delivered_.emplace_back(bytes, bytes + size);
                       return accept_notifications_;
                     });
  }
  // The target drives progress from a thread of its own; returns once its
  // passes are seen.
  void start_drain() {
    const std::uint64_t before = RingArea(memory_).counters->passes.load();
    draining_ = std::thread([this] {
      while (!stop_.load(std::memory_order_relaxed)) drain_once();
    });
    while (RingArea(memory_).counters->passes.load() == before) std::this_thread::yield();
  }
  void stop_drain() {
    stop_.store(true);
    if (draining_.joinable()) draining_.join();
  }
  RingSlot& slot(std::size_t i) const {
    return reinterpret_cast<RingSlot*>(static_cast<std::uint8_t*>(memory_) + corvane::transport::kRingSlotBytes)[i];
  }
  // Fills the first slot with a write to the start of the target's range,
  // as the initiator's process could, whatever it claims, and posts it.
  RingSlot& post_write_by_hand(std::uint32_t kind, std::uint64_t size, std::uint64_t seq = 0,
                               std::uint32_t note_size = 0) {
    RingSlot& lying = slot(0);
    lying.kind.store(kind);
    lying.key.store(kKey);
    lying.remote.store(range_.base);
    lying.size.store(size);
    lying.seq.store(seq);
    lying.note_size.store(note_size);
    lying.state.store(corvane::transport::kSlotPosted);
    RingArea(memory_).counters->posted.store(1);
    return lying;
  }

  CheckedRequest request(bool is_read, std::size_t offset, std::size_t size) {
    CheckedRequest r;
    r.is_read = is_read;
    r.local = local_.data();
    r.size = size;
    r.remote = range_.base + offset;
    r.key = kKey;
    return r;
  }
  // Carries the request; copy_now counts the claims and answers `claimed`.
  RingProducer::Carried carry_request(const CheckedRequest& r, std::int32_t claimed = status::kOk,
                                      const std::function<void()>& while_waiting = [] {},
                                      const std::vector<std::uint8_t>* notification = nullptr) {
    const RingProducer::Target target{while_waiting, [this, claimed](const CheckedRequest&) {
                                        ++claims_;
                                        return claimed;
                                      }};
    return producer_->carry(r, target, notification);
  }
  // Carries a write with its post's notification, the target draining in
  // the initiator's wait (its passes must have been seen already).
  RingProducer::Carried carry_noted(const CheckedRequest& r, const std::vector<std::uint8_t>& notification) {
    return carry_request(r, status::kOk, [this] { drain_once(); }, &notification);
  }
  // The request's status; nullopt when it was not carried.
  std::optional<std::int32_t> carry(const CheckedRequest& r, std::int32_t claimed = status::kOk,
                                    const std::function<void()>& while_waiting = [] {}) {
    const RingProducer::Carried carried = carry_request(r, claimed, while_waiting);
    if (carried.kind == RingProducer::Carried::kNotCarried) return std::nullopt;
    if (carried.kind == RingProducer::Carried::kFinished) return carried.status;
    // A draining thread descheduled mid-copy finishes later.
    const Deadline limit(kLimit);
    std::optional<std::int32_t> status;
    while (!(status = producer_->finish(carried.slot, r)) && !limit.expired()) std::this_thread::yield();
    EXPECT_TRUE(status.has_value()) << "a drain never finished a slot it took";
    return status;
  }

  // Carries the request through a draining target. A target descheduled
  // past the claim time has its request claimed back, and one descheduled
  // longer looks idle: both are right, but not what the case looks at, so
  // the request is posted again until the target's drain served it.
  std::optional<std::int32_t> carry_drained(const CheckedRequest& r) {
    const Deadline limit(kLimit);
    for (;;) {
      const int claims_before = claims_;
      const std::optional<std::int32_t> result = carry(r);
      if ((result && claims_ == claims_before) || limit.expired()) return result;
      std::this_thread::yield();
    }
  }

  void* memory_ = MAP_FAILED;
  std::optional<RingConsumer> consumer_;
  std::optional<RingProducer> producer_;
  std::vector<std::uint8_t> target_ = std::vector<std::uint8_t>(kTargetBytes);
  std::vector<std::uint8_t> local_ = std::vector<std::uint8_t>(kRingPayloadBytes);
  OwnRange range_;
  bool known_ = true;
  int claims_ = 0;
  std::vector<std::vector<std::uint8_t>> delivered_;
  bool accept_notifications_ = true;
  // Asked as each notification is handed on, the answers kept in order.
  std::function<bool()> at_delivery_;
  std::vector<bool> in_place_at_delivery_;
  std::atomic<bool> stop_{false};
  std::thread draining_;
};

struct DrainCase {
  const char* name;
  bool is_read;
  std::size_t offset;  // into the target's range; past its end to go beyond
  std::size_t size;
  bool writable;
  bool known;  // the key names a registered range
  std::int32_t expected;
};

void PrintTo(const DrainCase& c, std::ostream* out) { *out << c.name; }

class RingDrain : public Ring, public ::testing::WithParamInterface<DrainCase> {};

TEST_P(RingDrain, CopiesWhatTheRangeAllowsAndRefusesTheRestTouchingNothing) {
  const DrainCase& c = GetParam();
  range_.writable = c.writable;
  known_ = c.known;
  const std::vector<std::uint8_t> target_before = target_;
  const std::vector<std::uint8_t> local_before = local_;
  start_drain();
  const std::optional<std::int32_t> result = carry_drained(request(c.is_read, c.offset, c.size));
  stop_drain();
  ASSERT_TRUE(result.has_value()) << "the ring was not used while the target drained";
  EXPECT_EQ(*result, c.expected);
  std::vector<std::uint8_t> target_expected = target_before;
  std::vector<std::uint8_t> local_expected = local_before;
  if (c.expected == status::kOk) {
    if (c.is_read) {
      std::memcpy(local_expected.data(), target_before.data() + c.offset, c.size);
    } else {
      std::memcpy(target_expected.data() + c.offset, local_before.data(), c.size);
    }
  }
  EXPECT_TRUE(target_ == target_expected) << "the target's range holds other bytes than it should";
  EXPECT_TRUE(local_ == local_expected) << "the initiator's range holds other bytes than it should";
}

const DrainCase kDrainCases[] = {
    {"WriteInside", false, 3, 1000, true, true, status::kOk},
    {"WriteFillsASlotToTheRangesEnd", false, kTargetBytes - kRingPayloadBytes, kRingPayloadBytes, true, true,
     status::kOk},
    {"ReadInside", true, 17, 999, true, true, status::kOk},
    {"ReadOfAReadOnlyRange", true, 0, 64, false, true, status::kOk},
    {"WriteToAReadOnlyRange", false, 0, 64, false, true, status::kAccessDenied},
    {"UnknownKey", false, 0, 64, true, false, status::kAccessDenied},
    {"ReadUnknownKey", true, 0, 64, true, false, status::kAccessDenied},
    {"CrossesTheRangesEnd", false, kTargetBytes - 10, 11, true, true, status::kAccessDenied},
    {"StartsPastTheRangesEnd", true, kTargetBytes + 1, 1, true, true, status::kAccessDenied},
};

INSTANTIATE_TEST_SUITE_P(Checks, RingDrain, ::testing::ValuesIn(kDrainCases),
                         [](const ::testing::TestParamInfo<DrainCase>& param) { return std::string(param.param.name); });

TEST_F(Ring, ARangeBelowTheTargetsIsRefused) {
  start_drain();
  CheckedRequest r = request(false, 0, 16);
  r.remote = range_.base - 8;
  EXPECT_EQ(carry_drained(r), status::kAccessDenied);
}

TEST_F(Ring, ASlotClaimingMoreThanItHoldsIsRefused) {
  // The initiator's process writes the slot: the drain trusts none of it.
  const std::vector<std::uint8_t> before = target_;
  RingSlot& lying = post_write_by_hand(corvane::transport::kSlotWrite, kRingPayloadBytes + 1);
  drain_once();
  EXPECT_EQ(lying.state.load(), corvane::transport::kSlotDone);
  EXPECT_EQ(lying.status.load(), status::kAccessDenied);
  EXPECT_TRUE(target_ == before);
}

TEST_F(Ring, AnIdleTargetIsNotPostedTo) {
  EXPECT_FALSE(carry(request(false, 0, 64)).has_value()) << "posted to a target that never drained";
  EXPECT_EQ(claims_, 0);
}

TEST_F(Ring, ATargetThatStoppedDrainingHasItsRequestClaimedBackThenIsNotPostedTo) {
  // One pass, then nothing: the target has just stopped driving progress.
  drain_once();
  const std::vector<std::uint8_t> before = target_;
  EXPECT_EQ(carry(request(false, 0, 64), status::kBadAddress), status::kBadAddress)
      << "the claimed copy's own status is the request's";
  EXPECT_EQ(claims_, 1);
  EXPECT_TRUE(target_ == before) << "the target copied a request the initiator claimed back";
  for (std::size_t i = 0; i < kRingSlots; ++i) EXPECT_EQ(slot(i).state.load(), corvane::transport::kSlotFree);
  // The claim outlasted the time in which a target that drives progress
  // passes: the next request goes another way.
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_FALSE(carry(request(false, 0, 64)).has_value());
  // A drain that comes late finds nothing to copy.
  drain_once();
  EXPECT_TRUE(target_ == before);
}

TEST_F(Ring, ASlotTheTargetTookAndIsSlowToFinishGoesOnInFlightAndTheOthersServeOn) {
  drain_once();  // the target's passes are seen to move
  RingSlot* taken = nullptr;
  const auto take = [&] {
    for (std::size_t i = 0; i < kRingSlots && taken == nullptr; ++i) {
      std::uint32_t posted = corvane::transport::kSlotPosted;
      if (slot(i).state.compare_exchange_strong(posted, corvane::transport::kSlotTaken)) taken = &slot(i);
    }
  };
  // The target takes a read while the initiator waits, and is stopped
  // mid-copy: the post returns, with the request in flight in its slot.
  const CheckedRequest read = request(true, 0, 64);
  const RingProducer::Carried carried = carry_request(read, status::kOk, take);
  ASSERT_NE(taken, nullptr);
  ASSERT_EQ(carried.kind, RingProducer::Carried::kInFlight);
  ASSERT_EQ(&slot(carried.slot), taken);
  EXPECT_EQ(claims_, 0) << "a request the target took was claimed back";
  EXPECT_FALSE(producer_->finish(carried.slot, read).has_value()) << "finished before the target did";

  start_drain();
  EXPECT_EQ(carry_drained(request(false, 64, 64)), status::kOk);
  EXPECT_EQ(std::memcmp(target_.data() + 64, local_.data(), 64), 0);
  EXPECT_EQ(taken->state.load(), corvane::transport::kSlotTaken) << "a slot still taken was used again";
  stop_drain();

  // The target goes on, and finishes the copy.
  std::memcpy(taken->payload, target_.data(), 64);
  taken->status.store(status::kOk);
  taken->state.store(corvane::transport::kSlotDone);
  EXPECT_EQ(producer_->finish(carried.slot, read), status::kOk);
  EXPECT_EQ(std::memcmp(local_.data(), target_.data(), 64), 0) << "the read's bytes were not handed over";
  EXPECT_EQ(taken->state.load(), corvane::transport::kSlotFree);
}

std::vector<std::uint8_t> note(std::uint8_t number, std::size_t size) {
  std::vector<std::uint8_t> bytes(size, number);
  if (size > 0) bytes[size - 1] = static_cast<std::uint8_t>(number ^ 0xff);
  return bytes;
}

TEST_F(Ring, NotificationsArriveInOrderThoseWithoutRoomFollowAsSlotsFree) {
  constexpr std::size_t kMany = 3 * kRingSlots + 1;
  const std::size_t sizes[] = {0, 1, 4096, kRingPayloadBytes};
  for (std::size_t i = 0; i < kMany; ++i) producer_->post_notification(note(static_cast<std::uint8_t>(i), sizes[i % 4]));
  EXPECT_TRUE(producer_->notifications_queued()) << "more than the ring holds went in at once";
  // The target drains; the initiator moves what waited into the freed slots.
  for (int pass = 0; pass < 100 && delivered_.size() < kMany; ++pass) {
    drain_once();
    producer_->move_notifications();
  }
  ASSERT_EQ(delivered_.size(), kMany);
  for (std::size_t i = 0; i < kMany; ++i) {
    EXPECT_EQ(delivered_[i], note(static_cast<std::uint8_t>(i), sizes[i % 4])) << "notification " << i;
  }
  EXPECT_FALSE(producer_->notifications_queued());
  for (std::size_t i = 0; i < kRingSlots; ++i) EXPECT_EQ(slot(i).state.load(), corvane::transport::kSlotFree);
}

// Writes the slot as the initiator's process would post a notification
// of one byte, then tells the target something was posted (the `posted`th).
void post_by_hand(RingSlot& slot, void* ring, std::uint64_t seq, std::uint8_t byte, std::uint64_t posted) {
  slot.kind.store(corvane::transport::kSlotNotification);
  slot.seq.store(seq);
  slot.size.store(1);
  slot.payload[0] = byte;
  slot.state.store(corvane::transport::kSlotPosted);
  RingArea(ring).counters->posted.store(posted);
}

TEST_F(Ring, ANotificationPostedOutOfTurnWaitsForTheOneBeforeIt) {
  // One in its turn (0) comes after one out of it (1), in a later slot.
  post_by_hand(slot(0), memory_, 1, 'b', 1);
  drain_once();
  EXPECT_TRUE(delivered_.empty()) << "handed on out of its turn";
  post_by_hand(slot(1), memory_, 0, 'a', 2);
  drain_once();
  ASSERT_EQ(delivered_.size(), 2u);
  EXPECT_EQ(delivered_[0], std::vector<std::uint8_t>{'a'});
  EXPECT_EQ(delivered_[1], std::vector<std::uint8_t>{'b'});
}

TEST_F(Ring, AMalformedNotificationStopsTheDrain) {
  RingSlot& lying = slot(0);
  lying.kind.store(corvane::transport::kSlotNotification);
  lying.seq.store(0);
  lying.size.store(kRingPayloadBytes + 1);
  lying.state.store(corvane::transport::kSlotPosted);
  RingArea(memory_).counters->posted.store(1);
  drain_once();
  EXPECT_TRUE(delivered_.empty());
  // Nothing after it is drained either: a request waits to be claimed back.
  const auto serve_while_waiting = [this] { drain_once(); };
  EXPECT_EQ(carry(request(false, 0, 8), status::kOk, serve_while_waiting), status::kOk);
  EXPECT_EQ(claims_, 1) << "a broken ring served a request";
}

TEST_F(Ring, ANotificationTheReceiverRefusesStopsTheDrain) {
  accept_notifications_ = false;
  producer_->post_notification(note(1, 8));
  producer_->post_notification(note(2, 8));
  drain_once();
  drain_once();
  ASSERT_EQ(delivered_.size(), 1u) << "handed on after the receiver refused one";
  EXPECT_EQ(delivered_[0], note(1, 8));
}

// ---- a write that carries its post's notification ----

// The target hands the notification on once the write's bytes are in place,
// and the initiator hears that it went with them.
TEST_F(Ring, AWriteCarriesItsNotificationWhichArrivesOnceItsBytesAreInPlace) {
  constexpr std::size_t kOffset = 100;
  constexpr std::size_t kSize = 3000;
  at_delivery_ = [this] { return std::memcmp(target_.data() + kOffset, local_.data(), kSize) == 0; };
  const std::vector<std::uint8_t> n = note(7, 100);
  drain_once();
  const RingProducer::Carried carried = carry_noted(request(false, kOffset, kSize), n);
  ASSERT_EQ(carried.kind, RingProducer::Carried::kFinished);
  EXPECT_FALSE(carried.by_initiator);
  EXPECT_EQ(carried.status, status::kOk);
  EXPECT_TRUE(carried.notification_carried);
  ASSERT_EQ(delivered_.size(), 1u);
  EXPECT_EQ(delivered_[0], n);
  EXPECT_EQ(in_place_at_delivery_, std::vector<bool>{true}) << "handed on before the bytes were in place";
}

// A refused write hands nothing on, and the notification after it, which
// takes the next number, is not held back for it.
TEST_F(Ring, ARefusedWriteHandsItsNotificationNotOnAndTheNextOneFollows) {
  known_ = false;
  const std::vector<std::uint8_t> n = note(7, 100);
  drain_once();
  const RingProducer::Carried carried = carry_noted(request(false, 0, 64), n);
  ASSERT_EQ(carried.kind, RingProducer::Carried::kFinished);
  EXPECT_EQ(carried.status, status::kAccessDenied);
  EXPECT_TRUE(delivered_.empty());
  producer_->post_notification(note(8, 8));
  drain_once();
  ASSERT_EQ(delivered_.size(), 1u);
  EXPECT_EQ(delivered_[0], note(8, 8));
}

// A notification posted in a slot of its own before the write is handed on
// first, wherever the two slots lie.
TEST_F(Ring, ANotificationPostedBeforeTheWriteIsHandedOnFirst) {
  drain_once();
  // A slot held by a request the target took and has not finished pushes
  // the first notification into the second slot; once it is done, the
  // write gets the first.
  slot(0).state.store(corvane::transport::kSlotTaken);
  producer_->post_notification(note(1, 8));
  slot(0).state.store(corvane::transport::kSlotFree);
  const std::vector<std::uint8_t> n = note(2, 8);
  const RingProducer::Carried carried = carry_noted(request(false, 0, 64), n);
  ASSERT_EQ(carried.kind, RingProducer::Carried::kFinished);
  EXPECT_EQ(carried.status, status::kOk);
  EXPECT_TRUE(carried.notification_carried);
  ASSERT_EQ(delivered_.size(), 2u);
  EXPECT_EQ(delivered_[0], note(1, 8));
  EXPECT_EQ(delivered_[1], n);
}

// A write claimed back took its notification nowhere: the next notification
// takes its number, and the target, which never saw it, waits for nothing.
TEST_F(Ring, AWriteClaimedBackLeavesItsNotificationsNumberToTheNext) {
  drain_once();
  const std::vector<std::uint8_t> n = note(7, 8);
  const RingProducer::Carried carried = carry_request(request(false, 0, 64), status::kOk, [] {}, &n);
  ASSERT_EQ(carried.kind, RingProducer::Carried::kFinished);
  EXPECT_TRUE(carried.by_initiator);
  EXPECT_FALSE(carried.notification_carried);
  producer_->post_notification(n);
  drain_once();
  ASSERT_EQ(delivered_.size(), 1u);
  EXPECT_EQ(delivered_[0], n);
}

struct LyingNote {
  const char* name;
  std::uint64_t seq;
  std::uint32_t note_size;
};
void PrintTo(const LyingNote& c, std::ostream* out) { *out << c.name; }

class RingLyingNote : public Ring, public ::testing::WithParamInterface<LyingNote> {};

// The initiator's process writes the slot: one that names a notification
// out of its turn, or one that does not fit, fails its write, copies
// nothing, hands nothing on and stops the drain.
TEST_P(RingLyingNote, FailsTheWriteAndStopsTheDrain) {
  const std::vector<std::uint8_t> before = target_;
  RingSlot& lying = post_write_by_hand(corvane::transport::kSlotWriteNoted, 64, GetParam().seq, GetParam().note_size);
  drain_once();
  EXPECT_EQ(lying.state.load(), corvane::transport::kSlotDone);
  EXPECT_EQ(lying.status.load(), status::kIoError);
  EXPECT_TRUE(delivered_.empty());
  EXPECT_TRUE(target_ == before);
  const auto serve_while_waiting = [this] { drain_once(); };
  EXPECT_EQ(carry(request(false, 0, 8), status::kOk, serve_while_waiting), status::kOk);
  EXPECT_EQ(claims_, 1) << "a broken ring served a request";
}

const LyingNote kLyingNotes[] = {
    {"OutOfTurn", 5, 8},
    {"PastItsSlot", 0, static_cast<std::uint32_t>(kRingPayloadBytes - 63)},
};

INSTANTIATE_TEST_SUITE_P(Notes, RingLyingNote, ::testing::ValuesIn(kLyingNotes),
                         [](const ::testing::TestParamInfo<LyingNote>& param) { return std::string(param.param.name); });

}  // namespace
