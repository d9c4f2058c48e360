// One progress engine serving many connections of one context at once: a
// thousand pairs must not cost a thread each, each of them must still move
// bytes, and once they are gone the process holds no more threads,
// descriptors or heap than before the first. A second round of as many finds
// no table filled by the first, which no count of threads, descriptors or
// heap would show.
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/loopback_pair.h"
#include "support/open_fds.h"
#include "support/process_threads.h"
#include "support/test_buffer.h"

namespace {

using corvane::transport::Connection;
using corvane::transport::Context;
using corvane::transport::MemoryRegion;
using corvane::transport::ProgressMode;
using corvane::transport::Settings;
using corvane::transport::TransferHandle;
using cvt_test::Pair;
using cvt_test::TestBuffer;
using cvt_test::thread_count;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMostPairs = 1000;
// Fewer would hardly reach past the 1024 descriptors a select() can watch,
// nor fill a table sized for a handful of connections.
constexpr std::size_t kFewestPairs = 100;
// A connection end takes about 5 descriptors: twice that per pair leaves
// room for a library that grows a little, and the reserve for the test
// binary, the listener of each set-up and the fabric.
constexpr std::size_t kDescriptorsPerPair = 10;
constexpr std::size_t kDescriptorReserve = 200;
constexpr std::size_t kTransferBytes = 4096;
// Far above what a healthy transfer or teardown needs: reaching it is a hang.
constexpr auto kWaitLimit = std::chrono::seconds(10);
// Room for allocator caches that settle after the warm-up pair; a thousand
// pairs leaking even one small object each go past it.
constexpr std::size_t kHeapMargin = std::size_t{1} << 20;

struct Mode {
  const char* name;
  ProgressMode progress;
  // However many pairs: the context's progress thread if it has one, and
  // one a fabric provider may start for itself.
  std::size_t most_library_threads;
};

void PrintTo(const Mode& mode, std::ostream* out) { *out << mode.name; }

const Mode kModes[] = {{"ThreadProgress", ProgressMode::kThread, 2}, {"CallerProgress", ProgressMode::kCaller, 1}};

// A joined thread leaves /proc/self/task a moment after join() returns, and
// a library may close what a connection held on its own thread: what is
// given back is given back soon, not necessarily at once.
template <typename Count>
std::size_t settled(Count count, std::size_t expected) {
  const auto limit = Clock::now() + kWaitLimit;
  std::size_t now = count();
  while (now != expected && Clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    now = count();
  }
  return now;
}

std::string opened_since(const cvt_test::Descriptors& before) {
  cvt_test::Descriptors opened;
  for (const auto& [fd, target] : cvt_test::open_descriptors()) {
    if (before.count(fd) == 0) opened.emplace(fd, target);
  }
  return cvt_test::listed(opened);
}

std::int64_t ms_since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Without a progress thread nobody serves the target unless the application
// drives it: the context's progress() drives both ends of every pair here.
std::int32_t finish(Context& context, Connection& initiator, TransferHandle handle) {
  std::int32_t status = -EINPROGRESS;
  if (context.settings().progress == ProgressMode::kThread) {
    status = initiator.wait(handle, static_cast<std::uint32_t>(
                                        std::chrono::duration_cast<std::chrono::milliseconds>(kWaitLimit).count()));
  } else {
    const auto limit = Clock::now() + kWaitLimit;
    while ((status = initiator.test(handle)) == -EINPROGRESS && Clock::now() < limit) context.progress();
  }
  if (status == 0) status = initiator.release(handle);
  return status;
}

// A region's address and key as the target's application sends them; no
// padding goes out unwritten.
struct Published {
  std::uint64_t address;
  std::uint64_t key;
};

// The memory of one pair's transfers, registered on its ends. It must outlive
// the pair, whose destruction releases the regions.
struct Probe {
  explicit Probe(std::uint32_t pair_seed)
      : seed(pair_seed), local(2 * kTransferBytes, false), target(kTransferBytes, false) {}

  // The client reads the target's bytes into the upper half of its buffer,
  // then writes the lower half over them; seeds of the pair's own keep
  // bytes that reached the wrong pair from passing.
  ::testing::AssertionResult moves_bytes(Context& context, Pair& pair) {
    if (!local.ok() || !target.ok()) return ::testing::AssertionFailure() << "no memory for the buffers";
    local.fill(seed);
    target.fill(seed + 1);
    MemoryRegion* local_region = pair.client->register_region(local.data(), local.size());
    MemoryRegion* target_region = pair.server->register_region(target.data(), target.size());
    if (local_region == nullptr || target_region == nullptr) {
      return ::testing::AssertionFailure() << "registration failed";
    }
    // Sent over the stream, so that the client uses the key no sooner than
    // a peer in another process could.
    const Published sent{reinterpret_cast<std::uintptr_t>(target.data()), pair.server->get_remote_key(target_region)};
    Published published{};
    if (pair.server->send_all(&sent, sizeof sent) != 0 || pair.client->recv_all(&published, sizeof published) != 0) {
      return ::testing::AssertionFailure() << "publishing the target's region failed";
    }
    const std::uint64_t remote = published.address;
    const auto rkey = static_cast<std::uint32_t>(published.key);

    TransferHandle handle;
    std::int32_t status = pair.client->post_read(local.at(kTransferBytes), kTransferBytes, local_region, remote,
                                                 rkey, &handle);
    if (status == 0) status = finish(context, *pair.client, handle);
    if (status != 0) return ::testing::AssertionFailure() << "the read ended with " << status;
    const std::vector<std::uint8_t> held = local.contents();
    if (!std::equal(held.begin() + kTransferBytes, held.end(), TestBuffer::pattern(kTransferBytes, seed + 1).begin())) {
      return ::testing::AssertionFailure() << "the read brought other bytes than the target's";
    }

    status = pair.client->post_write(local.data(), kTransferBytes, local_region, remote, rkey, &handle);
    if (status == 0) status = finish(context, *pair.client, handle);
    if (status != 0) return ::testing::AssertionFailure() << "the write ended with " << status;
    if (target.contents() != TestBuffer::pattern(kTransferBytes, seed)) {
      return ::testing::AssertionFailure() << "the write left other bytes than the client's in the target";
    }
    return ::testing::AssertionSuccess();
  }

  std::uint32_t seed;
  TestBuffer local;
  TestBuffer target;
};

// What the process holds once a context has had one pair come and go: the
// progress thread of a thread context may stay, and the fabric's and the
// allocator's caches have settled.
struct Baseline {
  std::size_t threads;
  cvt_test::Descriptors descriptors;
  std::size_t heap;
};

class ManyPairs : public ::testing::TestWithParam<Mode> {
 protected:
  void SetUp() override {
    // A soft limit below the hard one would only make the test skip.
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved_limit_), 0);
    rlimit raised = saved_limit_;
    raised.rlim_cur = raised.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);
    const rlim_t limit = raised.rlim_cur == RLIM_INFINITY ? kDescriptorReserve + kMostPairs * kDescriptorsPerPair
                                                          : raised.rlim_cur;
    pairs_ = limit > kDescriptorReserve
                 ? std::min(kMostPairs, static_cast<std::size_t>(limit - kDescriptorReserve) / kDescriptorsPerPair)
                 : 0;
    if (pairs_ <= kFewestPairs) {
      GTEST_SKIP() << "RLIMIT_NOFILE allows " << limit << " descriptors: too few for more than " << kFewestPairs
                   << " pairs";
    }

    threads_at_start_ = thread_count();
    Settings settings = corvane::transport::settings_from_environment();
    settings.progress = GetParam().progress;
    context_ = Context::create(settings);
    ASSERT_NE(context_, nullptr);
    {
      Probe probe(0);
      Pair warm = cvt_test::make_pair(*context_);
      ASSERT_TRUE(warm.server && warm.client) << "no connected pair";
      ASSERT_TRUE(probe.moves_bytes(*context_, warm));
    }
    baseline_.threads = thread_count();
    baseline_.descriptors = cvt_test::open_descriptors();
    baseline_.heap = mallinfo2().uordblks;
  }

  void TearDown() override { ::setrlimit(RLIMIT_NOFILE, &saved_limit_); }

  // Opens the pairs, moves bytes over the first, a middle and the last one,
  // and destroys them all.
  void round() {
    std::vector<std::unique_ptr<Probe>> probes;
    std::vector<Pair> pairs;
    pairs.reserve(pairs_);
    const auto start = Clock::now();
    for (std::size_t i = 0; i < pairs_; ++i) {
      pairs.push_back(cvt_test::make_pair(*context_));
      ASSERT_TRUE(pairs.back().server && pairs.back().client)
          << "pair " << i << " of " << pairs_ << " was not made, with " << cvt_test::open_fd_count()
          << " descriptors open";
    }
    const std::int64_t setup_ms = ms_since(start);

    // Every set-up has joined its thread: whatever runs now that did not
    // before the context was made is the library's.
    EXPECT_LE(thread_count(), threads_at_start_ + GetParam().most_library_threads)
        << "threads before the context: " << threads_at_start_ << ", with " << pairs_ << " pairs set up in "
        << setup_ms << " ms";

    for (const std::size_t i : {std::size_t{0}, pairs_ / 2, pairs_ - 1}) {
      probes.push_back(std::make_unique<Probe>(static_cast<std::uint32_t>(2 * i + 2)));
      EXPECT_TRUE(probes.back()->moves_bytes(*context_, pairs[i])) << "pair " << i << " of " << pairs_;
    }

    pairs.clear();
    probes.clear();
    EXPECT_EQ(settled(thread_count, baseline_.threads), baseline_.threads)
        << "threads still running after the pairs were destroyed";
    const std::size_t descriptors = settled([] { return cvt_test::open_descriptors().size(); },
                                            baseline_.descriptors.size());
    EXPECT_EQ(descriptors, baseline_.descriptors.size()) << "opened and not closed: "
                                                         << opened_since(baseline_.descriptors);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // Sanitizer allocators keep their own books; leaks show in their reports.
#else
    const std::size_t heap = mallinfo2().uordblks;
    EXPECT_LT(heap, baseline_.heap + kHeapMargin)
        << "in use: " << heap << " bytes, after the warm-up pair: " << baseline_.heap;
#endif
  }

 private:
  std::size_t pairs_ = 0;
  std::unique_ptr<Context> context_;
  rlimit saved_limit_{};
  std::size_t threads_at_start_ = 0;
  Baseline baseline_;
};

TEST_P(ManyPairs, ComeAndGoTwiceLeavingNothingBehind) {
  for (const char* which : {"first round", "second round"}) {
    SCOPED_TRACE(which);
    round();
    if (HasFatalFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(Contexts, ManyPairs, ::testing::ValuesIn(kModes),
                         [](const ::testing::TestParamInfo<Mode>& param) { return param.param.name; });

}  // namespace
