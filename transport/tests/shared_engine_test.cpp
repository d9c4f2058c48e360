// One progress thread serves every connection of a context, so nothing one
// connection waits for may hold it: here a connection whose stream is stuck
// (its application in a long send_all to a peer that reads nothing) is asked
// by its peer to release a region, and another connection's transfers go on.
#include <corvane/transport/transport.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "support/loopback_pair.h"
#include "support/test_buffer.h"

namespace {

using corvane::transport::Context;
using corvane::transport::LogLevel;
using corvane::transport::MemoryRegion;
using corvane::transport::Settings;
using cvt_test::Pair;
using cvt_test::TestBuffer;

using Clock = std::chrono::steady_clock;

constexpr std::size_t kBytes = 1000;
// Far more than the peer's inbox and both socket buffers hold.
constexpr std::size_t kFlood = std::size_t{64} << 20;
constexpr auto kStuckFor = std::chrono::milliseconds(4000);

TEST(SharedEngine, AStuckStreamDoesNotHoldTheOtherConnections) {
  Settings settings = corvane::transport::settings_from_environment();
  settings.log_level = LogLevel::kOff;
  settings.io_timeout = kStuckFor;
  settings.op_timeout = std::chrono::milliseconds(10000);
  std::unique_ptr<Context> context = Context::create(settings);
  ASSERT_NE(context, nullptr);
  Pair stuck = cvt_test::make_pair(*context);
  Pair other = cvt_test::make_pair(*context);
  ASSERT_TRUE(stuck.server && stuck.client && other.server && other.client);

  TestBuffer withdrawn(4096, false);
  TestBuffer source(kBytes, false);
  TestBuffer sink(kBytes, false);
  ASSERT_TRUE(withdrawn.ok() && source.ok() && sink.ok());
  MemoryRegion* withdrawn_region = stuck.client->register_region(withdrawn.data(), withdrawn.size());
  MemoryRegion* source_region = other.client->register_region(source.data(), kBytes);
  MemoryRegion* sink_region = other.server->register_region(sink.data(), kBytes);
  ASSERT_TRUE(withdrawn_region && source_region && sink_region);

  // The server end floods a client whose application reads nothing, until
  // its send_all runs out of time.
  std::vector<std::uint8_t> flood(kFlood, 0x11);
  std::thread flooding([&] { stuck.server->send_all(flood.data(), flood.size()); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The client withdraws a region: the server's progress thread is to
  // answer on the stream the flood holds.
  std::thread withdrawing([&] { stuck.client->deregister_region(withdrawn_region); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  std::memset(source.data(), 0x6b, kBytes);
  const auto start = Clock::now();
  const std::int32_t status = other.client->write(source.data(), kBytes, source_region,
                                                  reinterpret_cast<std::uintptr_t>(sink.data()),
                                                  other.server->get_remote_key(sink_region));
  const auto took_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  flooding.join();
  withdrawing.join();

  EXPECT_EQ(status, 0);
  EXPECT_EQ(std::memcmp(source.data(), sink.data(), kBytes), 0);
  // Far below the stuck stream's time limit, which is what a held progress
  // thread would have cost.
  EXPECT_LT(took_ms, kStuckFor.count() / 2) << "the write took " << took_ms << " ms";
}

}  // namespace
