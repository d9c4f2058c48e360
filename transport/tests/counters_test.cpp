// A connection's and a context's counters: what completed, in bytes and
// transfers each way, the posts' latency, the notifications each way, and
// what a context keeps of connections it no longer has.
#include <cerrno>
#include <numeric>
#include <vector>

#include <gtest/gtest.h>

#include "support/loopback_pair.h"
#include "support/test_buffer.h"

namespace {

using corvane::transport::Context;
using corvane::transport::MemoryRegion;
using corvane::transport::TransferCounters;
using corvane::transport::TransferHandle;
using corvane::transport::TransferRequest;
using cvt_test::TestBuffer;

// Runs a known mix of writes, reads, a batch and notifications over one loopback pair, then
// compares the counters with totals worked out by hand. The client's counters are copied while its
// connection exists; the connection is then destroyed and its context must still give the same
// figures. This helper sums the latency histogram's buckets, which gives the number of posts
// timed.
std::uint64_t posts_timed(const TransferCounters& counted) {
  // The 64-bit zero sets the type of the sum; a plain 0 would add up in int.
  return std::accumulate(counted.latency.begin(), counted.latency.end(), std::uint64_t{0});
}

TEST(Counters, CountWhatCompletedEachWayAndOutliveTheConnection) {
  // The client gets a context of its own, apart from the server's, so that context's totals come
  // from this one connection.
  std::unique_ptr<Context> initiators = Context::create(corvane::transport::settings_from_environment());
  ASSERT_NE(initiators, nullptr);
  cvt_test::Pair pair = cvt_test::make_pair(*initiators, Context::process_default());
  ASSERT_NE(pair.client, nullptr);
  ASSERT_NE(pair.server, nullptr);
  TestBuffer local(8192, false);
  TestBuffer remote(8192, false);
  ASSERT_TRUE(local.ok() && remote.ok());
  MemoryRegion* local_region = pair.client->register_region(local.data(), local.size());
  MemoryRegion* remote_region = pair.server->register_region(remote.data(), remote.size());
  ASSERT_NE(local_region, nullptr);
  ASSERT_NE(remote_region, nullptr);
  const auto remote_at = reinterpret_cast<std::uintptr_t>(remote.data());
  const std::uint32_t rkey = pair.server->get_remote_key(remote_region);
  EXPECT_EQ(pair.client->counters().writes, 0u);

  for (int i = 0; i < 5; ++i) ASSERT_EQ(pair.client->write(local.data(), 1000, local_region, remote_at, rkey), 0);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(pair.client->read(local.data(), 500, local_region, remote_at, rkey), 0);
  std::vector<TransferRequest> batch;
  // Four writes in one post: they add 4 to writes and 4096 to the bytes, but one latency sample.
  for (int i = 0; i < 4; ++i) {
    batch.push_back(TransferRequest::write(local.at(i * 1024), 1024, local_region, remote_at + i * 1024, rkey));
  }
  TransferHandle handle{};
  ASSERT_EQ(pair.client->post(batch.data(), batch.size(), &handle, "batch", 5), 0);
  ASSERT_EQ(pair.client->wait(handle, 10000), 0);
  ASSERT_EQ(pair.client->release(handle), 0);
  ASSERT_EQ(pair.client->notify("alone", 5), 0);
  char text[8];
  std::uint32_t size = 0;
  // Two notifications are due, one carried by the batch and one sent alone. Taking both first
  // means the server's received count is settled when it is checked below.
  for (int i = 0; i < 2; ++i) ASSERT_EQ(pair.server->wait_notification(text, sizeof text, &size, 10000), 0);

  const TransferCounters client = pair.client->counters();
  EXPECT_EQ(client.writes, 9u);
  // 5000 + 4096 = 9096 bytes, from 5 single writes and 4 in the batch.
  EXPECT_EQ(client.bytes_written, 5u * 1000 + 4 * 1024);
  EXPECT_EQ(client.reads, 3u);
  EXPECT_EQ(client.bytes_read, 3u * 500);
  EXPECT_EQ(client.failed(), 0u);
  // 5 writes + 3 reads + 1 batch = 9 posts. That it equals the 9 writes above is chance: there the
  // batch counts as four and the reads not at all.
  EXPECT_EQ(posts_timed(client), 9u) << "one latency sample per post";
  EXPECT_GT(client.latency_us_at(0.5), 0.0);
  EXPECT_LE(client.latency_us_at(0.5), client.latency_us_at(0.99));
  EXPECT_EQ(client.notifications_sent, 2u);
  EXPECT_EQ(pair.server->counters().notifications_received, 2u);
  EXPECT_EQ(pair.server->counters().writes, 0u) << "the target counts only its own transfers";

  // The context keeps what its connections did after they have gone.
  pair.client.reset();
  // Read after the client is gone, so these figures can come only from what the context kept;
  // client is the copy taken beforehand.
  const TransferCounters context = initiators->counters();
  EXPECT_EQ(context.writes, client.writes);
  EXPECT_EQ(context.bytes_read, client.bytes_read);
  EXPECT_EQ(context.notifications_sent, client.notifications_sent);
}

}  // namespace
