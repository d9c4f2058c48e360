// Small transfers into a peer in another process of this host that drives
// progress: the intra-host link hands them to the peer's process through a
// ring both map, and the peer copies. Larger ones, and every one once the
// peer stops driving progress, the initiator copies itself. Either way the
// bytes must be exact, and nothing around them may change.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/assertions.h"
#include "support/child_process.h"
#include "support/peer_process.h"
#include "support/peer_protocol.h"
#include "support/seeded_bytes.h"
#include "support/test_buffer.h"

namespace {

using corvane::transport::Connection;
using corvane::transport::Context;
using corvane::transport::MemoryRegion;
using cvt_multiprocess::Peer;
using cvt_test::seeded_bytes;
using cvt_test::TestBuffer;

constexpr std::size_t kGuard = 64;
constexpr std::size_t kSpan = 16384;
constexpr std::size_t kRegion = kGuard + kSpan + kGuard;
constexpr std::uint64_t kLocalSeed = 11;
constexpr std::uint64_t kPeerSeed = 12;
// Rounds of the transfer while the peer drives progress; more, while it
// still does, until one went through its ring, as a peer descheduled past
// the claim time has its requests claimed back.
constexpr int kRounds = 50;
constexpr std::uint32_t kDriveMs = 1000;
constexpr std::chrono::milliseconds kRoundsWithin(800);

struct RingCase {
  const char* name;
  bool is_read;
  std::size_t bytes;
  std::size_t offset;  // past the guard, on both ends
  bool carried;        // small enough for the peer's ring
};

void PrintTo(const RingCase& c, std::ostream* out) { *out << c.name; }

const RingCase kCases[] = {
    {"WriteOneByte", false, 1, 0, true},
    {"Write1000At3", false, 1000, 3, true},
    // A ring slot holds 8,128 bytes of a request.
    {"WriteLargestCarried", false, 8128, 0, true},
    {"WriteOneMore", false, 8129, 0, false},
    {"Read8At5", true, 8, 5, true},
    {"ReadLargestCarriedAt1", true, 8128, 1, true},
    {"ReadOneMore", true, 8129, 0, false},
};

// A cvt_peer child serving a region of kRegion bytes, and this end's own
// region of as many, filled with seeded bytes.
class RingPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    context_ = Context::create(corvane::transport::settings_from_environment());
    ASSERT_NE(context_, nullptr);
    cvt_multiprocess::PeerSpec spec;
    spec.program = CVT_PEER_PATH;
    spec.size = kRegion;
    spec.seed = kPeerSeed;
    spec.context = context_.get();
    spec.environment = cvt_test::inherited_environment(peer_settings());
    ASSERT_TRUE(cvt_test::succeeded(cvt_multiprocess::start_peer(peer_, true, spec)));
    if (peer_.connection->link_name() != "cma") GTEST_SKIP() << "only the intra-host link has a ring";
    ASSERT_TRUE(local_.ok());
    local_.store(local_bytes_);
    region_ = peer_.connection->register_region(local_.data(), kRegion);
    ASSERT_NE(region_, nullptr);
  }
  // The child's settings, as CVT_* variables.
  virtual std::vector<std::string> peer_settings() const { return {}; }

  Connection& connection() { return *peer_.connection; }

  std::unique_ptr<Context> context_;
  Peer peer_;
  TestBuffer local_{kRegion, false};
  const std::vector<std::uint8_t> local_bytes_ = seeded_bytes(kRegion, kLocalSeed);
  MemoryRegion* region_ = nullptr;
};

class PeerDrivesProgress : public RingPeer, public ::testing::WithParamInterface<RingCase> {};

std::int32_t transfer(const RingCase& c, Connection& connection, void* local, MemoryRegion* region,
                      std::uint64_t remote, std::uint32_t rkey) {
  return c.is_read ? connection.read(local, c.bytes, region, remote, rkey)
                   : connection.write(local, c.bytes, region, remote, rkey);
}

TEST_P(PeerDrivesProgress, SmallTransfersGoThroughItsRingAndMoveExactlyTheirBytes) {
  const RingCase& c = GetParam();
  Connection& connection = this->connection();
  Peer& peer = peer_;
  TestBuffer& local = local_;
  MemoryRegion* region = region_;
  const std::vector<std::uint8_t>& local_bytes = local_bytes_;
  const std::vector<std::uint8_t> peer_start = seeded_bytes(kRegion, kPeerSeed);
  const std::size_t at = kGuard + c.offset;

  const std::uint8_t command = cvt_multiprocess::kDriveProgress;
  ASSERT_EQ(connection.send_all(&command, 1), 0);
  ASSERT_EQ(connection.send_all(&kDriveMs, sizeof kDriveMs), 0);
  std::uint8_t mark = 0;
  ASSERT_EQ(connection.recv_all(&mark, 1), 0);
  const auto started = std::chrono::steady_clock::now();
  for (int round = 0; round < kRounds || (c.carried && connection.counters().carried_by_peer == 0 &&
                                          std::chrono::steady_clock::now() - started < kRoundsWithin);
       ++round) {
    ASSERT_EQ(transfer(c, connection, local.at(at), region, peer.region.addr + at, peer.region.rkey), 0)
        << "round " << round;
  }
  const std::uint64_t carried = connection.counters().carried_by_peer;
  ASSERT_EQ(connection.recv_all(&mark, 1), 0);
  if (c.carried) {
    EXPECT_GT(carried, 0u) << "no transfer went through the peer's ring";
  } else {
    EXPECT_EQ(carried, 0u) << "a transfer larger than a ring slot went through the ring";
  }

  const std::vector<std::uint8_t>& source = c.is_read ? peer_start : local_bytes;
  std::vector<std::uint8_t> expected = c.is_read ? local_bytes : peer_start;
  std::copy_n(source.begin() + static_cast<std::ptrdiff_t>(at), c.bytes,
              expected.begin() + static_cast<std::ptrdiff_t>(at));
  const auto expect_exact = [&](const char* when) {
    std::vector<std::uint8_t> peer_now;
    ASSERT_EQ(cvt_multiprocess::request_report(connection, kRegion, peer_now), 0);
    const std::vector<std::uint8_t> local_now = local.contents();
    EXPECT_TRUE((c.is_read ? local_now : peer_now) == expected)
        << when << ": the destination differs from the source range, or bytes around it changed";
    EXPECT_TRUE((c.is_read ? peer_now : local_now) == source) << when << ": the source changed";
  };
  expect_exact("while the peer drove progress");
  if (c.is_read) local.store(local_bytes);
  // The peer no longer drives progress: the initiator copies, at once or
  // once it has claimed back what the peer did not take.
  ASSERT_EQ(transfer(c, connection, local.at(at), region, peer.region.addr + at, peer.region.rkey), 0);
  expect_exact("once it stopped");
  EXPECT_EQ(connection.counters().failed(), 0u);

  EXPECT_EQ(cvt_multiprocess::request_quit(connection), 0);
  const cvt_test::ProcessEnd end = peer.process().wait(std::chrono::seconds(20));
  EXPECT_TRUE(end.exited_with(cvt_multiprocess::kExitQuit)) << "peer: " << end.describe();
}

// A peer whose application calls nothing of the library (it waits to be
// killed), but which has a progress thread: asked once over the stream, the
// thread drains the ring for a while, and keeps at it while requests come.
class PeerWithAProgressThread : public RingPeer {
  std::vector<std::string> peer_settings() const override { return {"CVT_PROGRESS=thread"}; }
};

TEST_F(PeerWithAProgressThread, DrainsItsRingOnceAskedWhileItsApplicationCallsNothing) {
  Connection& connection = this->connection();
  Peer& peer = peer_;
  TestBuffer& local = local_;
  MemoryRegion* region = region_;
  const std::vector<std::uint8_t>& local_bytes = local_bytes_;
  const std::uint8_t stall = cvt_multiprocess::kStall;
  ASSERT_EQ(connection.send_all(&stall, 1), 0);

  const RingCase c{"Write1000", false, 1000, 0, true};
  const auto started = std::chrono::steady_clock::now();
  std::size_t last = 0;
  while (connection.counters().carried_by_peer == 0 &&
         std::chrono::steady_clock::now() - started < std::chrono::seconds(2)) {
    last = (last + 1) % 64;
    ASSERT_EQ(transfer(c, connection, local.at(kGuard + last), region, peer.region.addr + kGuard, peer.region.rkey),
              0);
  }
  EXPECT_GT(connection.counters().carried_by_peer, 0u);
  // Read back through the same thread: the bytes of the last write.
  std::vector<std::uint8_t> back(c.bytes + 2 * kGuard, 0);
  MemoryRegion* back_region = connection.register_region(back.data(), back.size());
  ASSERT_NE(back_region, nullptr);
  ASSERT_EQ(connection.read(back.data() + kGuard, c.bytes, back_region, peer.region.addr + kGuard, peer.region.rkey),
            0);
  EXPECT_TRUE(std::equal(back.begin() + static_cast<std::ptrdiff_t>(kGuard),
                         back.begin() + static_cast<std::ptrdiff_t>(kGuard + c.bytes),
                         local_bytes.begin() + static_cast<std::ptrdiff_t>(kGuard + last)))
      << "the peer's region does not hold the last write's bytes";
  EXPECT_TRUE(std::all_of(back.begin(), back.begin() + static_cast<std::ptrdiff_t>(kGuard),
                          [](std::uint8_t b) { return b == 0; }));
  EXPECT_TRUE(std::all_of(back.end() - static_cast<std::ptrdiff_t>(kGuard), back.end(),
                          [](std::uint8_t b) { return b == 0; }));
  peer.process().kill();
}

// A target that turned its ring off (it may unmap registered memory before
// deregistering it) never copies for its peer, even while it drives
// progress; its peer's notifications go on the stream.
class PeerWithTheRingOff : public RingPeer {
  std::vector<std::string> peer_settings() const override { return {"CVT_INTRA_HOST_RING=0"}; }
};

TEST_F(PeerWithTheRingOff, IsNeverAskedToCopyAndStillGetsItsNotifications) {
  Connection& connection = this->connection();
  const std::uint8_t command = cvt_multiprocess::kDriveProgress;
  ASSERT_EQ(connection.send_all(&command, 1), 0);
  ASSERT_EQ(connection.send_all(&kDriveMs, sizeof kDriveMs), 0);
  std::uint8_t mark = 0;
  ASSERT_EQ(connection.recv_all(&mark, 1), 0);
  const RingCase c{"Write1000", false, 1000, 0, true};
  for (int round = 0; round < kRounds; ++round) {
    ASSERT_EQ(transfer(c, connection, local_.at(kGuard), region_, peer_.region.addr + kGuard, peer_.region.rkey), 0);
  }
  ASSERT_EQ(connection.recv_all(&mark, 1), 0);
  EXPECT_EQ(connection.counters().carried_by_peer, 0u);
  std::vector<std::uint8_t> peer_now;
  ASSERT_EQ(cvt_multiprocess::request_report(connection, kRegion, peer_now), 0);
  EXPECT_TRUE(std::equal(peer_now.begin() + static_cast<std::ptrdiff_t>(kGuard),
                         peer_now.begin() + static_cast<std::ptrdiff_t>(kGuard + c.bytes),
                         local_bytes_.begin() + static_cast<std::ptrdiff_t>(kGuard)));
  const char note[] = "on the stream";
  ASSERT_EQ(connection.notify(note, sizeof note), 0);
  const std::uint8_t next = cvt_multiprocess::kNextNote;
  ASSERT_EQ(connection.send_all(&next, 1), 0);
  std::uint32_t size = 0;
  ASSERT_EQ(connection.recv_all(&size, sizeof size), 0);
  ASSERT_EQ(size, sizeof note);
  std::vector<char> got(size);
  ASSERT_EQ(connection.recv_all(got.data(), size), 0);
  EXPECT_EQ(std::memcmp(got.data(), note, size), 0);
  EXPECT_EQ(cvt_multiprocess::request_quit(connection), 0);
  EXPECT_TRUE(peer_.process().wait(std::chrono::seconds(20)).exited_with(cvt_multiprocess::kExitQuit));
}

INSTANTIATE_TEST_SUITE_P(Ring, PeerDrivesProgress, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<RingCase>& param) { return std::string(param.param.name); });

}  // namespace
