// The link conformance cases about regions that go while the far end reaches
// for them: deregistrations racing its writes, withdrawals that need nothing
// of it, and memory unmapped under a registration (see
// link_conformance_test.cpp).
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "conformance/far_end.h"
#include "conformance/link_setups.h"
#include "conformance/over_link.h"
#include "support/peer_protocol.h"
#include "support/seeded_bytes.h"
#include "support/test_buffer.h"

namespace cvt_conformance {
namespace {

using corvane::transport::MemoryRegion;
using corvane::transport::ProgressMode;
using corvane::transport::TransferHandle;
using corvane::transport::TransferRequest;
using cvt_test::seeded_bytes;
using cvt_test::TestBuffer;

constexpr std::uint64_t kFarSeed = 6;

// ---- deregistration racing the far end's writes ----

constexpr std::size_t kChurnRegion = 64 * 1024;
constexpr std::uint32_t kChurnRounds = 200;
// Far above a healthy write, far below the operation limit a lost access
// would wait out.
constexpr auto kStall = std::chrono::milliseconds(250);

// The far end deregisters each region while this end writes to it: every
// write lands before deregistration returns or is refused at once, nothing
// lands after, and the connection survives every round.
class DeregistrationRace : public OverLink<LinkSetup> {
 protected:
  std::vector<FarEndOrder> far_ends_of_cases(const LinkSetup& setup) const override {
    return {{std::string("Over") + setup.name, {kChurnRegion, kFarSeed, "", true}}};
  }
};

TEST_P(DeregistrationRace, WritesLandBeforeOrAreRefusedAndTheConnectionLives) {
  TestBuffer local(kChurnRegion, false);
  ASSERT_TRUE(local.ok());
  local.store(std::vector<std::uint8_t>(kChurnRegion, 0xab));
  std::unique_ptr<FarEnd> far;
  ASSERT_TRUE(start_far(far, {kChurnRegion, kFarSeed, "", true}));
  Connection& connection = far->connection();
  MemoryRegion* region = connection.register_region(local.data(), kChurnRegion);
  ASSERT_NE(region, nullptr);
  const std::uint8_t command = cvt_multiprocess::kChurn;
  ASSERT_EQ(connection.send_all(&command, 1), 0);
  ASSERT_EQ(connection.send_all(&kChurnRounds, sizeof kChurnRounds), 0);

  auto slowest = std::chrono::steady_clock::duration::zero();
  int landed = 0;
  for (std::uint32_t round = 0; round < kChurnRounds; ++round) {
    Descriptor published{};
    ASSERT_EQ(connection.recv_all(&published, sizeof published), 0) << "round " << round;
    for (;;) {
      const auto start = std::chrono::steady_clock::now();
      const std::int32_t status = connection.write(local.data(), kChurnRegion, region, published.addr, published.rkey);
      slowest = std::max(slowest, std::chrono::steady_clock::now() - start);
      if (status != 0) {
        ASSERT_EQ(status, -EACCES) << "round " << round;
        break;
      }
      ++landed;
    }
  }
  std::uint8_t stayed_clear = 0;
  ASSERT_EQ(connection.recv_all(&stayed_clear, 1), 0);
  EXPECT_EQ(stayed_clear, 1) << "a write landed after deregistration returned";
  EXPECT_LT(slowest, kStall) << "a write stalled";
  EXPECT_GT(landed, 0);
  EXPECT_TRUE(far->quit());
}

INSTANTIATE_TEST_SUITE_P(Churn, DeregistrationRace, ::testing::ValuesIn(every_setup()), over_setup);

// ---- withdrawal needs nothing of the far end ----

// This end's memory of each kind, as the far end's writes reach it: by
// cross-memory attach, through the runtime's handle, or mapped.
enum class TargetMemory { kHeap, kGpu, kShared };

struct TargetKind {
  const char* name;
  TargetMemory memory;
};

void PrintTo(const TargetKind& kind, std::ostream* out) { *out << kind.name; }

class TargetBuffer {
 public:
  TargetBuffer(TargetMemory kind, std::size_t size) : size_(size) {
    if (kind == TargetMemory::kShared) {
      shared_ = corvane::transport::SharedBuffer::allocate(size);
    } else {
      buffer_ = std::make_unique<TestBuffer>(size, kind == TargetMemory::kGpu);
    }
  }
  bool ok() const { return shared_ != nullptr || (buffer_ && buffer_->ok()); }
  void* data() const { return shared_ ? shared_->data() : buffer_->data(); }
  void fill(std::uint8_t value) {
    if (shared_) {
      std::fill_n(static_cast<std::uint8_t*>(shared_->data()), size_, value);
    } else {
      buffer_->store(std::vector<std::uint8_t>(size_, value));
    }
  }
  std::vector<std::uint8_t> contents() const {
    if (buffer_) return buffer_->contents();
    const auto* first = static_cast<const std::uint8_t*>(shared_->data());
    return std::vector<std::uint8_t>(first, first + size_);
  }

 private:
  std::size_t size_;
  std::unique_ptr<TestBuffer> buffer_;
  std::unique_ptr<corvane::transport::SharedBuffer> shared_;
};

constexpr const char* kPeerReleases = "over libfabric only the far end's progress releases a region";

// Over the intra-host link this end withdraws its region by itself, whatever
// the far end does meanwhile: it calls nothing of the library, or dies in the
// middle of a copy, or this end's connection goes.
// The far ends' sizes: a write's worth of a target that calls nothing, one
// whose writes are copies nearly all the time, and one in between.
constexpr std::size_t kIdleWriterBytes = 64 * 1024;
constexpr std::size_t kBusyWriterBytes = 64u << 20;
constexpr std::size_t kWriterBytes = 1u << 20;

const TargetKind kTargetKinds[] = {{"Heap", TargetMemory::kHeap}, {"Gpu", TargetMemory::kGpu},
                                   {"Shared", TargetMemory::kShared}};

class WithdrawnByTheTarget : public OverLink<std::tuple<LinkSetup, TargetKind>> {
 protected:
  // The far end drives progress only inside its own calls.
  void adjust_far(Settings& settings) const override { settings.progress = ProgressMode::kCaller; }
  // Each case runs where its link offers what it checks, else it skips.
  std::vector<FarEndOrder> far_ends_of_cases(const LinkSetup& setup) const override {
    std::vector<FarEndOrder> orders;
    for (const TargetKind& kind : kTargetKinds) {
      const std::string name = std::string(kind.name) + "Over" + setup.name;
      if (setup.cross_memory()) orders.push_back({name, {kIdleWriterBytes, kFarSeed, "", true}});
      if (!setup.in_process()) orders.push_back({name, {kBusyWriterBytes, kFarSeed, "", true}});
      if (setup.cross_memory()) orders.push_back({name, {kWriterBytes, kFarSeed, "", true}});
    }
    return orders;
  }

  // A far end whose region, of `size` bytes, it writes into this end's.
  ::testing::AssertionResult start_writer(std::unique_ptr<FarEnd>& far, std::size_t size, TargetBuffer& target,
                                          MemoryRegion** region) {
    if (!target.ok()) return ::testing::AssertionFailure() << "no target memory";
    target.fill(0);
    ::testing::AssertionResult started = start_far(far, {size, kFarSeed, "", true});
    if (!started) return started;
    *region = far->connection().register_region(target.data(), size);
    if (*region == nullptr) return ::testing::AssertionFailure() << "registering the target failed";
    published_ =
        Descriptor{reinterpret_cast<std::uintptr_t>(target.data()), far->connection().get_remote_key(*region), 0};
    return ::testing::AssertionSuccess();
  }
  // Has the far end write into the target over and over (kWriteOn); returns
  // once it has begun.
  ::testing::AssertionResult start_writing_on(FarEnd& far) {
    const std::uint8_t command = cvt_multiprocess::kWriteOn;
    std::uint8_t started = 0;
    Connection& connection = far.connection();
    if (connection.send_all(&command, 1) != 0 || connection.send_all(&published_, sizeof published_) != 0 ||
        connection.recv_all(&started, 1) != 0) {
      return ::testing::AssertionFailure() << "the far end did not begin writing";
    }
    return ::testing::AssertionSuccess();
  }
  TargetMemory memory() const { return std::get<1>(GetParam()).memory; }
  Descriptor published_{};
};

TEST_P(WithdrawnByTheTarget, WhileTheFarEndCallsNothingItsNextWriteIsRefused) {
  if (!setup().cross_memory()) GTEST_SKIP() << kPeerReleases;
  constexpr std::size_t kSize = kIdleWriterBytes;
  // Far longer than a withdrawal; a withdrawal that waits for the far end
  // takes all of it.
  constexpr std::uint32_t kIdleMs = 400;
  TargetBuffer target(memory(), kSize);
  std::unique_ptr<FarEnd> far;
  MemoryRegion* region = nullptr;
  ASSERT_TRUE(start_writer(far, kSize, target, &region));
  Connection& connection = far->connection();
  const std::uint8_t command = cvt_multiprocess::kWriteTwice;
  const cvt_multiprocess::WriteOrder order{published_, kIdleMs, 0};
  ASSERT_EQ(connection.send_all(&command, 1), 0);
  ASSERT_EQ(connection.send_all(&order, sizeof order), 0);
  std::int32_t status = -1;
  ASSERT_EQ(connection.recv_all(&status, sizeof status), 0);
  ASSERT_EQ(status, 0) << "the far end's first write failed";
  EXPECT_TRUE(target.contents() == seeded_bytes(kSize, kFarSeed)) << "the first write did not land";

  const auto start = std::chrono::steady_clock::now();
  connection.deregister_region(region);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::milliseconds(kIdleMs / 2)) << "the withdrawal waited for the far end";
  target.fill(0xee);

  ASSERT_EQ(connection.recv_all(&status, sizeof status), 0);
  EXPECT_EQ(status, -EACCES) << "the far end's write after the withdrawal";
  const std::vector<std::uint8_t> after = target.contents();
  EXPECT_TRUE(std::all_of(after.begin(), after.end(), [](std::uint8_t b) { return b == 0xee; }))
      << "a byte landed after deregistration returned";
  // Nothing ended: the connection serves the far end's commands.
  EXPECT_TRUE(far->bytes() == seeded_bytes(kSize, kFarSeed));
  EXPECT_TRUE(far->quit());
}

// Over libfabric too this end learns of the death through the stream, and
// asks a dead far end nothing.
TEST_P(WithdrawnByTheTarget, FarEndKilledMidCopyDoesNotHoldDeregistrationUp) {
  if (setup().in_process()) GTEST_SKIP() << "a thread of this process cannot die in the middle of a copy";
  // Large enough that the writes are copies nearly all the time, so the
  // kill finds one under way, counted on the region.
  constexpr std::size_t kSize = kBusyWriterBytes;
  TargetBuffer target(memory(), kSize);
  std::unique_ptr<FarEnd> far;
  MemoryRegion* region = nullptr;
  ASSERT_TRUE(start_writer(far, kSize, target, &region));
  ASSERT_TRUE(start_writing_on(*far));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  far->kill();
  ASSERT_TRUE(far->ended_by_kill());

  const auto start = std::chrono::steady_clock::now();
  far->connection().deregister_region(region);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500))
      << "deregistration waited on a dead far end's copy";
}

TEST_P(WithdrawnByTheTarget, DestroyedConnectionLetsNothingLandAfter) {
  if (!setup().cross_memory()) GTEST_SKIP() << "over libfabric the target's provider cuts the copies";
  constexpr std::size_t kSize = kWriterBytes;
  TargetBuffer target(memory(), kSize);
  std::unique_ptr<FarEnd> far;
  MemoryRegion* region = nullptr;
  ASSERT_TRUE(start_writer(far, kSize, target, &region));
  ASSERT_TRUE(start_writing_on(*far));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  far->close_own_end();
  target.fill(0xee);
  // The far end's next write, or its own end, comes well within this.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const std::vector<std::uint8_t> after = target.contents();
  EXPECT_TRUE(std::all_of(after.begin(), after.end(), [](std::uint8_t b) { return b == 0xee; }))
      << "a byte landed after the connection was destroyed";
  EXPECT_TRUE(far->ended_with(cvt_multiprocess::kExitCheckFailed)) << "the far end's writes did not fail";
}

INSTANTIATE_TEST_SUITE_P(Withdrawal, WithdrawnByTheTarget,
                         ::testing::Combine(::testing::ValuesIn(one_setup_per_link()), ::testing::ValuesIn(kTargetKinds)),
                         row_over_setup<TargetKind>);

// ---- memory the far end unmapped while it was registered ----

// The application's error, which must harm neither end: over cross-memory
// attach the initiator's copy fails with -EFAULT, and the connection stays
// up. The intra-host link's request ring would copy in the far end's own
// process, which the far end turns off (intra_host_ring) when it may do this.
class UnmappedTarget : public OverLink<LinkSetup> {
  void adjust_far(Settings& settings) const override {
    adjust(settings);
    settings.intra_host_ring = false;
  }
};

TEST_P(UnmappedTarget, TransfersFailWithEfaultAndBothEndsLiveOn) {
  if (!setup().cross_memory()) GTEST_SKIP() << "the target's provider would touch the unmapped memory itself";
  constexpr std::size_t kSize = 64 * 1024;
  TestBuffer local(kSize, false);
  ASSERT_TRUE(local.ok());
  std::unique_ptr<FarEnd> far;
  ASSERT_TRUE(start_far(far, {kSize, kFarSeed, "anonymous", true}));
  Connection& connection = far->connection();
  MemoryRegion* region = connection.register_region(local.data(), kSize);
  ASSERT_NE(region, nullptr);
  const Descriptor& remote = far->region();
  ASSERT_EQ(connection.read(local.data(), kSize, region, remote.addr, remote.rkey), 0);

  std::uint8_t command = cvt_multiprocess::kUnmap;
  ASSERT_EQ(connection.send_all(&command, 1), 0);
  ASSERT_EQ(connection.recv_all(&command, 1), 0);
  ASSERT_EQ(command, 1) << "the far end did not unmap its memory";
  for (bool is_read : {true, false}) {
    EXPECT_EQ(transfer(connection, is_read ? TransferRequest::kRead : TransferRequest::kWrite, local.data(), kSize,
                       region, remote.addr, remote.rkey),
              -EFAULT)
        << (is_read ? "read" : "write");
    TransferHandle handle{};
    const std::int32_t posted = is_read ? connection.post_read(local.data(), 16, region, remote.addr, remote.rkey, &handle)
                                        : connection.post_write(local.data(), 16, region, remote.addr, remote.rkey, &handle);
    ASSERT_EQ(posted, 0) << "the connection ended";
    EXPECT_EQ(connection.wait(handle, 1000), -EFAULT);
    EXPECT_EQ(connection.release(handle), 0);
  }
  // A failed post's notification never goes; the next one does.
  const TransferRequest failing{TransferRequest::kWrite, local.data(), 16, region, remote.addr, remote.rkey};
  TransferHandle noted{};
  ASSERT_EQ(connection.post(&failing, 1, &noted, "failed", 6), 0);
  EXPECT_EQ(connection.wait(noted, 1000), -EFAULT);
  EXPECT_EQ(connection.release(noted), 0);
  ASSERT_EQ(connection.notify("after", 5), 0);
  EXPECT_EQ(connection.counters().failed_bad_address, 5u) << "two blocking transfers and three posts failed";
  command = cvt_multiprocess::kNextNote;
  ASSERT_EQ(connection.send_all(&command, 1), 0);
  std::uint32_t size = 0;
  ASSERT_EQ(connection.recv_all(&size, sizeof size), 0);
  ASSERT_EQ(size, 5u) << "the far end's first notification";
  char text[5];
  ASSERT_EQ(connection.recv_all(text, sizeof text), 0);
  EXPECT_EQ(std::string(text, sizeof text), "after");
  EXPECT_TRUE(far->quit());
}

INSTANTIATE_TEST_SUITE_P(CrossMemory, UnmappedTarget, ::testing::ValuesIn(one_setup_per_link()), over_setup);

}  // namespace
}  // namespace cvt_conformance
