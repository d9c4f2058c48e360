// Many connections in a row must not leave anything behind: no descriptor,
// no memory the allocator still counts as in use.
#include <malloc.h>

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "support/loopback_pair.h"
#include "support/open_fds.h"
#include "support/test_buffer.h"

namespace {

using corvane::transport::MemoryRegion;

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

}  // namespace
