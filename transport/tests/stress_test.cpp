// Many connections in a row must not leave anything behind: no descriptor,
// no memory the allocator still counts as in use.
#include <malloc.h>
#include <sys/resource.h>

#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/loopback_pair.h"
#include "support/open_fds.h"
#include "support/process_threads.h"
#include "support/test_buffer.h"

namespace {

using corvane::transport::Connection;
using corvane::transport::MemoryRegion;
using cvt_test::thread_count;

// Connect, register on both ends, move 64 KiB each way, tear down.
void one_cycle(std::uint32_t seed) {
  constexpr std::size_t kSize = 64 * 1024;
  cvt_test::TestBuffer local(kSize, seed % 2 == 0);
  cvt_test::TestBuffer remote(kSize, seed % 3 == 0);
  cvt_test::Pair pair = cvt_test::make_pair();
  ASSERT_NE(pair.client, nullptr);
  ASSERT_NE(pair.server, nullptr);
  local.fill(seed);
  MemoryRegion* local_mr = pair.client->register_region(local.data(), kSize);
  MemoryRegion* remote_mr = pair.server->register_region(remote.data(), kSize);
  ASSERT_NE(local_mr, nullptr);
  ASSERT_NE(remote_mr, nullptr);
  struct {
    std::uint64_t addr;
    std::uint32_t rkey;
  } e{reinterpret_cast<std::uintptr_t>(remote.data()), pair.server->get_remote_key(remote_mr)};
  ASSERT_EQ(pair.server->send_all(&e, sizeof e), 0);
  ASSERT_EQ(pair.client->recv_all(&e, sizeof e), 0);
  ASSERT_EQ(pair.client->write(local.data(), kSize, local_mr, e.addr, e.rkey), 0);
  ASSERT_EQ(pair.client->read(local.data(), kSize, local_mr, e.addr, e.rkey), 0);
  ASSERT_TRUE(remote.contents() == cvt_test::TestBuffer::pattern(kSize, seed));
  // Half the cycles release their regions by hand, half leave them to the
  // connection's destruction.
  if (seed % 2 == 0) {
    pair.client->deregister_region(local_mr);
    pair.server->deregister_region(remote_mr);
  }
}

TEST(Stress, ThousandCyclesLeaveNoDescriptorsOrMemoryBehind) {
  constexpr std::uint32_t kWarmup = 10;
  constexpr std::uint32_t kCycles = 1000;
  std::size_t fds_after_warmup = 0;
  std::size_t heap_after_warmup = 0;
  for (std::uint32_t cycle = 0; cycle < kCycles; ++cycle) {
    one_cycle(cycle);
    if (HasFatalFailure()) FAIL() << "cycle " << cycle;
    if (cycle + 1 == kWarmup) {
      fds_after_warmup = cvt_test::open_fd_count();
      heap_after_warmup = mallinfo2().uordblks;
    }
  }
  EXPECT_EQ(cvt_test::open_fd_count(), fds_after_warmup);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // Sanitizer allocators keep their own books; leaks show in their reports.
  (void)heap_after_warmup;
#else
  // Room for allocator and libfabric caches that settle after the first
  // cycles; a leak of even one small object per cycle exceeds it.
  EXPECT_LT(mallinfo2().uordblks, heap_after_warmup + 64 * 1024)
      << "in use after warm-up: " << heap_after_warmup << " bytes";
#endif
}

// Connections held at once all share one progress thread; each of them
// still serves its peer, and closing them all returns every descriptor.
TEST(Stress, HundredsOfConnectionsShareOneProgressThread) {
  constexpr std::size_t kPairs = 300;
  constexpr std::size_t kSize = 4096;
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  const rlimit saved = limit;
  limit.rlim_cur = limit.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  std::unique_ptr<Connection> listener = Connection::listen("", 0, 64);
  ASSERT_NE(listener, nullptr);
  {
    cvt_test::Pair warm = cvt_test::make_pair();  // the progress thread runs from here on
    ASSERT_NE(warm.client, nullptr);
    // The GPU runtime keeps its device memory's file open from its first
    // allocation on.
    cvt_test::TestBuffer on_gpu(4096, true);
    ASSERT_TRUE(on_gpu.ok());
  }
  const std::size_t threads_before = thread_count();
  const std::size_t fds_before = cvt_test::open_fd_count();
  std::vector<cvt_test::Pair> pairs(kPairs);
  std::thread server([&] {
    for (auto& pair : pairs) {
      pair.server = cvt_test::serve_one(*listener);
      if (!pair.server) return;
    }
  });
  for (auto& pair : pairs) {
    pair.client = cvt_test::connect_client(listener->local_port());
    if (!pair.client) break;
  }
  server.join();
  for (std::size_t i = 0; i < kPairs; ++i) {
    ASSERT_NE(pairs[i].client, nullptr) << "pair " << i;
    ASSERT_NE(pairs[i].server, nullptr) << "pair " << i;
  }
  EXPECT_EQ(cvt_test::thread_count_settled(threads_before), threads_before);

  // Every target is served, by that one thread.
  std::vector<std::unique_ptr<cvt_test::TestBuffer>> targets;
  cvt_test::TestBuffer source(kSize, false);
  for (std::size_t i = 0; i < kPairs; ++i) {
    targets.push_back(std::make_unique<cvt_test::TestBuffer>(kSize, false));
    source.fill(static_cast<std::uint32_t>(i));
    MemoryRegion* target = pairs[i].server->register_region(targets[i]->data(), kSize);
    MemoryRegion* mine = pairs[i].client->register_region(source.data(), kSize);
    ASSERT_NE(target, nullptr);
    ASSERT_NE(mine, nullptr);
    std::uint8_t ready = 1;
    ASSERT_EQ(pairs[i].server->send_all(&ready, 1), 0);
    ASSERT_EQ(pairs[i].client->recv_all(&ready, 1), 0);
    ASSERT_EQ(pairs[i].client->write(source.data(), kSize, mine, reinterpret_cast<std::uintptr_t>(targets[i]->data()),
                                     pairs[i].server->get_remote_key(target)),
              0)
        << "pair " << i;
    EXPECT_TRUE(targets[i]->contents() == cvt_test::TestBuffer::pattern(kSize, static_cast<std::uint32_t>(i)));
  }
  pairs.clear();
  EXPECT_EQ(thread_count(), threads_before);
  EXPECT_EQ(cvt_test::open_fd_count(), fds_before);
  ::setrlimit(RLIMIT_NOFILE, &saved);
}

}  // namespace
