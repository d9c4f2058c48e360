// Prepared block lists: blocks checked once, posted as pairs of indices,
// pairs that continue one another merged into one transfer, and the posts
// a list can no longer make refused with nothing sent.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/loopback_pair.h"
#include "support/test_buffer.h"

namespace {

using corvane::transport::BlockList;
using corvane::transport::BlockPair;
using corvane::transport::Connection;
using corvane::transport::LocalBlock;
using corvane::transport::MemoryRegion;
using corvane::transport::PeerBlock;
using corvane::transport::TransferHandle;
using corvane::transport::TransferRequest;
using cvt_test::TestBuffer;

constexpr std::uint32_t kWaitLimitMs = 10000;
constexpr std::size_t kBlock = 4096;
constexpr std::size_t kBlocks = 64;
constexpr std::size_t kGuard = kBlock;  // past the last block, never written
constexpr std::uint32_t kLocalSeed = 11;
constexpr std::uint32_t kPeerSeed = 12;

// Two ends in this process, each with a buffer of kBlocks blocks and a
// guard, registered; the client's lists describe every block of each.
class BlockLists : public ::testing::Test {
 protected:
  void SetUp() override {
    pair_ = cvt_test::make_pair();
    ASSERT_NE(pair_.client, nullptr);
    ASSERT_NE(pair_.server, nullptr);
    ASSERT_TRUE(local_.ok() && peer_.ok());
    local_.fill(kLocalSeed);
    peer_.fill(kPeerSeed);
    local_region_ = client().register_region(local_.data(), local_.size());
    peer_region_ = server().register_region(peer_.data(), peer_.size());
    ASSERT_NE(local_region_, nullptr);
    ASSERT_NE(peer_region_, nullptr);
    ASSERT_EQ(client().prepare_local_blocks(local_blocks().data(), kBlocks, &local_list_), 0);
    ASSERT_EQ(client().prepare_peer_blocks(peer_blocks().data(), kBlocks, &peer_list_), 0);
  }
  Connection& client() { return *pair_.client; }
  Connection& server() { return *pair_.server; }

  std::vector<LocalBlock> local_blocks() {
    std::vector<LocalBlock> blocks;
    for (std::size_t i = 0; i < kBlocks; ++i) blocks.push_back({local_.at(i * kBlock), kBlock, local_region_});
    return blocks;
  }
  std::vector<PeerBlock> peer_blocks() {
    std::vector<PeerBlock> blocks;
    const std::uint32_t key = server().get_remote_key(peer_region_);
    for (std::size_t i = 0; i < kBlocks; ++i) blocks.push_back({peer_address() + i * kBlock, kBlock, key});
    return blocks;
  }
  std::uint64_t peer_address() { return reinterpret_cast<std::uintptr_t>(peer_.data()); }

  // Posts and waits; the post's status, or the transfer's.
  std::int32_t post_and_wait(TransferRequest::Kind kind, const std::vector<BlockPair>& pairs) {
    TransferHandle handle{};
    const std::int32_t posted = client().post_blocks(kind, local_list_, peer_list_, pairs.data(), pairs.size(), &handle);
    if (posted != 0) return posted;
    const std::int32_t status = client().wait(handle, kWaitLimitMs);
    client().release(handle);
    return status;
  }

  // What `pairs` of `kind` leave in the buffer they write, from the bytes
  // both held before.
  std::vector<std::uint8_t> expected(TransferRequest::Kind kind, const std::vector<BlockPair>& pairs) {
    const std::vector<std::uint8_t> local = TestBuffer::pattern(local_.size(), kLocalSeed);
    const std::vector<std::uint8_t> peer = TestBuffer::pattern(peer_.size(), kPeerSeed);
    std::vector<std::uint8_t> out = kind == TransferRequest::kWrite ? peer : local;
    for (const BlockPair& pair : pairs) {
      const std::size_t from = (kind == TransferRequest::kWrite ? pair.local : pair.peer) * kBlock;
      const std::size_t to = (kind == TransferRequest::kWrite ? pair.peer : pair.local) * kBlock;
      const std::vector<std::uint8_t>& source = kind == TransferRequest::kWrite ? local : peer;
      std::copy(source.begin() + from, source.begin() + from + kBlock, out.begin() + to);
    }
    return out;
  }

  cvt_test::Pair pair_;
  TestBuffer local_{kBlocks * kBlock + kGuard, false};
  TestBuffer peer_{kBlocks * kBlock + kGuard, false};
  MemoryRegion* local_region_ = nullptr;
  MemoryRegion* peer_region_ = nullptr;
  BlockList local_list_;
  BlockList peer_list_;
};

struct PairShape {
  const char* name;
  TransferRequest::Kind kind;
  bool contiguous;  // pair i joins local i and peer i, all of them: one transfer
};

class BlockPairs : public BlockLists, public ::testing::WithParamInterface<PairShape> {};

TEST_P(BlockPairs, EveryPairMovesItsBlockAndNothingElse) {
  const PairShape shape = GetParam();
  std::vector<BlockPair> pairs;
  if (shape.contiguous) {
    for (std::uint32_t i = 0; i < kBlocks; ++i) pairs.push_back({i, i});
  } else {
    // Half the blocks, each to a slot of its own chosen at random; runs of
    // continuing pairs come and go with the shuffle.
    std::vector<std::uint32_t> slots(kBlocks);
    std::iota(slots.begin(), slots.end(), 0);
    std::shuffle(slots.begin(), slots.end(), std::mt19937(7));
    for (std::uint32_t i = 0; i < kBlocks / 2; ++i) pairs.push_back({i * 2, slots[i]});
  }
  ASSERT_EQ(post_and_wait(shape.kind, pairs), 0);
  const TestBuffer& written = shape.kind == TransferRequest::kWrite ? peer_ : local_;
  EXPECT_TRUE(written.contents() == expected(shape.kind, pairs)) << "a block missed, or bytes around it changed";
}

INSTANTIATE_TEST_SUITE_P(Shapes, BlockPairs,
                         ::testing::Values(PairShape{"ContiguousWrite", TransferRequest::kWrite, true},
                                           PairShape{"ContiguousRead", TransferRequest::kRead, true},
                                           PairShape{"ScatteredWrite", TransferRequest::kWrite, false},
                                           PairShape{"ScatteredRead", TransferRequest::kRead, false}),
                         [](const ::testing::TestParamInfo<PairShape>& param) { return std::string(param.param.name); });

// Pairs that continue one another go as one transfer: the outstanding limit
// counts it once.
TEST_F(BlockLists, ContinuingPairsCountAsOneTransfer) {
  std::vector<BlockPair> pairs;
  for (std::uint32_t i = 0; i < kBlocks; ++i) pairs.push_back({i, i});
  const std::uint64_t room = client().post_room();
  TransferHandle handle{};
  ASSERT_EQ(client().post_blocks(TransferRequest::kWrite, local_list_, peer_list_, pairs.data(), pairs.size(), &handle),
            0);
  EXPECT_EQ(client().post_room(), room - 1);
  ASSERT_EQ(client().wait(handle, kWaitLimitMs), 0);
  ASSERT_EQ(client().release(handle), 0);
  // Breaking the run in two makes two.
  std::swap(pairs[10], pairs[11]);
  ASSERT_EQ(client().post_blocks(TransferRequest::kWrite, local_list_, peer_list_, pairs.data(), pairs.size(), &handle),
            0);
  EXPECT_EQ(client().post_room(), room - 4) << "the run of 0..9, 11, 10, and 12 onwards";
  ASSERT_EQ(client().wait(handle, kWaitLimitMs), 0);
  ASSERT_EQ(client().release(handle), 0);
}

// What a list cannot describe is refused when it is prepared; what it can
// no longer post is refused when it is posted; either way nothing moves.
TEST_F(BlockLists, RefusedPreparationsAndPostsMoveNothing) {
  BlockList list{};
  const LocalBlock past_end{local_.at(kBlocks * kBlock), 2 * kGuard, local_region_};
  EXPECT_EQ(client().prepare_local_blocks(&past_end, 1, &list), -EINVAL);
  const LocalBlock foreign{local_.data(), kBlock, peer_region_};
  EXPECT_EQ(client().prepare_local_blocks(&foreign, 1, &list), -EINVAL);
  const std::uint32_t key = server().get_remote_key(peer_region_);
  const PeerBlock peer_past_end{peer_address() + kBlocks * kBlock, 2 * kGuard, key};
  EXPECT_EQ(client().prepare_peer_blocks(&peer_past_end, 1, &list), -EACCES);
  const PeerBlock unknown_key{peer_address(), kBlock, key ^ 1u};
  EXPECT_EQ(client().prepare_peer_blocks(&unknown_key, 1, &list), -EACCES);
  EXPECT_EQ(list.id, 0u);

  TransferHandle handle{};
  const BlockPair past_list{0, kBlocks};
  EXPECT_EQ(client().post_blocks(TransferRequest::kWrite, local_list_, peer_list_, &past_list, 1, &handle), -EINVAL);
  // Lists the wrong way round, and a list of another length.
  const BlockPair first{0, 0};
  EXPECT_EQ(client().post_blocks(TransferRequest::kWrite, peer_list_, local_list_, &first, 1, &handle), -EINVAL);
  BlockList short_list{};
  const LocalBlock half{local_.data(), kBlock / 2, local_region_};
  ASSERT_EQ(client().prepare_local_blocks(&half, 1, &short_list), 0);
  EXPECT_EQ(client().post_blocks(TransferRequest::kWrite, short_list, peer_list_, &first, 1, &handle), -EINVAL);
  EXPECT_EQ(client().release_blocks(short_list), 0);
  EXPECT_EQ(client().release_blocks(short_list), -EINVAL);
  EXPECT_EQ(client().post_blocks(TransferRequest::kWrite, short_list, peer_list_, &first, 1, &handle), -EINVAL);

  // The peer withdrew its region: the list's key reaches nothing now.
  server().deregister_region(peer_region_);
  EXPECT_EQ(client().post_blocks(TransferRequest::kWrite, local_list_, peer_list_, &first, 1, &handle), -EACCES);
  EXPECT_TRUE(peer_.contents() == TestBuffer::pattern(peer_.size(), kPeerSeed)) << "a refused post wrote";
  EXPECT_EQ(handle.id, 0u);
  peer_region_ = nullptr;
  // And this end's region went: its blocks are gone with it.
  client().deregister_region(local_region_);
  EXPECT_EQ(client().post_blocks(TransferRequest::kRead, local_list_, peer_list_, &first, 1, &handle), -EINVAL);
  EXPECT_TRUE(local_.contents() == TestBuffer::pattern(local_.size(), kLocalSeed)) << "a refused post read";
}

// A post of blocks carries a notification as post() does.
TEST_F(BlockLists, CarriesANotificationAfterItsData) {
  std::vector<BlockPair> pairs;
  for (std::uint32_t i = 0; i < kBlocks; i += 2) pairs.push_back({i, i});
  TransferHandle handle{};
  ASSERT_EQ(client().post_blocks(TransferRequest::kWrite, local_list_, peer_list_, pairs.data(), pairs.size(), &handle,
                                 "done", 4),
            0);
  char text[8];
  std::uint32_t size = 0;
  ASSERT_EQ(server().wait_notification(text, sizeof text, &size, kWaitLimitMs), 0);
  EXPECT_EQ(std::string(text, size), "done");
  EXPECT_TRUE(peer_.contents() == expected(TransferRequest::kWrite, pairs)) << "the notification came before its data";
  EXPECT_EQ(client().wait(handle, kWaitLimitMs), 0);
  EXPECT_EQ(client().release(handle), 0);
}

}  // namespace
