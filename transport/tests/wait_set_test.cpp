// Over tcp the ends of a context share wait sets, and a read of any end's
// completions serves the sockets of every end on its set. Connections that
// are made and destroyed with transfers in flight, while another connection
// moves bytes, must leave that connection's transfers whole; and the reads
// that serve a closing endpoint must be over before it is freed (under
// AddressSanitizer a late one is a use after free).
#include <corvane/transport/transport.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_pair.h"
#include "support/test_buffer.h"

namespace {

using corvane::transport::Context;
using corvane::transport::MemoryRegion;
using corvane::transport::ProgressMode;
using corvane::transport::Settings;
using corvane::transport::TransferHandle;
using cvt_test::Pair;
using cvt_test::TestBuffer;

constexpr std::size_t kBusyBytes = 64 * 1024;
constexpr std::size_t kChurnBytes = 4096;
constexpr std::size_t kChurnPosts = 64;
constexpr int kChurnRounds = 200;

struct Mode {
  const char* name;
  ProgressMode progress;
};

void PrintTo(const Mode& mode, std::ostream* out) { *out << mode.name; }

const Mode kModes[] = {{"ThreadProgress", ProgressMode::kThread}, {"CallerProgress", ProgressMode::kCaller}};

class WaitSets : public ::testing::TestWithParam<Mode> {
 protected:
  void SetUp() override {
    Settings settings = corvane::transport::settings_from_environment();
    settings.progress = GetParam().progress;
    context_ = Context::create(settings);
    ASSERT_NE(context_, nullptr);
  }
  Context& context() { return *context_; }

 private:
  std::unique_ptr<Context> context_;
};

// One blocking write and read back of `round`'s pattern over the busy pair;
// an empty string when both were whole.
std::string write_and_read_back(Pair& pair, TestBuffer& source, MemoryRegion* source_region, TestBuffer& back,
                                MemoryRegion* back_region, TestBuffer& target, MemoryRegion* target_region,
                                int round) {
  std::memset(source.data(), 0x20 + round % 64, kBusyBytes);
  const auto address = reinterpret_cast<std::uintptr_t>(target.data());
  const auto key = pair.server->get_remote_key(target_region);
  std::int32_t status = pair.client->write(source.data(), kBusyBytes, source_region, address, key);
  if (status != 0) return "write failed: " + std::to_string(status);
  status = pair.client->read(back.data(), kBusyBytes, back_region, address, key);
  if (status != 0) return "read failed: " + std::to_string(status);
  if (std::memcmp(source.data(), back.data(), kBusyBytes) != 0) return "read back other bytes";
  return {};
}

TEST_P(WaitSets, ConnectionsComeAndGoWhileAnotherMovesBytes) {
  Pair busy = cvt_test::make_pair(context());
  ASSERT_TRUE(busy.server && busy.client) << "no connected pair";
  TestBuffer source(kBusyBytes, false);
  TestBuffer back(kBusyBytes, false);
  TestBuffer target(kBusyBytes, false);
  ASSERT_TRUE(source.ok() && back.ok() && target.ok());
  MemoryRegion* source_region = busy.client->register_region(source.data(), kBusyBytes);
  MemoryRegion* back_region = busy.client->register_region(back.data(), kBusyBytes);
  MemoryRegion* target_region = busy.server->register_region(target.data(), kBusyBytes);
  ASSERT_TRUE(source_region && back_region && target_region);

  std::atomic<bool> churning{true};
  std::string busy_failure;
  int busy_rounds = 0;
  std::thread mover([&] {
    // Goes on until the churn is over, and at least a few rounds.
    while (busy_failure.empty() && (churning.load() || busy_rounds < 8)) {
      busy_failure = write_and_read_back(busy, source, source_region, back, back_region, target, target_region,
                                         busy_rounds);
      ++busy_rounds;
    }
  });

  for (int round = 0; round < kChurnRounds; ++round) {
    // The buffers outlive the pair, whose transfers may touch them until it
    // is destroyed.
    TestBuffer local(kChurnBytes * kChurnPosts, false);
    TestBuffer remote(kChurnBytes * kChurnPosts, false);
    ASSERT_TRUE(local.ok() && remote.ok());
    Pair churn = cvt_test::make_pair(context());
    ASSERT_TRUE(churn.server && churn.client) << "no connected pair in round " << round;
    MemoryRegion* local_region = churn.client->register_region(local.data(), local.size());
    MemoryRegion* remote_region = churn.server->register_region(remote.data(), remote.size());
    ASSERT_TRUE(local_region && remote_region);
    const auto key = churn.server->get_remote_key(remote_region);
    for (std::size_t i = 0; i < kChurnPosts; ++i) {
      TransferHandle handle;
      ASSERT_EQ(churn.client->post_write(local.at(i * kChurnBytes), kChurnBytes, local_region,
                                         reinterpret_cast<std::uintptr_t>(remote.at(i * kChurnBytes)), key, &handle),
                0);
    }
    // Destroyed with its writes in flight, the server end first every other
    // round: the other end's socket then has news as it closes.
    if (round % 2 == 0) churn.server.reset();
  }
  churning.store(false);
  mover.join();
  EXPECT_EQ(busy_failure, "") << "after " << busy_rounds << " rounds of the busy pair";
}

INSTANTIATE_TEST_SUITE_P(Modes, WaitSets, ::testing::ValuesIn(kModes),
                         [](const ::testing::TestParamInfo<Mode>& param) { return param.param.name; });

}  // namespace
