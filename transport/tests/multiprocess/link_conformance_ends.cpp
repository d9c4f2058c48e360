// The link conformance cases about ends: the far end's death during a call
// and with transfers outstanding, and the time limits that bound what waits
// on a far end that takes no part (see link_conformance_test.cpp).
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <ostream>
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
using corvane::transport::TransferHandle;
using corvane::transport::TransferRequest;
using cvt_test::seeded_bytes;
using cvt_test::TestBuffer;
using Clock = std::chrono::steady_clock;

constexpr const char* kCannotHalt = "a thread of this process cannot stop its context's progress thread";

std::int64_t ms_since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// ---- a far end that dies during a call ----

enum class Pending { kReceive, kSend, kRead, kWrite };

struct CrashCase {
  const char* name;
  bool far_serves;  // otherwise the far end is the client and this process serves
  Pending pending;
  // The far end is halted before the first transfer, so that transfer waits
  // on it from the start where the link needs the target.
  bool far_halted_first = false;
};

void PrintTo(const CrashCase& c, std::ostream* out) { *out << c.name; }

// Large enough that a transfer takes a while, so the kill finds one under way.
constexpr std::size_t kCrashRegion = 16u << 20;
// More than the socket buffers on both sides and the far end's inbox hold.
constexpr std::size_t kCrashSend = 64u << 20;
// Transfers go on until one fails, within the time a far end has to end. A
// far thread ends only after the provider call that it or its progress
// thread is in, and libfabric's tcp serving a stream of this end's reads can
// stay in one call for 100 ms and more: a count of transfers ran out first.
constexpr auto kTransfersFor = kEndLimit;

FarEndPlan crash_far_end(const CrashCase& c) {
  const std::size_t size = c.pending == Pending::kReceive ? 4096 : c.pending == Pending::kSend ? kCrashSend : kCrashRegion;
  return {size, 1, "", c.far_serves};
}

const CrashCase kCrashCases[] = {
    {"ClientInRecvAll", true, Pending::kReceive},
    {"ClientInSendAll", true, Pending::kSend},
    {"ClientReading", true, Pending::kRead},
    {"ClientWriting", true, Pending::kWrite},
    {"ServerInRecvAll", false, Pending::kReceive},
    {"ServerInSendAll", false, Pending::kSend},
    {"ServerReading", false, Pending::kRead},
    {"ServerWriting", false, Pending::kWrite},
    {"ClientWritingToAHaltedFarEnd", true, Pending::kWrite, true},
    {"ServerReadingFromAHaltedFarEnd", false, Pending::kRead, true},
};

class FarEndKilled : public OverLink<std::tuple<LinkSetup, CrashCase>> {
 protected:
  std::vector<FarEndOrder> far_ends_of_cases(const LinkSetup& setup) const override {
    return one_far_end_per_row(setup, kCrashCases, crash_far_end);
  }
};

TEST_P(FarEndKilled, CallInProgressFailsThenEveryCallFailsAtOnce) {
  const CrashCase c = std::get<1>(GetParam());
  if (c.far_halted_first && !setup().far_end_halts()) GTEST_SKIP() << kCannotHalt;
  const std::size_t size = crash_far_end(c).size;
  TestBuffer local(size, false);
  ASSERT_TRUE(local.ok());
  std::unique_ptr<FarEnd> far;
  ASSERT_TRUE(start_far(far, crash_far_end(c)));
  Connection& connection = far->connection();
  MemoryRegion* region = connection.register_region(local.data(), size);
  ASSERT_NE(region, nullptr);

  std::int32_t status = 0;
  int transfers = 0;
  if (c.far_halted_first) {
    ASSERT_TRUE(far->halt());
  } else if (c.pending != Pending::kSend) {
    ASSERT_TRUE(far->linger());
  }
  {
    KillLater killer(*far, std::chrono::milliseconds(60));
    if (c.pending == Pending::kReceive) {
      std::uint8_t byte = 0;
      status = connection.recv_all(&byte, 1);
    } else if (c.pending == Pending::kSend) {
      // More than the socket buffers hold, to a far end that no longer reads.
      std::uint8_t stall = cvt_multiprocess::kStall;
      status = connection.send_all(&stall, 1);
      if (status == 0) status = connection.send_all(local.data(), size);
    } else {
      const auto until = Clock::now() + kTransfersFor;
      for (; status == 0 && Clock::now() < until; ++transfers) {
        status = transfer(connection, c.pending == Pending::kRead ? TransferRequest::kRead : TransferRequest::kWrite,
                          local.data(), size, region, far->region().addr, far->region().rkey);
      }
    }
  }
  ASSERT_TRUE(far->ended_by_kill());

  // The far end's death ends the call, not one of this end's time limits
  // (-ETIMEDOUT), and every call reports it alike, whatever the link and
  // however the transfer learnt of it: its operation failing, the link going
  // down while it waits, or the link found down as it starts. A thread of
  // this process ends its connection in order, though, and the closing end
  // takes in what is on its way to it: a send racing the close may get
  // through, and the call after it is the first to hear of the end.
  const bool send_may_get_through = setup().in_process() && c.pending == Pending::kSend;
  if (send_may_get_through && status == 0) {
    SUCCEED() << "the send got through before the far end closed";
  } else {
    EXPECT_EQ(status, -ECONNRESET) << "after " << transfers << " transfers";
  }
  const std::int32_t first_told = send_may_get_through && status == 0 ? -ECONNRESET : -ENOTCONN;

  // Once the end is known, nothing waits on the dead far end again.
  std::uint8_t byte = 0;
  const struct {
    const char* call;
    std::int32_t status;
    std::int32_t expected;
  } later[] = {
      {"read", connection.read(local.data(), 16, region, far->region().addr, far->region().rkey), first_told},
      {"write", connection.write(local.data(), 16, region, far->region().addr, far->region().rkey), -ENOTCONN},
      {"send_all", connection.send_all(&byte, 1), -ECONNRESET},
      {"recv_all", connection.recv_all(&byte, 1), -ECONNRESET},
  };
  for (const auto& call : later) EXPECT_EQ(call.status, call.expected) << call.call << " after the far end died";
}

INSTANTIATE_TEST_SUITE_P(Crashes, FarEndKilled,
                         ::testing::Combine(::testing::ValuesIn(every_setup()), ::testing::ValuesIn(kCrashCases)),
                         row_over_setup<CrashCase>);

// ---- a far end that dies with many transfers outstanding ----

constexpr std::size_t kOutstandingRequests = 1000;
constexpr std::size_t kOutstandingBytes = 16 * 1024;
// The far end's death, not a time limit, ends every handle, and soon.
constexpr auto kHandlesEndWithin = std::chrono::milliseconds(1000);

struct OutstandingCase {
  const char* name;
  bool far_serves;
  bool far_halted_first;  // so that nothing completes before the kill where the link needs the target
};

void PrintTo(const OutstandingCase& c, std::ostream* out) { *out << c.name; }

FarEndPlan outstanding_far_end(const OutstandingCase& c) {
  return {kOutstandingRequests * kOutstandingBytes, 1, "", c.far_serves};
}

const OutstandingCase kOutstandingCases[] = {{"FarEndServesRunning", true, false},
                                             {"FarEndServesHalted", true, true},
                                             {"FarEndConnectsRunning", false, false},
                                             {"FarEndConnectsHalted", false, true}};

class FarEndKilledWithTransfersOutstanding : public OverLink<std::tuple<LinkSetup, OutstandingCase>> {
 protected:
  std::vector<FarEndOrder> far_ends_of_cases(const LinkSetup& setup) const override {
    return one_far_end_per_row(setup, kOutstandingCases, outstanding_far_end);
  }
};

TEST_P(FarEndKilledWithTransfersOutstanding, EveryHandleEndsAtOnceThenEveryCallFails) {
  const OutstandingCase c = std::get<1>(GetParam());
  if (c.far_halted_first && !setup().far_end_halts()) GTEST_SKIP() << kCannotHalt;
  const std::size_t size = outstanding_far_end(c).size;
  TestBuffer local(size, false);
  ASSERT_TRUE(local.ok());
  std::unique_ptr<FarEnd> far;
  ASSERT_TRUE(start_far(far, outstanding_far_end(c)));
  Connection& connection = far->connection();
  MemoryRegion* region = connection.register_region(local.data(), size);
  ASSERT_NE(region, nullptr);
  ASSERT_TRUE(c.far_halted_first ? far->halt() : far->linger());

  std::vector<TransferHandle> handles(kOutstandingRequests);
  for (std::size_t i = 0; i < handles.size(); ++i) {
    const std::size_t at = i * kOutstandingBytes;
    const std::int32_t status =
        i % 2 == 0 ? connection.post_write(local.at(at), kOutstandingBytes, region, far->region().addr + at,
                                           far->region().rkey, &handles[i])
                   : connection.post_read(local.at(at), kOutstandingBytes, region, far->region().addr + at,
                                          far->region().rkey, &handles[i]);
    ASSERT_EQ(status, 0) << "posting request " << i;
  }
  far->kill();
  const auto killed = Clock::now();
  std::vector<std::int32_t> statuses;
  for (TransferHandle handle : handles) {
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - killed);
    const auto left = std::max<std::chrono::milliseconds::rep>(0, (kHandlesEndWithin - spent).count());
    statuses.push_back(connection.wait(handle, static_cast<std::uint32_t>(left)));
  }
  const auto took = Clock::now() - killed;
  ASSERT_TRUE(far->ended_by_kill());

  EXPECT_LE(took, kHandlesEndWithin + std::chrono::milliseconds(100)) << "handles outlived the far end this long";
  std::size_t failed = 0;
  for (std::size_t i = 0; i < statuses.size(); ++i) {
    if (statuses[i] == 0) continue;
    ++failed;
    // Just the first of a kind, or a thousand lines say one thing.
    if (statuses[i] != -ECONNRESET) {
      ADD_FAILURE() << "request " << i << " ended with " << statuses[i] << ", not the far end's death";
      break;
    }
  }
  // Cross-memory attach needs nothing of the target's CPU: a halted far end
  // is served all the same. Elsewhere the target's progress moves the bytes.
  if (c.far_halted_first && !setup().cross_memory()) {
    EXPECT_EQ(failed, statuses.size()) << "requests to a halted far end that completed";
  } else if (c.far_halted_first) {
    EXPECT_EQ(failed, 0u) << "requests to a halted far end that its link should have served";
  }

  // Once the end is known, nothing waits on the dead far end again; the
  // failed handles keep their outcome until released.
  TransferHandle untouched{kUntouched};
  if (failed == 0) {
    // Every request completed before the kill, so no handle told of it, and
    // this end may not have seen the far end go yet: a later call tells, soon.
    std::int32_t status = 0;
    const auto until = Clock::now() + std::chrono::seconds(1);
    while (status == 0 && Clock::now() < until) {
      status = connection.write(local.data(), 16, region, far->region().addr, far->region().rkey);
    }
    EXPECT_TRUE(status == -ECONNRESET || status == -ENOTCONN) << status;
  }
  EXPECT_EQ(connection.post_write(local.data(), 16, region, far->region().addr, far->region().rkey, &untouched),
            -ENOTCONN);
  EXPECT_EQ(connection.post_read(local.data(), 16, region, far->region().addr, far->region().rkey, &untouched),
            -ENOTCONN);
  EXPECT_EQ(untouched.id, kUntouched);
  EXPECT_EQ(connection.read(local.data(), 16, region, far->region().addr, far->region().rkey), -ENOTCONN);
  std::size_t changed = 0;
  std::size_t unreleased = 0;
  for (std::size_t i = 0; i < handles.size(); ++i) {
    if (connection.test(handles[i]) != statuses[i]) ++changed;
    if (connection.release(handles[i]) != 0) ++unreleased;
  }
  EXPECT_EQ(changed, 0u) << "handles whose outcome changed";
  EXPECT_EQ(unreleased, 0u) << "ended handles that could not be released";
}

INSTANTIATE_TEST_SUITE_P(Outstanding, FarEndKilledWithTransfersOutstanding,
                         ::testing::Combine(::testing::ValuesIn(every_setup()), ::testing::ValuesIn(kOutstandingCases)),
                         row_over_setup<OutstandingCase>);

// ---- time limits ----

// A far end that takes no part at all: the intra-host link needs nothing of
// it, libfabric's progress does, and there every wait on it ends at its limit.
class HaltedFarEnd : public OverLink<LinkSetup> {
 protected:
  static constexpr std::chrono::milliseconds kOpLimit{400};
  static constexpr std::chrono::milliseconds kIoLimit{500};
  void adjust(Settings& settings) const override {
    settings.op_timeout = kOpLimit;
    settings.io_timeout = kIoLimit;
  }
  // The far end keeps the suite's limits: once resumed it must still be
  // waiting for its next command.
  void adjust_far(Settings&) const override {}
  std::vector<FarEndOrder> far_ends_of_cases(const LinkSetup& setup) const override {
    if (!setup.far_end_halts()) return {};
    const std::string name = std::string("Over") + setup.name;
    return {{name, transfers_far_end()}, {name, transfers_far_end()}, {name, deregistration_far_end()}};
  }
  static constexpr std::size_t kHalf = 64 * 1024;
  static FarEndPlan transfers_far_end() { return {2 * kHalf, 8, "", true}; }
  static FarEndPlan deregistration_far_end() { return {kHalf, 9, "", true}; }
};

TEST_P(HaltedFarEnd, TransfersCompleteOrTimeOutAtTheirLimitAndEndTheConnection) {
  if (!setup().far_end_halts()) GTEST_SKIP() << kCannotHalt;
  TestBuffer local(2 * kHalf, false);
  ASSERT_TRUE(local.ok());
  const std::vector<std::uint8_t> local_bytes = seeded_bytes(2 * kHalf, 7);
  local.store(local_bytes);
  std::unique_ptr<FarEnd> far;
  ASSERT_TRUE(start_far(far, transfers_far_end()));
  Connection& connection = far->connection();
  MemoryRegion* region = connection.register_region(local.data(), 2 * kHalf);
  ASSERT_NE(region, nullptr);
  ASSERT_TRUE(far->halt());

  // The write goes to the far region's first half, the read comes from its
  // second.
  const Clock::time_point posted = Clock::now();
  TransferHandle write;
  TransferHandle read;
  ASSERT_EQ(connection.post_write(local.data(), kHalf, region, far->region().addr, far->region().rkey, &write), 0);
  ASSERT_EQ(connection.post_read(local.at(kHalf), kHalf, region, far->region().addr + kHalf, far->region().rkey,
                                 &read),
            0);
  if (setup().cross_memory()) {
    EXPECT_EQ(connection.wait(write, 1000), 0);
    EXPECT_EQ(connection.wait(read, 1000), 0);
    EXPECT_EQ(connection.release(write), 0);
    EXPECT_EQ(connection.release(read), 0);
    const std::vector<std::uint8_t> far_bytes = seeded_bytes(2 * kHalf, 8);
    std::vector<std::uint8_t> expected = local_bytes;
    std::copy(far_bytes.begin() + kHalf, far_bytes.end(), expected.begin() + kHalf);
    EXPECT_TRUE(local.contents() == expected) << "the read from a halted far end";
    ASSERT_TRUE(far->resume());
    expected = far_bytes;
    std::copy_n(local_bytes.begin(), kHalf, expected.begin());
    EXPECT_TRUE(far->bytes() == expected) << "the write to a halted far end";
    EXPECT_TRUE(far->quit());
    return;
  }
  // In flight meanwhile: its buffers are still the provider's.
  EXPECT_EQ(connection.wait(write, 50), -EINPROGRESS);
  EXPECT_EQ(connection.release(write), -EBUSY);
  const std::int32_t write_status = connection.wait(write, static_cast<std::uint32_t>(kOpLimit.count() + 5000));
  const std::int64_t took_ms = ms_since(posted);
  EXPECT_EQ(write_status, -ETIMEDOUT);
  EXPECT_GE(took_ms, kOpLimit.count() * 9 / 10) << "ms until the write failed";
  EXPECT_LE(took_ms, kOpLimit.count() + 2000) << "ms until the write failed";
  // The connection ended with it, which ends the other request at once.
  const std::int32_t read_status = connection.wait(read, 1000);
  EXPECT_TRUE(read_status == -ETIMEDOUT || read_status == -ENOTCONN) << "the read ended with " << read_status;
  TransferHandle untouched{kUntouched};
  EXPECT_EQ(connection.post_write(local.data(), 16, region, far->region().addr, far->region().rkey, &untouched),
            -ENOTCONN);
  EXPECT_EQ(untouched.id, kUntouched);
  EXPECT_EQ(connection.read(local.data(), 16, region, far->region().addr, far->region().rkey), -ENOTCONN);
  EXPECT_EQ(connection.test(write), -ETIMEDOUT);
  EXPECT_EQ(connection.release(write), 0);
  EXPECT_EQ(connection.release(read), 0);
  far->kill();
  EXPECT_TRUE(far->ended_by_kill());
}

// Nobody looks at the handle: the progress thread, or in caller mode the
// application's progress() calls, find it past its limit all the same, and
// the connection ends with it.
TEST_P(HaltedFarEnd, ATransferNobodyLooksAtEndsTheConnectionAtItsLimit) {
  if (!setup().far_end_halts()) GTEST_SKIP() << kCannotHalt;
  if (setup().cross_memory()) GTEST_SKIP() << "the intra-host link serves a halted far end";
  TestBuffer local(kHalf, false);
  ASSERT_TRUE(local.ok());
  std::unique_ptr<FarEnd> far;
  ASSERT_TRUE(start_far(far, transfers_far_end()));
  Connection& connection = far->connection();
  MemoryRegion* region = connection.register_region(local.data(), kHalf);
  ASSERT_NE(region, nullptr);
  ASSERT_TRUE(far->halt());

  TransferHandle write;
  ASSERT_EQ(connection.post_write(local.data(), kHalf, region, far->region().addr, far->region().rkey, &write), 0);
  const Clock::time_point looked_after = Clock::now() + kOpLimit + std::chrono::milliseconds(1000);
  while (Clock::now() < looked_after) {
    if (setup().caller()) {
      connection.progress();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  TransferHandle untouched{kUntouched};
  EXPECT_EQ(connection.post_write(local.data(), 16, region, far->region().addr, far->region().rkey, &untouched),
            -ENOTCONN)
      << "the connection outlived a transfer past its limit";
  EXPECT_EQ(untouched.id, kUntouched);
  EXPECT_EQ(connection.test(write), -ETIMEDOUT);
  EXPECT_EQ(connection.release(write), 0);
  far->kill();
  EXPECT_TRUE(far->ended_by_kill());
}

// Deregistering a region the far end may reach: the intra-host link withdraws
// it alone, at once; over libfabric only the far end can release it, and one
// that does not answer within CVT_IO_TIMEOUT_MS ends the connection.
TEST_P(HaltedFarEnd, DeregistrationReturnsOrEndsTheConnectionAtItsLimit) {
  if (!setup().far_end_halts()) GTEST_SKIP() << kCannotHalt;
  constexpr std::size_t kSize = kHalf;
  TestBuffer exposed(kSize, false);
  TestBuffer landing(kSize, false);
  ASSERT_TRUE(exposed.ok() && landing.ok());
  std::unique_ptr<FarEnd> far;
  ASSERT_TRUE(start_far(far, deregistration_far_end()));
  Connection& connection = far->connection();
  MemoryRegion* exposed_region = connection.register_region(exposed.data(), kSize);
  MemoryRegion* landing_region = connection.register_region(landing.data(), kSize);
  ASSERT_NE(exposed_region, nullptr);
  ASSERT_NE(landing_region, nullptr);
  ASSERT_TRUE(far->halt());

  const Clock::time_point start = Clock::now();
  connection.deregister_region(exposed_region);
  const std::int64_t took_ms = ms_since(start);
  const std::int32_t read = connection.read(landing.data(), kSize, landing_region, far->region().addr,
                                            far->region().rkey);
  if (setup().cross_memory()) {
    EXPECT_LT(took_ms, kIoLimit.count() / 2) << "ms the withdrawal waited for a halted far end";
    // Nothing ended, and the halted far end's memory is still served.
    EXPECT_EQ(read, 0);
    EXPECT_TRUE(landing.contents() == seeded_bytes(kSize, 9));
    ASSERT_TRUE(far->resume());
    EXPECT_TRUE(far->quit());
    return;
  }
  EXPECT_GE(took_ms, kIoLimit.count() * 9 / 10) << "ms until the withdrawal gave up";
  EXPECT_LE(took_ms, kIoLimit.count() + 2000) << "ms until the withdrawal gave up";
  EXPECT_EQ(read, -ENOTCONN) << "the connection outlived a withdrawal nobody answered";
  far->kill();
  EXPECT_TRUE(far->ended_by_kill());
}

INSTANTIATE_TEST_SUITE_P(TimeLimits, HaltedFarEnd, ::testing::ValuesIn(every_setup()), over_setup);

}  // namespace
}  // namespace cvt_conformance
