// One-sided reads and writes: the bytes that arrive, the bytes that must not
// change, and the accesses that must be refused.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "support/loopback_pair.h"
#include "support/test_buffer.h"

namespace {

using corvane::transport::Connection;
using corvane::transport::MemoryRegion;
using cvt_test::TestBuffer;

constexpr std::size_t kGuard = 64;

// What the server end tells the client about one of its regions, sent over
// the connection as an application would.
struct Descriptor {
  std::uint64_t addr;
  std::uint32_t rkey;
};

bool publish(Connection& owner, Connection& peer, void* address, MemoryRegion* region, Descriptor* out) {
  Descriptor sent{reinterpret_cast<std::uintptr_t>(address), owner.get_remote_key(region)};
  return owner.send_all(&sent, sizeof sent) == 0 && peer.recv_all(out, sizeof *out) == 0;
}

std::int32_t transfer(bool is_read, Connection& c, void* local, std::size_t size, MemoryRegion* mr,
                      std::uint64_t remote, std::uint32_t rkey) {
  return is_read ? c.read(local, size, mr, remote, rkey) : c.write(local, size, mr, remote, rkey);
}

struct Size {
  std::size_t bytes;
  std::size_t offset;  // from the start of the registered range, on both ends
};

using DataCase = std::tuple<bool, bool, bool, Size>;  // read, local on GPU, remote on GPU, size

class TransferData : public ::testing::TestWithParam<DataCase> {};

TEST_P(TransferData, ArrivesIntactAndTouchesNothingElse) {
  const auto [is_read, local_gpu, remote_gpu, size] = GetParam();
  cvt_test::Pair pair = cvt_test::make_pair();
  ASSERT_NE(pair.client, nullptr);
  ASSERT_NE(pair.server, nullptr);
  const std::size_t span = kGuard + size.offset + size.bytes + kGuard;
  TestBuffer local(span, local_gpu);
  TestBuffer remote(span, remote_gpu);
  ASSERT_TRUE(local.ok() && remote.ok());
  local.fill(1);
  remote.fill(2);
  MemoryRegion* local_mr = pair.client->register_region(local.data(), span);
  MemoryRegion* remote_mr = pair.server->register_region(remote.data(), span);
  ASSERT_NE(local_mr, nullptr);
  ASSERT_NE(remote_mr, nullptr);
  Descriptor e{};
  ASSERT_TRUE(publish(*pair.server, *pair.client, remote.data(), remote_mr, &e));

  const std::size_t at = kGuard + size.offset;
  ASSERT_EQ(transfer(is_read, *pair.client, local.at(at), size.bytes, local_mr, e.addr + at, e.rkey), 0);

  std::vector<std::uint8_t> source = TestBuffer::pattern(span, is_read ? 2 : 1);
  std::vector<std::uint8_t> expected = TestBuffer::pattern(span, is_read ? 1 : 2);
  std::copy_n(source.begin() + static_cast<std::ptrdiff_t>(at), size.bytes,
              expected.begin() + static_cast<std::ptrdiff_t>(at));
  std::vector<std::uint8_t> destination = is_read ? local.contents() : remote.contents();
  EXPECT_TRUE(destination == expected) << "destination differs from the source range or its guards changed";
  std::vector<std::uint8_t> unchanged = is_read ? remote.contents() : local.contents();
  EXPECT_TRUE(unchanged == source) << "the source side changed";
}

std::string data_case_name(const ::testing::TestParamInfo<DataCase>& info) {
  const auto [is_read, local_gpu, remote_gpu, size] = info.param;
  return std::string(is_read ? "Read" : "Write") + (local_gpu ? "LocalGpu" : "LocalHost") +
         (remote_gpu ? "RemoteGpu" : "RemoteHost") + std::to_string(size.bytes) + "At" +
         std::to_string(size.offset);
}

INSTANTIATE_TEST_SUITE_P(AllDirections, TransferData,
                         ::testing::Combine(::testing::Bool(), ::testing::Bool(), ::testing::Bool(),
                                            ::testing::Values(Size{1, 0}, Size{1000, 0}, Size{1000, 3},
                                                              Size{1u << 20, 0}, Size{16u << 20, 0})),
                         data_case_name);

// ---- refused accesses ----

constexpr std::size_t kRefusedSize = 4096;

// A connected pair with a registered buffer on each end; the server's is the
// target whose bytes must never change through a refused access.
class Refused : public ::testing::Test {
 protected:
  void SetUp() override {
    pair_ = cvt_test::make_pair();
    ASSERT_NE(pair_.client, nullptr);
    ASSERT_NE(pair_.server, nullptr);
    local_.fill(3);
    target_.fill(4);
    local_mr_ = pair_.client->register_region(local_.data(), kRefusedSize);
    target_mr_ = pair_.server->register_region(target_.data(), kRefusedSize);
    ASSERT_NE(local_mr_, nullptr);
    ASSERT_NE(target_mr_, nullptr);
    ASSERT_TRUE(publish(*pair_.server, *pair_.client, target_.data(), target_mr_, &e_));
  }

  void expect_target_untouched() {
    EXPECT_TRUE(target_.contents() == TestBuffer::pattern(kRefusedSize, 4)) << "target memory changed";
  }
  // A refused caller's mistake costs nothing: the next good access works.
  void expect_connection_still_works() {
    EXPECT_EQ(pair_.client->read(local_.data(), 16, local_mr_, e_.addr, e_.rkey), 0);
  }

  // The buffers outlive the connections that registered them.
  TestBuffer local_{kRefusedSize, false};
  TestBuffer target_{kRefusedSize, false};
  cvt_test::Pair pair_;
  Descriptor e_{};
  MemoryRegion* local_mr_ = nullptr;
  MemoryRegion* target_mr_ = nullptr;
};

struct RefusedCase {
  const char* name;
  std::int64_t remote_shift;  // added to the target's address
  std::uint32_t key_flip;     // xored into the key
  std::size_t size;
  std::int32_t status;
};

class RefusedAccess : public Refused, public ::testing::WithParamInterface<std::tuple<bool, RefusedCase>> {};

TEST_P(RefusedAccess, FailsBeforeAnythingIsSent) {
  const auto [is_read, c] = GetParam();
  std::uint64_t remote = e_.addr + static_cast<std::uint64_t>(c.remote_shift);
  EXPECT_EQ(transfer(is_read, *pair_.client, local_.data(), c.size, local_mr_, remote, e_.rkey ^ c.key_flip),
            c.status);
  expect_target_untouched();
  expect_connection_still_works();
}

const RefusedCase kRefusedCases[] = {
    {"WrongKey", 0, 0x5a5a5a5a, 16, -EACCES},
    {"PastTheEnd", kRefusedSize - 8, 0, 16, -EACCES},
    {"BeforeTheStart", -8, 0, 16, -EACCES},
    {"LargerThanTheRegion", 0, 0, kRefusedSize + 1, -EINVAL},  // the local range is checked first
    {"AddressWrapsAround", -static_cast<std::int64_t>(kRefusedSize) * 1024, 0, 16, -EACCES},
};

INSTANTIATE_TEST_SUITE_P(KeysAndBounds, RefusedAccess,
                         ::testing::Combine(::testing::Bool(), ::testing::ValuesIn(kRefusedCases)),
                         [](const ::testing::TestParamInfo<std::tuple<bool, RefusedCase>>& param) {
                           return std::string(std::get<0>(param.param) ? "Read" : "Write") +
                                  std::get<1>(param.param).name;
                         });

TEST_F(Refused, LocalRangeOutsideItsRegion) {
  EXPECT_EQ(pair_.client->write(local_.at(kRefusedSize - 8), 16, local_mr_, e_.addr, e_.rkey), -EINVAL);
  EXPECT_EQ(pair_.client->write(local_.data(), 16, nullptr, e_.addr, e_.rkey), -EINVAL);
  EXPECT_EQ(pair_.client->write(local_.data(), 0, local_mr_, e_.addr, e_.rkey), -EINVAL);
  expect_target_untouched();
  expect_connection_still_works();
}

TEST_F(Refused, DeregisteredRegion) {
  pair_.server->deregister_region(target_mr_);
  // The peer learns of the release before anything the owner sends after it.
  char done = 1;
  ASSERT_EQ(pair_.server->send_all(&done, 1), 0);
  ASSERT_EQ(pair_.client->recv_all(&done, 1), 0);
  EXPECT_EQ(pair_.client->write(local_.data(), 16, local_mr_, e_.addr, e_.rkey), -EACCES);
  EXPECT_EQ(pair_.client->read(local_.data(), 16, local_mr_, e_.addr, e_.rkey), -EACCES);
  expect_target_untouched();
}

TEST_F(Refused, RegionOfAnotherConnection) {
  cvt_test::Pair other = cvt_test::make_pair();
  ASSERT_NE(other.client, nullptr);
  ASSERT_NE(other.server, nullptr);
  TestBuffer foreign(kRefusedSize, false);
  foreign.fill(5);
  MemoryRegion* foreign_mr = other.server->register_region(foreign.data(), kRefusedSize);
  ASSERT_NE(foreign_mr, nullptr);
  Descriptor e{};
  ASSERT_TRUE(publish(*other.server, *other.client, foreign.data(), foreign_mr, &e));
  // The other pair's client can reach it; this pair's client cannot.
  TestBuffer landing(16, false);
  MemoryRegion* landing_mr = other.client->register_region(landing.data(), 16);
  ASSERT_NE(landing_mr, nullptr);
  EXPECT_EQ(other.client->read(landing.data(), 16, landing_mr, e.addr, e.rkey), 0);
  EXPECT_EQ(pair_.client->write(local_.data(), 16, local_mr_, e.addr, e.rkey), -EACCES);
  EXPECT_TRUE(foreign.contents() == TestBuffer::pattern(kRefusedSize, 5));
  // Nor may a local region of one connection serve another.
  EXPECT_EQ(other.client->write(local_.data(), 16, local_mr_, e.addr, e.rkey), -EINVAL);
  EXPECT_TRUE(foreign.contents() == TestBuffer::pattern(kRefusedSize, 5));
  expect_connection_still_works();
}

TEST_F(Refused, EveryCallFailsAtOnceAfterThePeerIsGone) {
  pair_.server.reset();
  std::int32_t status = pair_.client->write(local_.data(), 16, local_mr_, e_.addr, e_.rkey);
  EXPECT_NE(status, 0);
  char byte = 0;
  EXPECT_NE(pair_.client->recv_all(&byte, 1), 0);
}

// ---- regions ----

TEST(Regions, KeysAreDistinctAndNotDerivedFromAddressOrOrder) {
  cvt_test::Pair pair = cvt_test::make_pair();
  ASSERT_NE(pair.client, nullptr);
  std::vector<std::uint8_t> memory(64 * 256);
  std::vector<std::uint32_t> keys;
  for (std::size_t i = 0; i < 64; ++i) {
    MemoryRegion* mr = pair.client->register_region(memory.data() + i * 256, 256);
    ASSERT_NE(mr, nullptr);
    std::uint32_t key = pair.client->get_remote_key(mr);
    EXPECT_NE(key, static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(memory.data() + i * 256)));
    keys.push_back(key);
  }
  EXPECT_EQ(std::set<std::uint32_t>(keys.begin(), keys.end()).size(), keys.size()) << "keys repeat";
  std::size_t steps_of_one = 0;
  for (std::size_t i = 1; i < keys.size(); ++i) steps_of_one += keys[i] - keys[i - 1] == 1 ? 1 : 0;
  EXPECT_LT(steps_of_one, keys.size() / 2) << "keys are sequential";
}

TEST(Regions, BadRangesAreRefused) {
  cvt_test::Pair pair = cvt_test::make_pair();
  ASSERT_NE(pair.client, nullptr);
  char byte = 0;
  EXPECT_EQ(pair.client->register_region(nullptr, 16), nullptr);
  EXPECT_EQ(pair.client->register_region(&byte, 0), nullptr);
  EXPECT_EQ(pair.client->register_region(&byte, ~std::uint64_t{0}), nullptr);
}

TEST(Regions, ReleasingNullForeignOrReleasedRegionsIsHarmless) {
  cvt_test::Pair pair = cvt_test::make_pair();
  ASSERT_NE(pair.client, nullptr);
  ASSERT_NE(pair.server, nullptr);
  std::vector<std::uint8_t> memory(1000);
  MemoryRegion* mine = pair.client->register_region(memory.data(), memory.size());
  MemoryRegion* theirs = pair.server->register_region(memory.data(), memory.size());
  ASSERT_NE(mine, nullptr);
  ASSERT_NE(theirs, nullptr);
  pair.client->deregister_region(nullptr);
  pair.client->deregister_region(theirs);
  EXPECT_NE(pair.server->get_remote_key(theirs), 0u) << "a foreign release touched the owner's region";
  pair.client->deregister_region(mine);
  pair.client->deregister_region(mine);
  EXPECT_EQ(pair.client->get_remote_key(mine), 0u);
}

TEST(Regions, RegistrationStandsWhenThePeerHasGone) {
  // Either end may finish and leave while the other still registers.
  std::vector<std::uint8_t> memory(1000);
  cvt_test::Pair pair = cvt_test::make_pair();
  ASSERT_NE(pair.server, nullptr);
  pair.client.reset();
  char byte = 0;
  ASSERT_NE(pair.server->recv_all(&byte, 1), 0);
  MemoryRegion* mr = pair.server->register_region(memory.data(), memory.size());
  ASSERT_NE(mr, nullptr);
  EXPECT_NE(pair.server->get_remote_key(mr), 0u);
  pair.server->deregister_region(mr);
  EXPECT_EQ(pair.server->get_remote_key(mr), 0u);
}

TEST(Regions, DestroyingAConnectionReleasesItsRegions) {
  // Leak checkers see anything left behind.
  cvt_test::Pair pair = cvt_test::make_pair();
  ASSERT_NE(pair.client, nullptr);
  std::vector<std::uint8_t> memory(1 << 16);
  for (int i = 0; i < 8; ++i) ASSERT_NE(pair.client->register_region(memory.data(), memory.size()), nullptr);
}

// ---- both ends at once ----

TEST(Concurrency, BothEndsWriteToEachOtherFromTwoThreads) {
  cvt_test::Pair pair = cvt_test::make_pair();
  ASSERT_NE(pair.client, nullptr);
  ASSERT_NE(pair.server, nullptr);
  constexpr std::size_t kSize = 64 * 1024;
  constexpr int kRounds = 200;
  struct End {
    Connection* c;
    TestBuffer out{kSize, false};
    TestBuffer in{kSize, true};
    MemoryRegion* out_mr = nullptr;
    MemoryRegion* in_mr = nullptr;
    Descriptor peer{};
    std::uint32_t seed = 0;
    int failures = 0;
  };
  End ends[2];
  ends[0].c = pair.client.get();
  ends[1].c = pair.server.get();
  for (int i = 0; i < 2; ++i) {
    ends[i].seed = static_cast<std::uint32_t>(10 + i);
    ends[i].out.fill(ends[i].seed);
    ends[i].out_mr = ends[i].c->register_region(ends[i].out.data(), kSize);
    ends[i].in_mr = ends[i].c->register_region(ends[i].in.data(), kSize);
    ASSERT_NE(ends[i].out_mr, nullptr);
    ASSERT_NE(ends[i].in_mr, nullptr);
  }
  ASSERT_TRUE(publish(*ends[1].c, *ends[0].c, ends[1].in.data(), ends[1].in_mr, &ends[0].peer));
  ASSERT_TRUE(publish(*ends[0].c, *ends[1].c, ends[0].in.data(), ends[0].in_mr, &ends[1].peer));
  auto run = [](End& end) {
    for (int round = 0; round < kRounds; ++round) {
      std::size_t offset = static_cast<std::size_t>(round) * 97 % (kSize / 2);
      if (end.c->write(end.out.at(offset), kSize / 2, end.out_mr, end.peer.addr + offset, end.peer.rkey) != 0) {
        ++end.failures;
      }
      char token = 1;
      if (end.c->send_all(&token, 1) != 0 || end.c->recv_all(&token, 1) != 0) ++end.failures;
    }
  };
  std::thread server_thread(run, std::ref(ends[1]));
  run(ends[0]);
  server_thread.join();
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(ends[i].failures, 0);
    // The last write of the other end landed at its final offset.
    std::size_t offset = static_cast<std::size_t>(kRounds - 1) * 97 % (kSize / 2);
    std::vector<std::uint8_t> sent = TestBuffer::pattern(kSize, ends[1 - i].seed);
    std::vector<std::uint8_t> got = ends[i].in.contents();
    EXPECT_TRUE(std::equal(sent.begin() + static_cast<std::ptrdiff_t>(offset),
                           sent.begin() + static_cast<std::ptrdiff_t>(offset + kSize / 2),
                           got.begin() + static_cast<std::ptrdiff_t>(offset)));
  }
}

}  // namespace
