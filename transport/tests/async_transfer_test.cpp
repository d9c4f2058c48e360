// Asynchronous transfers: batches whose bytes must arrive and touch nothing
// else, the rules a handle follows, the limit on what may be outstanding, and
// what becomes of transfers whose connection, region or target goes away.
//
// Each case makes the context it runs in. Most run once with the library's
// progress thread and once without (ProgressMode::kCaller), where nothing
// serves an end unless its application drives it: a TargetProgress then
// stands for the target's application.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <numeric>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "support/leading_param.h"
#include "support/loopback_pair.h"
#include "support/test_buffer.h"

namespace {

using corvane::transport::Connection;
using corvane::transport::Context;
using corvane::transport::MemoryRegion;
using corvane::transport::ProgressMode;
using corvane::transport::Settings;
using corvane::transport::TransferHandle;
using corvane::transport::TransferRequest;
using cvt_test::TestBuffer;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kGuard = 64;
constexpr std::uint32_t kLocalSeed = 1;
constexpr std::uint32_t kTargetSeed = 2;
// Far above what a healthy transfer here needs: reaching it means a hang.
constexpr std::uint32_t kWaitLimitMs = 20000;
// What a refused post must leave in the caller's handle.
constexpr std::uint64_t kUntouched = 0x0123456789abcdefull;

std::int64_t ms_since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// How a context drives its connections, and the limits that go with that.
struct Mode {
  const char* name;
  ProgressMode progress;
  // Zero keeps the suite's limit, which the test's entry sets.
  std::chrono::milliseconds op_timeout;
  std::uint64_t max_outstanding;
};

void PrintTo(const Mode& mode, std::ostream* out) { *out << mode.name; }

// The library's own limit, far above what any case here posts.
const std::uint64_t kLibraryLimit = Settings().max_outstanding;

const Mode kThreadProgress{"ThreadProgress", ProgressMode::kThread, std::chrono::milliseconds(0), kLibraryLimit};
// Without a progress thread, a target that never drives its end lets its
// peer's transfers run into their limit: a short one keeps that quick.
const Mode kCallerProgress{"CallerProgress", ProgressMode::kCaller, std::chrono::milliseconds(2000), kLibraryLimit};
const Mode kModes[] = {kThreadProgress, kCallerProgress};
// A limit on outstanding requests small enough for a test to reach.
const Mode kSmallLimit{"SmallLimit", ProgressMode::kThread, std::chrono::milliseconds(0), 8};

// The suite's short limits come from the environment; what the mode is
// about is set over them, whatever the environment says of it.
std::unique_ptr<Context> context_for(const Mode& mode) {
  Settings settings = corvane::transport::settings_from_environment();
  settings.progress = mode.progress;
  if (mode.op_timeout.count() > 0) settings.op_timeout = mode.op_timeout;
  settings.max_outstanding = mode.max_outstanding;
  return Context::create(settings);
}

bool caller_progress(const Context& context) { return context.settings().progress == ProgressMode::kCaller; }

std::int64_t op_timeout_ms(const Context& context) { return context.settings().op_timeout.count(); }

// A case run in a context of its own, made for the mode its parameter names;
// every connection the case makes belongs to it.
template <typename Param>
class InMode : public ::testing::TestWithParam<Param> {
 protected:
  void SetUp() override {
    context_ = context_for(cvt_test::leading_param(this->GetParam()));
    ASSERT_NE(context_, nullptr) << "the mode's settings were refused";
  }
  Context& context() { return *context_; }
  // A second context made for the same mode: a target end put there is not
  // served by anything driven in context(), where over tcp one end's progress
  // serves the sockets of all.
  Context& target_context() {
    if (!target_context_) target_context_ = context_for(cvt_test::leading_param(this->GetParam()));
    return *target_context_;
  }

 private:
  std::unique_ptr<Context> context_;
  std::unique_ptr<Context> target_context_;
};

std::string mode_name(const ::testing::TestParamInfo<Mode>& param) { return param.param.name; }

// One transfer's range, at the same offset in the initiator's buffer and in
// the target's.
struct Range {
  TransferRequest::Kind kind;
  std::size_t at;
  std::size_t size;
};

// Ranges one after another, each with guard bytes on either side that no
// transfer may touch.
class Layout {
 public:
  void add(TransferRequest::Kind kind, std::size_t size, std::size_t misalign = 0) {
    end_ += kGuard + misalign;
    ranges_.push_back({kind, end_, size});
    end_ += size;
  }
  std::size_t size() const { return end_ + kGuard; }
  const std::vector<Range>& ranges() const { return ranges_; }
  std::vector<Range> slice(std::size_t first, std::size_t count) const {
    return std::vector<Range>(ranges_.begin() + static_cast<std::ptrdiff_t>(first),
                              ranges_.begin() + static_cast<std::ptrdiff_t>(first + count));
  }

 private:
  std::size_t end_ = 0;
  std::vector<Range> ranges_;
};

struct Descriptor {
  std::uint64_t addr;
  std::uint32_t rkey;
};

// The first byte where now differs from expected outside the skipped ranges.
::testing::AssertionResult same_bytes(const char* what, const std::vector<std::uint8_t>& now,
                                      const std::vector<std::uint8_t>& expected,
                                      const std::vector<Range>& skipped = {}) {
  std::vector<bool> skip(now.size(), false);
  for (const Range& range : skipped) std::fill_n(skip.begin() + static_cast<std::ptrdiff_t>(range.at), range.size, true);
  for (std::size_t i = 0; i < now.size() && i < expected.size(); ++i) {
    if (!skip[i] && now[i] != expected[i]) {
      return ::testing::AssertionFailure() << what << " differs first at byte " << i << " (of " << now.size()
                                           << ")";
    }
  }
  if (now.size() != expected.size()) return ::testing::AssertionFailure() << what << " changed size";
  return ::testing::AssertionSuccess();
}

// A connected pair in context: the client initiates, the server is the
// target. Each end has a buffer of seeded bytes registered whole, and the
// target's is published to the client as an application would publish it.
class Rig {
 public:
  // target_context: where the target end lives, when not in context.
  Rig(Context& context, std::size_t size, bool local_gpu = false, bool target_gpu = false,
      Context* target_context = nullptr)
      : context_(context),
        target_context_(target_context != nullptr ? *target_context : context),
        local_(std::make_unique<TestBuffer>(size, local_gpu)),
        target_(std::make_unique<TestBuffer>(size, target_gpu)),
        local_before_(TestBuffer::pattern(size, kLocalSeed)),
        target_before_(TestBuffer::pattern(size, kTargetSeed)) {}

  ::testing::AssertionResult start() {
    if (!local_->ok() || !target_->ok()) return ::testing::AssertionFailure() << "no memory for the buffers";
    local_->store(local_before_);
    target_->store(target_before_);
    pair_ = cvt_test::make_pair(context_, target_context_);
    if (!pair_.client || !pair_.server) return ::testing::AssertionFailure() << "no connected pair";
    local_mr_ = pair_.client->register_region(local_->data(), local_->size());
    MemoryRegion* target_mr = pair_.server->register_region(target_->data(), target_->size());
    if (local_mr_ == nullptr || target_mr == nullptr) return ::testing::AssertionFailure() << "registration failed";
    Descriptor sent{reinterpret_cast<std::uintptr_t>(target_->data()), pair_.server->get_remote_key(target_mr)};
    if (pair_.server->send_all(&sent, sizeof sent) != 0 || pair_.client->recv_all(&remote_, sizeof remote_) != 0) {
      return ::testing::AssertionFailure() << "publishing the target's region failed";
    }
    return ::testing::AssertionSuccess();
  }

  Context& context() { return context_; }
  Connection& client() { return *pair_.client; }
  Connection& server() { return *pair_.server; }
  cvt_test::Pair& pair() { return pair_; }
  MemoryRegion* local_region() const { return local_mr_; }
  TestBuffer& local() { return *local_; }
  TestBuffer& target() { return *target_; }
  const Descriptor& remote() const { return remote_; }
  const std::vector<std::uint8_t>& local_before() const { return local_before_; }
  const std::vector<std::uint8_t>& target_before() const { return target_before_; }
  // Frees a buffer at once: a transfer that touches it later is a use after
  // free the sanitizer reports.
  void free_local() { local_.reset(); }
  void free_target() { target_.reset(); }

  TransferRequest request(const Range& range) const {
    TransferRequest request;
    request.kind = range.kind;
    request.local = local_->at(range.at);
    request.size = range.size;
    request.local_region = local_mr_;
    request.remote_addr = remote_.addr + range.at;
    request.rkey = remote_.rkey;
    return request;
  }
  std::vector<TransferRequest> requests(const std::vector<Range>& ranges) const {
    std::vector<TransferRequest> out;
    for (const Range& range : ranges) out.push_back(request(range));
    return out;
  }

  // What each buffer holds once the done ranges have moved: each destination
  // range its source's bytes, every other byte what it held before.
  void expected(const std::vector<Range>& done, std::vector<std::uint8_t>& local,
                std::vector<std::uint8_t>& target) const {
    local = local_before_;
    target = target_before_;
    for (const Range& range : done) {
      const auto from = static_cast<std::ptrdiff_t>(range.at);
      if (range.kind == TransferRequest::kRead) {
        std::copy_n(target_before_.begin() + from, range.size, local.begin() + from);
      } else {
        std::copy_n(local_before_.begin() + from, range.size, target.begin() + from);
      }
    }
  }

  // Both buffers hold exactly what the done ranges moved.
  ::testing::AssertionResult moved_exactly(const std::vector<Range>& done) const {
    std::vector<std::uint8_t> local;
    std::vector<std::uint8_t> target;
    expected(done, local, target);
    ::testing::AssertionResult local_ok = same_bytes("the initiator's buffer", local_->contents(), local);
    if (!local_ok) return local_ok;
    return same_bytes("the target's buffer", target_->contents(), target);
  }

 private:
  Context& context_;
  Context& target_context_;
  // The buffers outlive the connections that registered them.
  std::unique_ptr<TestBuffer> local_;
  std::unique_ptr<TestBuffer> target_;
  std::vector<std::uint8_t> local_before_;
  std::vector<std::uint8_t> target_before_;
  cvt_test::Pair pair_;
  MemoryRegion* local_mr_ = nullptr;
  Descriptor remote_{};
};

// Without the library's progress thread nothing moves the target's bytes
// unless its application polls: this thread is that application. With the
// progress thread it does nothing.
class TargetProgress {
 public:
  explicit TargetProgress(Rig& rig) {
    if (!caller_progress(rig.context())) return;
    thread_ = std::thread([this, &target = rig.server()] {
      while (!stop_.load(std::memory_order_acquire)) {
        target.progress();
        std::this_thread::sleep_for(std::chrono::microseconds(20));
      }
    });
  }
  ~TargetProgress() { stop(); }
  TargetProgress(const TargetProgress&) = delete;
  TargetProgress& operator=(const TargetProgress&) = delete;

  void stop() {
    stop_.store(true, std::memory_order_release);
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::int32_t post_one(Connection& connection, const TransferRequest& r, TransferHandle* handle) {
  return r.kind == TransferRequest::kRead
             ? connection.post_read(r.local, r.size, r.local_region, r.remote_addr, r.rkey, handle)
             : connection.post_write(r.local, r.size, r.local_region, r.remote_addr, r.rkey, handle);
}

std::int32_t post_batch(Connection& connection, const Rig& rig, const std::vector<Range>& ranges,
                        TransferHandle* handle) {
  std::vector<TransferRequest> requests = rig.requests(ranges);
  return connection.post(requests.data(), requests.size(), handle);
}

// Waits for each handle and releases it, in the given order of indices.
::testing::AssertionResult finish_all(Connection& connection, const std::vector<TransferHandle>& handles,
                                      const std::vector<std::size_t>& order) {
  for (std::size_t index : order) {
    if (std::int32_t status = connection.wait(handles[index], kWaitLimitMs)) {
      return ::testing::AssertionFailure() << "handle " << index << " of " << handles.size() << " ended with "
                                           << status;
    }
    if (std::int32_t status = connection.release(handles[index])) {
      return ::testing::AssertionFailure() << "releasing handle " << index << " gave " << status;
    }
  }
  return ::testing::AssertionSuccess();
}

std::vector<std::size_t> reversed(std::size_t count) {
  std::vector<std::size_t> order(count);
  std::iota(order.rbegin(), order.rend(), std::size_t{0});
  return order;
}

// ---- batches: the bytes that arrive, and those that must not change ----

constexpr std::size_t kBatchSizes[] = {1, 1000, 64 * 1024, 1u << 20};

// Every size in both directions, reads and writes interleaved, every other
// range off any alignment.
Layout mixed_layout() {
  Layout layout;
  std::size_t n = 0;
  for (std::size_t size : kBatchSizes) {
    for (TransferRequest::Kind kind : {TransferRequest::kWrite, TransferRequest::kRead}) {
      layout.add(kind, size, n++ % 2 == 0 ? 0 : 3);
    }
  }
  return layout;
}

struct MemoryCase {
  const char* name;
  bool local_gpu;
  bool target_gpu;
};

void PrintTo(const MemoryCase& memory, std::ostream* out) { *out << memory.name; }

const MemoryCase kMemoryCases[] = {
    {"HostToHost", false, false},
    {"HostToGpu", false, true},
    {"GpuToHost", true, false},
    {"GpuToGpu", true, true},
};

using BatchCase = std::tuple<Mode, MemoryCase, bool>;  // mode, memory, all in one batch

class AsyncBatch : public InMode<BatchCase> {};

TEST_P(AsyncBatch, EveryRangeArrivesAndNothingAroundItChanges) {
  const auto [mode, memory, one_batch] = GetParam();
  const Layout layout = mixed_layout();
  Rig rig(context(), layout.size(), memory.local_gpu, memory.target_gpu);
  ASSERT_TRUE(rig.start());
  TargetProgress target_progress(rig);

  std::vector<TransferHandle> handles;
  if (one_batch) {
    handles.resize(1);
    ASSERT_EQ(post_batch(rig.client(), rig, layout.ranges(), &handles[0]), 0);
  } else {
    for (const Range& range : layout.ranges()) {
      handles.emplace_back();
      ASSERT_EQ(post_one(rig.client(), rig.request(range), &handles.back()), 0);
    }
  }
  // Last posted first: a handle's end depends on its own transfers only.
  EXPECT_TRUE(finish_all(rig.client(), handles, reversed(handles.size())));
  target_progress.stop();
  EXPECT_TRUE(rig.moved_exactly(layout.ranges()));
}

std::string batch_case_name(const ::testing::TestParamInfo<BatchCase>& param) {
  const auto& [mode, memory, one_batch] = param.param;
  return std::string(memory.name) + (one_batch ? "OneBatch" : "OneHandleEach") + "With" + mode.name;
}

INSTANTIATE_TEST_SUITE_P(Memory, AsyncBatch,
                         ::testing::Combine(::testing::ValuesIn(kModes), ::testing::ValuesIn(kMemoryCases),
                                            ::testing::Bool()),
                         batch_case_name);

// A target whose application sits in a blocking call serves its peer too.
class AsyncBatchTarget : public InMode<Mode> {};

TEST_P(AsyncBatchTarget, TargetWaitingInReceiveServesTheBatch) {
  const Layout layout = mixed_layout();
  Rig rig(context(), layout.size());
  ASSERT_TRUE(rig.start());
  std::int32_t received = -1;
  std::uint8_t token = 0;
  std::thread target([&] { received = rig.server().recv_all(&token, 1); });
  TransferHandle handle;
  const std::int32_t posted = post_batch(rig.client(), rig, layout.ranges(), &handle);
  const std::int32_t waited = posted == 0 ? rig.client().wait(handle, kWaitLimitMs) : posted;
  // The token ends the target's receive however the batch went.
  std::uint8_t sent = 7;
  EXPECT_EQ(rig.client().send_all(&sent, 1), 0);
  target.join();
  ASSERT_EQ(posted, 0);
  EXPECT_EQ(waited, 0);
  EXPECT_EQ(rig.client().release(handle), 0);
  EXPECT_EQ(received, 0);
  EXPECT_EQ(token, sent);
  EXPECT_TRUE(rig.moved_exactly(layout.ranges()));
}

INSTANTIATE_TEST_SUITE_P(Modes, AsyncBatchTarget, ::testing::ValuesIn(kModes), mode_name);

class AsyncOutstanding : public InMode<Mode> {};

TEST_P(AsyncOutstanding, ThousandsOfRequestsOnOneConnectionAllCompleteInAnyOrder) {
  constexpr std::size_t kRequests = 2048;
  Layout layout;
  for (std::size_t i = 0; i < kRequests; ++i) {
    layout.add(i % 3 == 0 ? TransferRequest::kRead : TransferRequest::kWrite, 1 + i * 37 % 1000, i % 5);
  }
  Rig rig(context(), layout.size());
  ASSERT_TRUE(rig.start());
  TargetProgress target_progress(rig);

  std::vector<TransferHandle> handles(kRequests);
  for (std::size_t i = 0; i < kRequests; ++i) {
    ASSERT_EQ(post_one(rig.client(), rig.request(layout.ranges()[i]), &handles[i]), 0) << "request " << i;
  }
  std::vector<std::size_t> order(kRequests);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::shuffle(order.begin(), order.end(), std::mt19937(kRequests));
  EXPECT_TRUE(finish_all(rig.client(), handles, order));
  target_progress.stop();
  EXPECT_TRUE(rig.moved_exactly(layout.ranges()));
}

// Over tcp a write posted while an acknowledged request is in flight shares a
// later acknowledgement, here that of an empty write the library adds once
// the large read before it is done. Still, the moment its handle reports it
// complete, its bytes are at the target: the target serves the read first.
TEST_P(AsyncOutstanding, AWriteBehindALargeReadIsAtTheTargetWhenItsHandleCompletes) {
  constexpr std::size_t kRounds = 50;
  Layout layout;
  layout.add(TransferRequest::kRead, 1u << 20);
  for (std::size_t i = 0; i < kRounds; ++i) layout.add(TransferRequest::kWrite, 8 + i * 37 % 200);
  Rig rig(context(), layout.size());
  ASSERT_TRUE(rig.start());
  TargetProgress target_progress(rig);
  Connection& c = rig.client();

  std::size_t early = 0;
  for (std::size_t i = 1; i <= kRounds; ++i) {
    TransferHandle read;
    TransferHandle write;
    ASSERT_EQ(post_one(c, rig.request(layout.ranges()[0]), &read), 0);
    ASSERT_EQ(post_one(c, rig.request(layout.ranges()[i]), &write), 0);
    const Clock::time_point start = Clock::now();
    std::int32_t status = -EINPROGRESS;
    while (status == -EINPROGRESS && ms_since(start) < kWaitLimitMs) {
      if (caller_progress(context())) c.progress();
      status = c.test(write);
    }
    ASSERT_EQ(status, 0) << "round " << i;
    const Range& range = layout.ranges()[i];
    const std::uint8_t* arrived = rig.target().at(range.at);
    if (!std::equal(arrived, arrived + range.size, rig.local_before().begin() + static_cast<std::ptrdiff_t>(range.at))) {
      ++early;
    }
    EXPECT_EQ(c.wait(read, kWaitLimitMs), 0) << "round " << i;
    EXPECT_EQ(c.release(read), 0);
    EXPECT_EQ(c.release(write), 0);
  }
  EXPECT_EQ(early, 0u) << "of " << kRounds << " writes completed before their bytes were at the target";
  target_progress.stop();
  EXPECT_TRUE(rig.moved_exactly(layout.ranges()));
}

INSTANTIATE_TEST_SUITE_P(Modes, AsyncOutstanding, ::testing::ValuesIn(kModes), mode_name);

// ---- handles ----

class AsyncHandles : public InMode<Mode> {};

TEST_P(AsyncHandles, ZeroReleasedForeignAndMadeUpHandlesAreRefused) {
  Layout layout;
  for (int i = 0; i < 8; ++i) layout.add(TransferRequest::kWrite, 16);
  Rig mine(context(), layout.size());
  Rig other(context(), layout.size());
  ASSERT_TRUE(mine.start());
  ASSERT_TRUE(other.start());
  TargetProgress mine_progress(mine);
  TargetProgress other_progress(other);

  // One released first, so that a handle reused for a later post would show.
  TransferHandle released;
  ASSERT_EQ(post_one(mine.client(), mine.request(layout.ranges()[0]), &released), 0);
  ASSERT_EQ(mine.client().wait(released, kWaitLimitMs), 0);
  ASSERT_EQ(mine.client().release(released), 0);
  // Both connections hold as many live handles as each other, so a handle
  // numbered per connection would name a live one of this connection.
  std::vector<TransferHandle> live(4);
  std::vector<TransferHandle> foreign(5);
  for (std::size_t i = 0; i < live.size(); ++i) {
    ASSERT_EQ(post_one(mine.client(), mine.request(layout.ranges()[1 + i]), &live[i]), 0);
  }
  for (std::size_t i = 0; i < foreign.size(); ++i) {
    ASSERT_EQ(post_one(other.client(), other.request(layout.ranges()[i]), &foreign[i]), 0);
    ASSERT_EQ(other.client().wait(foreign[i], kWaitLimitMs), 0);
  }
  for (TransferHandle& handle : live) ASSERT_EQ(mine.client().wait(handle, kWaitLimitMs), 0);

  struct Named {
    std::string name;
    TransferHandle handle;
  };
  std::vector<Named> refused = {{"zero", TransferHandle{}},
                                {"released", released},
                                {"made up", TransferHandle{0x5a5a5a5a5a5a5a5aull}},
                                {"all ones", TransferHandle{~std::uint64_t{0}}}};
  for (std::size_t i = 0; i < foreign.size(); ++i) {
    refused.push_back({"another connection's #" + std::to_string(i), foreign[i]});
  }
  for (const Named& r : refused) {
    EXPECT_EQ(mine.client().test(r.handle), -EINVAL) << r.name;
    EXPECT_EQ(mine.client().wait(r.handle, 1000), -EINVAL) << r.name;
    EXPECT_EQ(mine.client().release(r.handle), -EINVAL) << r.name;
  }
  // Refusing them disturbed no live handle on either connection.
  for (TransferHandle handle : live) {
    EXPECT_EQ(mine.client().test(handle), 0);
    EXPECT_EQ(mine.client().release(handle), 0);
  }
  for (TransferHandle handle : foreign) {
    EXPECT_EQ(other.client().test(handle), 0);
    EXPECT_EQ(other.client().release(handle), 0);
  }
}

TEST_P(AsyncHandles, TestLooksWaitRepeatsAndReleaseEndsTheHandle) {
  Layout layout;
  layout.add(TransferRequest::kWrite, 1u << 20);
  Rig rig(context(), layout.size());
  ASSERT_TRUE(rig.start());
  TargetProgress target_progress(rig);
  Connection& c = rig.client();

  TransferHandle handle;
  ASSERT_EQ(post_one(c, rig.request(layout.ranges()[0]), &handle), 0);
  // Until done, neither call reports anything but in flight or done. test()
  // only looks, so progress() drives this end where no thread does.
  std::int32_t status = -EINPROGRESS;
  const Clock::time_point start = Clock::now();
  while (status == -EINPROGRESS && ms_since(start) < kWaitLimitMs) {
    c.progress();
    status = c.test(handle);
    if (status == -EINPROGRESS) {
      status = c.wait(handle, 0);
      ASSERT_TRUE(status == -EINPROGRESS || status == 0) << "wait(0) gave " << status;
    } else {
      ASSERT_EQ(status, 0) << "test() gave neither done nor in flight";
    }
  }
  ASSERT_EQ(status, 0) << "not done within " << kWaitLimitMs << " ms";
  // Done means the written range is at the target already.
  EXPECT_TRUE(rig.moved_exactly(layout.ranges()));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(c.wait(handle, 0), 0);
    EXPECT_EQ(c.wait(handle, 1000), 0);
    EXPECT_EQ(c.test(handle), 0);
  }
  EXPECT_EQ(c.release(handle), 0);
  EXPECT_EQ(c.test(handle), -EINVAL);
  EXPECT_EQ(c.wait(handle, 1000), -EINVAL);
  EXPECT_EQ(c.release(handle), -EINVAL);
}

// A handle in flight keeps its transfer's buffers: it cannot be released and
// a wait that runs out leaves it going. Without a progress thread the target,
// in a context of its own, is not served until this test starts serving it,
// so the transfer is surely in flight; with one it may be done already, which
// then is the answer.
TEST_P(AsyncHandles, InFlightHandleStaysUntilDone) {
  Layout layout;
  layout.add(TransferRequest::kWrite, 4u << 20);
  Rig rig(context(), layout.size(), false, false, &target_context());
  ASSERT_TRUE(rig.start());
  Connection& c = rig.client();
  const bool surely_in_flight = caller_progress(context());

  TransferHandle handle;
  ASSERT_EQ(post_one(c, rig.request(layout.ranges()[0]), &handle), 0);
  const std::int32_t released = c.release(handle);
  if (surely_in_flight) {
    EXPECT_EQ(released, -EBUSY);
  } else {
    EXPECT_TRUE(released == -EBUSY || released == 0) << "release gave " << released;
  }
  if (released == -EBUSY) {
    const std::int32_t waited = c.wait(handle, 20);
    const std::int32_t tested = c.test(handle);
    if (surely_in_flight) {
      EXPECT_EQ(waited, -EINPROGRESS);
      EXPECT_EQ(tested, -EINPROGRESS);
    } else {
      EXPECT_TRUE(waited == -EINPROGRESS || waited == 0) << "wait gave " << waited;
      EXPECT_TRUE(tested == -EINPROGRESS || tested == 0) << "test gave " << tested;
    }
    TargetProgress target_progress(rig);
    EXPECT_EQ(c.wait(handle, kWaitLimitMs), 0);
    EXPECT_EQ(c.release(handle), 0);
  }
  EXPECT_EQ(c.test(handle), -EINVAL);
  EXPECT_TRUE(rig.moved_exactly(layout.ranges()));
}

INSTANTIATE_TEST_SUITE_P(Modes, AsyncHandles, ::testing::ValuesIn(kModes), mode_name);

// ---- refused posts ----

struct BadEntry {
  const char* name;
  void (*spoil)(TransferRequest& request, Rig& rig);
  std::int32_t status;
};

void PrintTo(const BadEntry& entry, std::ostream* out) { *out << entry.name; }

const BadEntry kBadEntries[] = {
    {"NoLocalRegion", [](TransferRequest& r, Rig&) { r.local_region = nullptr; }, -EINVAL},
    {"LocalRangeOutsideItsRegion",
     [](TransferRequest& r, Rig& rig) {
       r.local = rig.local().at(rig.local().size() - 8);
       r.size = 16;
     },
     -EINVAL},
    {"EmptyRange", [](TransferRequest& r, Rig&) { r.size = 0; }, -EINVAL},
    {"UnknownKey", [](TransferRequest& r, Rig&) { r.rkey ^= 0x5a5a5a5a; }, -EACCES},
    {"RemotePastTheEnd",
     [](TransferRequest& r, Rig& rig) {
       r.remote_addr = rig.remote().addr + rig.target().size() - 8;
       r.size = 16;
     },
     -EACCES},
    {"RemoteBeforeTheStart", [](TransferRequest& r, Rig& rig) { r.remote_addr = rig.remote().addr - 8; }, -EACCES},
};

using RefusedCase = std::tuple<Mode, BadEntry, bool>;  // mode, entry, alone

class RefusedPost : public InMode<RefusedCase> {};

TEST_P(RefusedPost, OneBadEntryRefusesEverythingAndPostsNothing) {
  const auto [mode, bad, alone] = GetParam();
  Layout layout;
  layout.add(TransferRequest::kWrite, 4096);
  layout.add(TransferRequest::kRead, 4096);
  layout.add(TransferRequest::kWrite, 4096);  // the one spoilt
  layout.add(TransferRequest::kRead, 16);     // posted after the refusal
  const std::vector<Range>& ranges = layout.ranges();
  Rig rig(context(), layout.size());
  ASSERT_TRUE(rig.start());
  TargetProgress target_progress(rig);

  TransferRequest spoilt = rig.request(ranges[2]);
  bad.spoil(spoilt, rig);
  TransferHandle handle{kUntouched};
  if (alone) {
    EXPECT_EQ(post_one(rig.client(), spoilt, &handle), bad.status);
  } else {
    // The good entries come first: checked and found good before the bad one.
    std::vector<TransferRequest> batch = {rig.request(ranges[0]), rig.request(ranges[1]), spoilt};
    EXPECT_EQ(rig.client().post(batch.data(), batch.size(), &handle), bad.status);
  }
  EXPECT_EQ(handle.id, kUntouched);
  // A transfer posted after the refusal would land behind anything the
  // refused post had let out, and the connection still works.
  TransferHandle after;
  ASSERT_EQ(post_one(rig.client(), rig.request(ranges[3]), &after), 0);
  EXPECT_EQ(rig.client().wait(after, kWaitLimitMs), 0);
  EXPECT_EQ(rig.client().release(after), 0);
  target_progress.stop();
  EXPECT_TRUE(rig.moved_exactly({ranges[3]}));
}

std::string refused_case_name(const ::testing::TestParamInfo<RefusedCase>& param) {
  const auto& [mode, bad, alone] = param.param;
  return std::string(bad.name) + (alone ? "Alone" : "InABatch") + "With" + mode.name;
}

INSTANTIATE_TEST_SUITE_P(Entries, RefusedPost,
                         ::testing::Combine(::testing::ValuesIn(kModes), ::testing::ValuesIn(kBadEntries),
                                            ::testing::Bool()),
                         refused_case_name);

class RefusedPostArguments : public InMode<Mode> {};

TEST_P(RefusedPostArguments, NoEntriesOrNoPlaceForTheHandle) {
  Layout layout;
  layout.add(TransferRequest::kWrite, 16);
  Rig rig(context(), layout.size());
  ASSERT_TRUE(rig.start());
  TargetProgress target_progress(rig);
  Connection& c = rig.client();
  const TransferRequest request = rig.request(layout.ranges()[0]);

  TransferHandle handle{kUntouched};
  EXPECT_EQ(c.post(nullptr, 1, &handle), -EINVAL);
  EXPECT_EQ(c.post(&request, 0, &handle), -EINVAL);
  EXPECT_EQ(handle.id, kUntouched);
  EXPECT_EQ(c.post(&request, 1, nullptr), -EINVAL);
  EXPECT_EQ(c.post_write(request.local, request.size, request.local_region, request.remote_addr, request.rkey, nullptr),
            -EINVAL);
  EXPECT_EQ(c.post_read(request.local, request.size, request.local_region, request.remote_addr, request.rkey, nullptr),
            -EINVAL);
  // Nothing went out: the next transfer works and the target is as it was.
  EXPECT_EQ(c.read(rig.local().at(0), 16, rig.local_region(), rig.remote().addr, rig.remote().rkey), 0);
  target_progress.stop();
  EXPECT_TRUE(same_bytes("the target's buffer", rig.target().contents(), rig.target_before()));
}

INSTANTIATE_TEST_SUITE_P(Modes, RefusedPostArguments, ::testing::ValuesIn(kModes), mode_name);

// ---- the limit on outstanding requests ----

class AsyncLimit : public InMode<Mode> {};

TEST_P(AsyncLimit, APostPastTheLimitPostsNothingUntilHandlesAreReleased) {
  const std::size_t limit = context().settings().max_outstanding;
  ASSERT_GE(limit, 3u);
  ASSERT_LE(limit, 256u) << "a limit this small test can fill";
  Layout layout;
  for (std::size_t i = 0; i < 4 * limit + 4; ++i) layout.add(TransferRequest::kWrite, 256);
  Rig rig(context(), layout.size());
  ASSERT_TRUE(rig.start());
  TargetProgress target_progress(rig);
  Connection& c = rig.client();
  std::size_t next = 0;
  std::vector<Range> moved;
  auto take = [&](std::size_t count) {
    std::vector<Range> ranges = layout.slice(next, count);
    next += count;
    return ranges;
  };
  auto accepted = [&](const std::vector<Range>& ranges) { moved.insert(moved.end(), ranges.begin(), ranges.end()); };

  // A batch and one more request fill the limit.
  EXPECT_EQ(c.post_room(), limit);
  const std::vector<Range> first = take(limit - 1);
  TransferHandle batch;
  ASSERT_EQ(post_batch(c, rig, first, &batch), 0);
  accepted(first);
  const std::vector<Range> second = take(1);
  TransferHandle single;
  ASSERT_EQ(post_one(c, rig.request(second[0]), &single), 0);
  accepted(second);

  EXPECT_EQ(c.post_room(), 0u);
  const std::vector<Range> refused = take(2);
  TransferHandle untouched{kUntouched};
  EXPECT_EQ(post_one(c, rig.request(refused[0]), &untouched), -EAGAIN);
  EXPECT_EQ(post_batch(c, rig, refused, &untouched), -EAGAIN);
  EXPECT_EQ(untouched.id, kUntouched);
  {
    // Another connection's requests count against its own limit only.
    Rig other(context(), layout.size());
    ASSERT_TRUE(other.start());
    TargetProgress other_progress(other);
    TransferHandle handle;
    ASSERT_EQ(post_one(other.client(), other.request(layout.ranges()[0]), &handle), 0);
    EXPECT_EQ(other.client().wait(handle, kWaitLimitMs), 0);
    EXPECT_EQ(other.client().release(handle), 0);
  }

  // Done but not released still counts.
  EXPECT_EQ(c.wait(batch, kWaitLimitMs), 0);
  EXPECT_EQ(c.wait(single, kWaitLimitMs), 0);
  EXPECT_EQ(post_one(c, rig.request(refused[0]), &untouched), -EAGAIN);

  // Releasing one request makes room for one, not two.
  EXPECT_EQ(c.release(single), 0);
  EXPECT_EQ(c.post_room(), 1u);
  EXPECT_EQ(post_batch(c, rig, refused, &untouched), -EAGAIN);
  const std::vector<Range> third = take(1);
  TransferHandle again;
  ASSERT_EQ(post_one(c, rig.request(third[0]), &again), 0);
  accepted(third);

  // Releasing a batch frees every request of it.
  EXPECT_EQ(c.release(batch), 0);
  EXPECT_EQ(c.post_room(), limit - 1);
  const std::vector<Range> fourth = take(limit - 1);
  TransferHandle refilled;
  ASSERT_EQ(post_batch(c, rig, fourth, &refilled), 0);
  accepted(fourth);
  EXPECT_EQ(post_one(c, rig.request(refused[0]), &untouched), -EAGAIN);
  EXPECT_TRUE(finish_all(c, {again, refilled}, {1, 0}));

  // A batch longer than the limit never fits; one as long as it does.
  const std::vector<Range> too_long = take(limit + 1);
  EXPECT_EQ(post_batch(c, rig, too_long, &untouched), -EAGAIN);
  EXPECT_EQ(untouched.id, kUntouched);
  const std::vector<Range> whole = take(limit);
  TransferHandle full;
  ASSERT_EQ(post_batch(c, rig, whole, &full), 0);
  accepted(whole);
  EXPECT_TRUE(finish_all(c, {full}, {0}));

  target_progress.stop();
  EXPECT_TRUE(rig.moved_exactly(moved)) << "a refused post moved bytes";
}

INSTANTIATE_TEST_SUITE_P(Modes, AsyncLimit, ::testing::Values(kSmallLimit), mode_name);

// ---- transfers whose connection or region goes away ----

constexpr std::size_t kTeardownRequests = 64;
constexpr std::size_t kTeardownBytes = 64 * 1024;

Layout teardown_layout() {
  Layout layout;
  for (std::size_t i = 0; i < kTeardownRequests; ++i) {
    layout.add(i % 2 == 0 ? TransferRequest::kWrite : TransferRequest::kRead, kTeardownBytes);
  }
  return layout;
}

std::vector<TransferHandle> post_each(Rig& rig, const Layout& layout) {
  std::vector<TransferHandle> handles(layout.ranges().size());
  for (std::size_t i = 0; i < handles.size(); ++i) {
    EXPECT_EQ(post_one(rig.client(), rig.request(layout.ranges()[i]), &handles[i]), 0) << "request " << i;
  }
  return handles;
}

class AsyncTeardown : public InMode<Mode> {};

TEST_P(AsyncTeardown, DestroyingTheInitiatorWithTransfersOutstandingTouchesNothingElse) {
  const Layout layout = teardown_layout();
  Rig rig(context(), layout.size());
  ASSERT_TRUE(rig.start());
  std::vector<std::uint8_t> target_now;
  {
    TargetProgress target_progress(rig);
    post_each(rig, layout);
    rig.pair().client.reset();
    // The provider has let go of the initiator's buffer by now.
    rig.free_local();
    // Whatever was on its way has time to reach the target, which then goes
    // too, so that nothing writes the target's buffer while it is read.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    target_progress.stop();
    rig.pair().server.reset();
    target_now = rig.target().contents();
  }
  // A write range holds, byte for byte, its old or its new contents; nothing
  // outside the write ranges changed.
  std::vector<Range> writes;
  for (const Range& range : layout.ranges()) {
    if (range.kind == TransferRequest::kWrite) writes.push_back(range);
  }
  EXPECT_TRUE(same_bytes("the target's buffer outside the write ranges", target_now, rig.target_before(), writes));
  for (const Range& range : writes) {
    for (std::size_t i = range.at; i < range.at + range.size; ++i) {
      if (target_now[i] != rig.target_before()[i] && target_now[i] != rig.local_before()[i]) {
        ADD_FAILURE() << "byte " << i << " of the target holds neither its old nor its written value";
        break;
      }
    }
  }
}

TEST_P(AsyncTeardown, HandlesFailPromptlyWhenTheTargetClosesItsEnd) {
  const Layout layout = teardown_layout();
  Rig rig(context(), layout.size());
  ASSERT_TRUE(rig.start());
  Connection& c = rig.client();
  // Without a progress thread the target never serves these, so all are in
  // flight when it goes; with one, the first may be done already.
  std::vector<TransferHandle> handles = post_each(rig, layout);
  rig.pair().server.reset();
  rig.free_target();
  const Clock::time_point closed = Clock::now();
  std::vector<std::int32_t> statuses;
  for (TransferHandle handle : handles) statuses.push_back(c.wait(handle, kWaitLimitMs));
  const std::int64_t took_ms = ms_since(closed);

  // Ended by the target's going, not by a time limit.
  EXPECT_LT(took_ms, std::min<std::int64_t>(1000, op_timeout_ms(context()))) << "ms before every handle ended";
  std::size_t failed = 0;
  for (std::size_t i = 0; i < statuses.size(); ++i) {
    if (statuses[i] == 0) continue;
    ++failed;
    EXPECT_TRUE(statuses[i] == -ECONNRESET || statuses[i] == -ENOTCONN)
        << "request " << i << " ended with " << statuses[i];
  }
  if (caller_progress(context())) {
    EXPECT_EQ(failed, handles.size()) << "a transfer completed with no one serving the target";
  }
  const auto write_16 = [&] {
    return c.write(rig.local().at(0), 16, rig.local_region(), rig.remote().addr, rig.remote().rkey);
  };
  if (failed > 0) {
    // A handle told of the target's end: every later call finds the
    // connection ended.
    TransferHandle handle{kUntouched};
    EXPECT_EQ(post_one(c, rig.request(layout.ranges()[0]), &handle), -ENOTCONN);
    EXPECT_EQ(handle.id, kUntouched);
  } else {
    // Every transfer completed before the target went, and this end may not
    // have seen it go yet: a later call tells of it, soon.
    std::int32_t status = 0;
    const Clock::time_point until = Clock::now() + std::chrono::seconds(1);
    while (status == 0 && Clock::now() < until) status = write_16();
    EXPECT_TRUE(status == -ECONNRESET || status == -ENOTCONN) << status;
  }
  EXPECT_EQ(write_16(), -ENOTCONN);
  for (std::size_t i = 0; i < handles.size(); ++i) {
    EXPECT_EQ(c.test(handles[i]), statuses[i]) << "request " << i << " changed its outcome";
    EXPECT_EQ(c.release(handles[i]), 0);
  }
}

// A batch of writes whose target goes: over tcp the provider has sent most of
// them before the target's end is known, and only the batch's last write
// stands for their delivery. All must end with it, and let go of the
// initiator's region.
TEST_P(AsyncTeardown, ABatchOfWritesEndsWholeWhenTheTargetClosesItsEnd) {
  Layout layout;
  for (std::size_t i = 0; i < 256; ++i) layout.add(TransferRequest::kWrite, 4096);
  Rig rig(context(), layout.size());
  ASSERT_TRUE(rig.start());
  Connection& c = rig.client();
  TransferHandle handle;
  ASSERT_EQ(post_batch(c, rig, layout.ranges(), &handle), 0);
  // Time for the provider to send what the socket takes.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  rig.pair().server.reset();
  rig.free_target();
  const Clock::time_point closed = Clock::now();
  const std::int32_t status = c.wait(handle, kWaitLimitMs);
  EXPECT_LT(ms_since(closed), std::min<std::int64_t>(1000, op_timeout_ms(context()))) << "ms before the batch ended";
  if (caller_progress(context())) {
    EXPECT_TRUE(status == -ECONNRESET || status == -ENOTCONN) << status;
  } else {
    EXPECT_TRUE(status == 0 || status == -ECONNRESET || status == -ENOTCONN) << status;
  }
  EXPECT_EQ(c.release(handle), 0);
  // No request of the batch holds the region any longer.
  const Clock::time_point deregistering = Clock::now();
  c.deregister_region(rig.local_region());
  EXPECT_LT(ms_since(deregistering), 1000) << "ms to deregister the batch's region";
}

TEST_P(AsyncTeardown, DeregisteringALocalRegionInUseWaitsForItsTransfers) {
  const Layout layout = teardown_layout();
  Rig rig(context(), layout.size());
  ASSERT_TRUE(rig.start());
  TargetProgress target_progress(rig);
  Connection& c = rig.client();

  std::vector<TransferHandle> handles = post_each(rig, layout);
  c.deregister_region(rig.local_region());
  std::vector<std::int32_t> statuses;
  for (TransferHandle handle : handles) statuses.push_back(c.test(handle));
  const std::vector<std::uint8_t> local_now = rig.local().contents();
  // Nothing reaches the buffer any longer.
  rig.free_local();

  std::vector<Range> completed;
  std::vector<Range> unsettled;
  for (std::size_t i = 0; i < statuses.size(); ++i) {
    EXPECT_NE(statuses[i], -EINPROGRESS) << "request " << i << " still in flight after deregistration";
    (statuses[i] == 0 ? completed : unsettled).push_back(layout.ranges()[i]);
  }
  EXPECT_FALSE(completed.empty()) << "not one transfer completed, first status " << statuses[0];
  for (std::size_t i = 0; i < handles.size(); ++i) {
    if (statuses[i] != -EINPROGRESS) {
      EXPECT_EQ(c.release(handles[i]), 0);
    }
  }
  // The connection carries on with a region registered anew.
  TestBuffer fresh(16, false);
  MemoryRegion* fresh_mr = c.register_region(fresh.data(), 16);
  ASSERT_NE(fresh_mr, nullptr);
  TransferHandle handle;
  ASSERT_EQ(c.post_read(fresh.data(), 16, fresh_mr, rig.remote().addr + kGuard, rig.remote().rkey, &handle), 0);
  EXPECT_EQ(c.wait(handle, kWaitLimitMs), 0);
  EXPECT_EQ(c.release(handle), 0);
  c.deregister_region(fresh_mr);
  target_progress.stop();

  std::vector<std::uint8_t> local_expected;
  std::vector<std::uint8_t> target_expected;
  rig.expected(completed, local_expected, target_expected);
  EXPECT_TRUE(same_bytes("the initiator's buffer", local_now, local_expected, unsettled));
  EXPECT_TRUE(same_bytes("the target's buffer", rig.target().contents(), target_expected, unsettled));
  const std::vector<std::uint8_t> read_back = fresh.contents();
  EXPECT_TRUE(std::equal(read_back.begin(), read_back.end(), target_expected.begin() + kGuard));
}

INSTANTIATE_TEST_SUITE_P(Modes, AsyncTeardown, ::testing::ValuesIn(kModes), mode_name);

// ---- driving progress in the application ----

// Only without a progress thread: with one, the thread collects completions
// and progress() may find none, and the library serves a target without its
// application.
class CallerProgress : public InMode<Mode> {};

TEST_P(CallerProgress, ProgressCountsEveryRequestThatCompletes) {
  Layout layout;
  for (int i = 0; i < 8; ++i) layout.add(i % 2 == 0 ? TransferRequest::kWrite : TransferRequest::kRead, 1000);
  Rig rig(context(), layout.size());
  ASSERT_TRUE(rig.start());
  TargetProgress target_progress(rig);
  Connection& c = rig.client();

  std::vector<TransferHandle> handles(6);
  ASSERT_EQ(post_batch(c, rig, layout.slice(0, 3), &handles[0]), 0);
  for (std::size_t i = 1; i < handles.size(); ++i) {
    ASSERT_EQ(post_one(c, rig.request(layout.ranges()[2 + i]), &handles[i]), 0);
  }
  std::uint64_t completed = 0;
  auto all_done = [&] {
    return std::all_of(handles.begin(), handles.end(), [&](TransferHandle h) { return c.test(h) != -EINPROGRESS; });
  };
  const Clock::time_point start = Clock::now();
  while (!all_done() && ms_since(start) < kWaitLimitMs) {
    completed += c.progress();
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  EXPECT_EQ(completed, layout.ranges().size()) << "requests counted by progress()";
  EXPECT_EQ(c.progress(), 0u) << "counted again";
  EXPECT_TRUE(finish_all(c, handles, reversed(handles.size())));
  target_progress.stop();
  EXPECT_TRUE(rig.moved_exactly(layout.ranges()));
}

TEST_P(CallerProgress, TransfersToATargetThatNeverProgressesTimeOutAndEndTheConnection) {
  Layout layout;
  layout.add(TransferRequest::kWrite, 64 * 1024);
  layout.add(TransferRequest::kRead, 64 * 1024);
  Rig rig(context(), layout.size(), false, false, &target_context());
  ASSERT_TRUE(rig.start());
  Connection& c = rig.client();
  const std::int64_t limit_ms = op_timeout_ms(context());

  const Clock::time_point posted = Clock::now();
  TransferHandle write;
  TransferHandle read;
  ASSERT_EQ(post_one(c, rig.request(layout.ranges()[0]), &write), 0);
  ASSERT_EQ(post_one(c, rig.request(layout.ranges()[1]), &read), 0);
  const std::int32_t write_status = c.wait(write, static_cast<std::uint32_t>(limit_ms + 5000));
  const std::int64_t took_ms = ms_since(posted);
  EXPECT_EQ(write_status, -ETIMEDOUT);
  EXPECT_GE(took_ms, limit_ms * 9 / 10) << "ms until the write failed";
  EXPECT_LE(took_ms, limit_ms + 2000) << "ms until the write failed";
  // The connection ended with it, which ends the other request at once.
  const std::int32_t read_status = c.wait(read, 1000);
  EXPECT_TRUE(read_status == -ETIMEDOUT || read_status == -ENOTCONN) << "the read ended with " << read_status;

  TransferHandle handle{kUntouched};
  EXPECT_EQ(post_one(c, rig.request(layout.ranges()[0]), &handle), -ENOTCONN);
  EXPECT_EQ(handle.id, kUntouched);
  EXPECT_EQ(c.read(rig.local().at(layout.ranges()[1].at), 16, rig.local_region(),
                   rig.remote().addr + layout.ranges()[1].at, rig.remote().rkey),
            -ENOTCONN);
  EXPECT_EQ(c.test(write), -ETIMEDOUT);
  EXPECT_EQ(c.release(write), 0);
  EXPECT_EQ(c.release(read), 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, CallerProgress, ::testing::Values(kCallerProgress), mode_name);

}  // namespace
