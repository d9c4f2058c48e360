// What every link must do, one table of cases over each link kind (the
// intra-host link between two processes, tcp between two processes, tcp
// between two ends of this process) and each progress mode where the mode
// changes how the bytes move: a new link kind proves itself by passing it.
// This file holds the bytes that cross (every size, direction and kind of
// memory, alone and in batches), the accesses that must be refused and the
// notifications that follow the data; link_conformance_ends.cpp the peer's
// death and the time limits, link_conformance_withdrawal.cpp
// deregistrations racing the peer's accesses.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "conformance/byte_layout.h"
#include "conformance/far_end.h"
#include "conformance/link_setups.h"
#include "conformance/over_link.h"
#include "support/peer_protocol.h"
#include "support/seeded_bytes.h"
#include "support/test_buffer.h"

namespace cvt_conformance {
namespace {

using corvane::transport::MemoryRegion;
using corvane::transport::TransferHandle;
using corvane::transport::TransferRequest;
using cvt_test::seeded_bytes;
using cvt_test::TestBuffer;

constexpr std::uint64_t kFarSeed = 5;
constexpr std::uint64_t kLocalSeed = 4;
// Far above what a healthy transfer needs: reaching it means a hang.
constexpr std::uint32_t kWaitLimitMs = 20000;
// This end's memory of each kind a transfer may start or end in.
enum class LocalMemory { kHost, kGpu, kShared };
const LocalMemory kLocalMemories[] = {LocalMemory::kHost, LocalMemory::kGpu, LocalMemory::kShared};

const char* name_of(LocalMemory memory) {
  return memory == LocalMemory::kHost ? "host" : memory == LocalMemory::kGpu ? "GPU" : "SharedBuffer";
}

std::unique_ptr<TestBuffer> local_buffer(LocalMemory memory, std::size_t size) {
  if (memory == LocalMemory::kShared) return std::make_unique<TestBuffer>(size, TestBuffer::LibraryShared{});
  return std::make_unique<TestBuffer>(size, memory == LocalMemory::kGpu);
}

// A buffer of this end's, registered on the case's connection and holding
// seeded bytes; declared before the far end, whose connection its region
// belongs to, so that it outlives the registration.
struct LocalSide {
  LocalMemory memory = LocalMemory::kHost;
  std::unique_ptr<TestBuffer> buffer;
  std::vector<std::uint8_t> before;
  MemoryRegion* region = nullptr;
};

::testing::AssertionResult fill(LocalSide& side, LocalMemory memory, std::size_t size, std::uint64_t seed) {
  side.memory = memory;
  side.buffer = local_buffer(memory, size);
  if (!side.buffer->ok()) return ::testing::AssertionFailure() << "no " << name_of(memory) << " memory";
  side.before = seeded_bytes(size, seed);
  side.buffer->store(side.before);
  return ::testing::AssertionSuccess();
}

// ---- the bytes that cross ----

// The far end's memory, and which end serves.
struct FarMemory {
  const char* name;
  const char* kind;  // cvt_peer's
  bool far_serves;
  bool writable;  // the far end's region takes writes
  // Transfers start and end in each kind of this end's memory, not only in
  // host memory: for the kinds a link reaches each in a way of its own.
  bool from_every_local_kind;
};

void PrintTo(const FarMemory& memory, std::ostream* out) { *out << memory.name; }

const FarMemory kFarMemories[] = {
    {"Heap", "", true, true, true},
    {"HeapFarEndConnects", "", false, true, false},
    {"Gpu", "gpu", true, true, true},
    {"GpuFarEndConnects", "gpu", false, true, false},
    {"SharedBuffer", "shared", true, true, true},
    {"SharedFileMapping", "sharedfile", true, true, false},
    {"ReadOnlyMapping", "readonly", true, false, false},
};

std::vector<LocalMemory> local_memories_for(const FarMemory& memory) {
  if (!memory.from_every_local_kind) return {LocalMemory::kHost};
  return std::vector<LocalMemory>(std::begin(kLocalMemories), std::end(kLocalMemories));
}

struct Span {
  std::size_t bytes;
  std::size_t misalign;  // past a 4 KiB boundary, on both ends
};

// From one byte to a MiB (LargeWrites goes on from there): odd sizes,
// ranges that start and end off any alignment, and ranges that cross one
// page boundary or many.
const Span kSpans[] = {{1, 0},       {7, 4093},  {1000, 3},     {4096, 4093},
                       {4097, 4095}, {65537, 1}, {1u << 20, 0}, {(1u << 20) + 5, 4090}};

using DataParam = std::tuple<LinkSetup, FarMemory>;

// Every span read and written once from each of this end's memories, each at
// a place of its own; the ranges of memories[m] are (*ranges_of)[m].
Layout data_layout(const std::vector<LocalMemory>& memories, std::vector<std::vector<Range>>* ranges_of = nullptr) {
  Layout layout;
  if (ranges_of != nullptr) ranges_of->assign(memories.size(), {});
  for (std::size_t m = 0; m < memories.size(); ++m) {
    for (const Span& span : kSpans) {
      for (TransferRequest::Kind kind : {TransferRequest::kWrite, TransferRequest::kRead}) {
        layout.add(kind, span.bytes, span.misalign,
                   std::string(kind == TransferRequest::kRead ? "the read" : "the write") + " of " +
                       std::to_string(span.bytes) + " B at +" + std::to_string(span.misalign) + " from " +
                       name_of(memories[m]) + " memory");
        if (ranges_of != nullptr) (*ranges_of)[m].push_back(layout.ranges().back());
      }
    }
  }
  return layout;
}

FarEndPlan data_far_end(const FarMemory& memory) {
  return {data_layout(local_memories_for(memory)).size(), kFarSeed, memory.kind, memory.far_serves};
}

class DataAcrossLinks : public OverLink<DataParam> {
 protected:
  std::vector<FarEndOrder> far_ends_of_cases(const LinkSetup& setup) const override {
    return one_far_end_per_row(setup, kFarMemories, data_far_end);
  }
};

// Every span is read and written once from this end's memory, each at a
// place of its own with guard bytes around it; then both ends hold exactly
// what the transfers moved, and the connection carries on.
TEST_P(DataAcrossLinks, EverySpanArrivesExactlyAndNothingAroundItChanges) {
  const FarMemory far_memory = std::get<1>(GetParam());
  const std::vector<LocalMemory> memories = local_memories_for(far_memory);
  std::vector<std::vector<Range>> ranges_of;
  const Layout layout = data_layout(memories, &ranges_of);
  std::vector<LocalSide> sides(memories.size());
  for (std::size_t m = 0; m < memories.size(); ++m) {
    ASSERT_TRUE(fill(sides[m], memories[m], layout.size(), kLocalSeed + m));
  }
  std::unique_ptr<FarEnd> far;
  ASSERT_TRUE(start_far(far, data_far_end(far_memory)));
  Connection& connection = far->connection();
  for (LocalSide& side : sides) {
    side.region = connection.register_region(side.buffer->data(), layout.size());
    ASSERT_NE(side.region, nullptr) << name_of(side.memory);
  }

  const std::vector<std::uint8_t> far_before = seeded_bytes(layout.size(), kFarSeed);
  std::vector<std::uint8_t> far_expected = far_before;
  for (std::size_t m = 0; m < memories.size(); ++m) {
    std::vector<Range> moved;
    for (const Range& range : ranges_of[m]) {
      const bool allowed = range.kind == TransferRequest::kRead || far_memory.writable;
      EXPECT_EQ(transfer(connection, range.kind, sides[m].buffer->at(range.at), range.size, sides[m].region,
                         far->region().addr + range.at, far->region().rkey),
                allowed ? 0 : -EACCES)
          << range.name;
      if (allowed) moved.push_back(range);
    }
    std::vector<std::uint8_t> local_expected = sides[m].before;
    apply_moves(moved, sides[m].before, far_before, local_expected, far_expected);
    EXPECT_TRUE(same_bytes(name_of(sides[m].memory), sides[m].buffer->contents(), local_expected, layout.ranges()));
  }
  EXPECT_TRUE(same_bytes("the far region", far->bytes(), far_expected, layout.ranges()));

  // The connection carries on, whatever was refused, and the whole region,
  // first byte to last, moves at once.
  LocalSide& whole = sides[0];
  const Range everything{TransferRequest::kRead, 0, layout.size(), "the whole region"};
  ASSERT_EQ(connection.read(whole.buffer->data(), layout.size(), whole.region, far->region().addr, far->region().rkey),
            0);
  EXPECT_TRUE(same_bytes("the whole region read", whole.buffer->contents(), far_expected, {everything}));
  const std::vector<std::uint8_t> fresh = seeded_bytes(layout.size(), kLocalSeed + 9);
  whole.buffer->store(fresh);
  EXPECT_EQ(connection.write(whole.buffer->data(), layout.size(), whole.region, far->region().addr, far->region().rkey),
            far_memory.writable ? 0 : -EACCES);
  EXPECT_TRUE(same_bytes("the whole region written", far->bytes(), far_memory.writable ? fresh : far_expected,
                         {everything}));
  EXPECT_TRUE(far->quit());
}

INSTANTIATE_TEST_SUITE_P(Sizes, DataAcrossLinks,
                         ::testing::Combine(::testing::ValuesIn(transfer_setups()), ::testing::ValuesIn(kFarMemories)),
                         row_over_setup<FarMemory>);

// ---- writes a provider moves in many steps ----

struct LargeWrite {
  const char* name;
  std::size_t bytes;
};

void PrintTo(const LargeWrite& write, std::ostream* out) { *out << write.name; }

using LargeWriteParam = std::tuple<LinkSetup, LargeWrite>;

// Writes large enough that a provider moves them in many steps, each of which
// needs the target: a target asleep between two of them stalls the write.
std::vector<LargeWriteParam> large_writes() {
  std::vector<LargeWriteParam> params;
  for (const LinkSetup& setup : transfer_setups()) {
    params.emplace_back(setup, LargeWrite{"Write8MiB", 8u << 20});
    params.emplace_back(setup, LargeWrite{"Write64MiB", 64u << 20});
  }
#ifndef __SANITIZE_THREAD__
  // About a minute under ThreadSanitizer, and a second or two here: once
  // for each link between two processes, where its target sleeps between
  // steps the longest.
  for (const LinkSetup& setup : transfer_setups()) {
    if (!setup.in_process() && !setup.caller()) params.emplace_back(setup, LargeWrite{"Write256MiB", 256u << 20});
  }
#endif
  return params;
}

Layout large_write_layout(std::size_t bytes) {
  Layout layout;
  layout.add(TransferRequest::kWrite, bytes, 0, "the write");
  return layout;
}

FarEndPlan large_write_far_end(const LargeWrite& write) { return {large_write_layout(write.bytes).size(), kFarSeed, "", true}; }

class LargeWrites : public OverLink<LargeWriteParam> {
 protected:
  // Filling, registering, moving and checking hundreds of MiB outlasts the
  // suite's short limit on a wait for the stream, which this end's receipt
  // of the far end's report is.
  void adjust(Settings& settings) const override { settings.io_timeout = std::chrono::seconds(60); }
  std::vector<FarEndOrder> far_ends_of_cases(const LinkSetup& setup) const override {
    std::vector<FarEndOrder> orders;
    for (const auto& [with, write] : large_writes()) {
      if (std::string(with.name) == setup.name) {
        orders.push_back({std::string(write.name) + "Over" + setup.name, large_write_far_end(write)});
      }
    }
    return orders;
  }
};

TEST_P(LargeWrites, ArriveByteForByteAndNothingElseChanges) {
  const LargeWrite& write = std::get<1>(GetParam());
  const std::size_t bytes = write.bytes;
  const Layout layout = large_write_layout(bytes);
  LocalSide local;
  ASSERT_TRUE(fill(local, LocalMemory::kHost, layout.size(), kLocalSeed));
  std::unique_ptr<FarEnd> far;
  ASSERT_TRUE(start_far(far, large_write_far_end(write)));
  local.region = far->connection().register_region(local.buffer->data(), layout.size());
  ASSERT_NE(local.region, nullptr);
  const Range& range = layout.ranges()[0];
  ASSERT_EQ(far->connection().write(local.buffer->at(range.at), bytes, local.region, far->region().addr + range.at,
                                    far->region().rkey),
            0);
  const std::vector<std::uint8_t> far_before = seeded_bytes(layout.size(), kFarSeed);
  std::vector<std::uint8_t> local_expected = local.before;
  std::vector<std::uint8_t> far_expected = far_before;
  apply_moves(layout.ranges(), local.before, far_before, local_expected, far_expected);
  EXPECT_TRUE(same_bytes("the far region", far->bytes(), far_expected, layout.ranges()));
  EXPECT_TRUE(same_bytes("the source", local.buffer->contents(), local_expected, layout.ranges()));
  EXPECT_TRUE(far->quit());
}

INSTANTIATE_TEST_SUITE_P(Sizes, LargeWrites, ::testing::ValuesIn(large_writes()), row_over_setup<LargeWrite>);

// ---- a large transfer and the small ones posted after it ----

class BesideALargeWrite : public OverLink<LinkSetup> {
 protected:
  void adjust(Settings& settings) const override { settings.io_timeout = std::chrono::seconds(60); }
};

// A link that moves a large transfer in pieces moves what is posted after
// it meanwhile: the small write ends while the large one is still under way,
// whether the far region is reached by cross-memory attach (heap memory) or
// mapped here (a SharedBuffer).
TEST_P(BesideALargeWrite, ASmallWritePostedAfterItEndsFirstAndBothArrive) {
  if (!setup().cross_memory()) GTEST_SKIP() << "the link ends its writes in the order they were posted";
  constexpr std::size_t kLarge = 128u << 20;
  constexpr std::size_t kSmall = 4096;
  Layout layout;
  layout.add(TransferRequest::kWrite, kLarge, 0, "the large write");
  layout.add(TransferRequest::kWrite, kSmall, 0, "the small write");
  for (const char* far_memory : {"", "shared"}) {
    SCOPED_TRACE(std::string("far memory: ") + (far_memory[0] == '\0' ? "heap" : far_memory));
    LocalSide local;
    ASSERT_TRUE(fill(local, LocalMemory::kHost, layout.size(), kLocalSeed));
    std::unique_ptr<FarEnd> far;
    ASSERT_TRUE(start_far(far, {layout.size(), kFarSeed, far_memory, true}));
    Connection& connection = far->connection();
    local.region = connection.register_region(local.buffer->data(), layout.size());
    ASSERT_NE(local.region, nullptr);
    const Descriptor& remote = far->region();
    TransferHandle handles[2]{};
    for (std::size_t i = 0; i < 2; ++i) {
      const Range& range = layout.ranges()[i];
      ASSERT_EQ(connection.post_write(local.buffer->at(range.at), range.size, local.region, remote.addr + range.at,
                                      remote.rkey, &handles[i]),
                0);
    }
    EXPECT_EQ(connection.wait(handles[1], 60000), 0);
    EXPECT_EQ(connection.test(handles[0]), -EINPROGRESS) << "the small write waited for the whole large one";
    EXPECT_EQ(connection.wait(handles[0], 60000), 0);
    for (TransferHandle handle : handles) EXPECT_EQ(connection.release(handle), 0);
    const std::vector<std::uint8_t> far_before = seeded_bytes(layout.size(), kFarSeed);
    std::vector<std::uint8_t> local_expected = local.before;
    std::vector<std::uint8_t> far_expected = far_before;
    apply_moves(layout.ranges(), local.before, far_before, local_expected, far_expected);
    EXPECT_TRUE(same_bytes("the far region", far->bytes(), far_expected, layout.ranges()));
    EXPECT_TRUE(far->quit());
  }
}

INSTANTIATE_TEST_SUITE_P(Pieces, BesideALargeWrite, ::testing::ValuesIn(one_setup_per_link()), over_setup);

// ---- an end destroyed while a large transfer is under way ----

class DestroyedMidTransfer : public OverLink<LinkSetup> {
 protected:
  void adjust(Settings& settings) const override { settings.io_timeout = std::chrono::seconds(60); }
};

// Whatever is left of the pieces of a large read, or of what the provider
// still moves, stops with the end: once its connection is destroyed, no
// byte lands in this end's buffer, which the application may reuse at once.
TEST_P(DestroyedMidTransfer, NothingLandsInThisEndsBufferAfter) {
  constexpr std::size_t kLarge = 128u << 20;
  for (const char* far_memory : {"", "shared"}) {
    SCOPED_TRACE(std::string("far memory: ") + (far_memory[0] == '\0' ? "heap" : far_memory));
    TestBuffer local(kLarge, false);
    ASSERT_TRUE(local.ok());
    std::unique_ptr<FarEnd> far;
    ASSERT_TRUE(start_far(far, {kLarge, kFarSeed, far_memory, true}));
    Connection& connection = far->connection();
    MemoryRegion* region = connection.register_region(local.data(), kLarge);
    ASSERT_NE(region, nullptr);
    TransferHandle handle{};
    ASSERT_EQ(connection.post_read(local.data(), kLarge, region, far->region().addr, far->region().rkey, &handle), 0);
    // Long enough for the read to be under way, far shorter than it takes.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    far->close_own_end();
    const std::vector<std::uint8_t> cleared(kLarge, 0xee);
    local.store(cleared);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(local.contents() == cleared) << "a byte landed after this end was destroyed";
  }
}

INSTANTIATE_TEST_SUITE_P(Pieces, DestroyedMidTransfer, ::testing::ValuesIn(one_setup_per_link()), over_setup);

// ---- posted transfers and batches ----

constexpr std::size_t kPostedRequests = 64;
constexpr std::size_t kPostedBytes = 1000;
constexpr std::size_t kBatches = 4;
constexpr std::size_t kBatchEntrySizes[] = {1, 1000, 4097, 65539, 1u << 20};

// Batch b's entries, from every kind of this end's memory: (memory, range).
Layout batch_layout(std::vector<std::vector<std::pair<std::size_t, Range>>>* batches = nullptr) {
  Layout layout;
  std::size_t n = 0;
  for (std::size_t b = 0; b < kBatches; ++b) {
    std::size_t entry = 0;
    for (std::size_t m = 0; m < std::size(kLocalMemories); ++m) {
      for (std::size_t size : kBatchEntrySizes) {
        const TransferRequest::Kind kind = n++ % 2 == 0 ? TransferRequest::kWrite : TransferRequest::kRead;
        layout.add(kind, size, n % 5,
                   "entry " + std::to_string(entry++) + " of batch " + std::to_string(b) + " (" +
                       (kind == TransferRequest::kRead ? "a read" : "a write") + " of " + std::to_string(size) +
                       " B from " + name_of(kLocalMemories[m]) + " memory)");
        if (batches != nullptr) (*batches)[b].emplace_back(m, layout.ranges().back());
      }
    }
  }
  return layout;
}

class Posted : public OverLink<LinkSetup> {
 protected:
  std::vector<FarEndOrder> far_ends_of_cases(const LinkSetup& setup) const override {
    const std::string name = std::string("Over") + setup.name;
    return {{name, {kPostedRequests * kPostedBytes, kFarSeed, "", true}},
            {name, {batch_layout().size(), kFarSeed, "", true}}};
  }
};

// A posted transfer completes with nothing from the application but test(),
// where a progress thread serves it: over libfabric only this end's polling
// collects the peer's answer, so the library must poll while it waits. An
// application without one drives its end with progress() between its tests.
TEST_P(Posted, CompleteWhileTheApplicationOnlyTests) {
  constexpr std::size_t kRequests = kPostedRequests;
  constexpr std::size_t kBytes = kPostedBytes;
  TestBuffer local(kRequests * kBytes, false);
  TestBuffer back(local.size(), false);
  ASSERT_TRUE(local.ok() && back.ok());
  local.fill(42);
  std::unique_ptr<FarEnd> far;
  ASSERT_TRUE(start_far(far, {local.size(), kFarSeed, "", true}));
  Connection& connection = far->connection();
  MemoryRegion* region = connection.register_region(local.data(), local.size());
  ASSERT_NE(region, nullptr);
  std::vector<TransferHandle> handles(kRequests);
  for (std::size_t i = 0; i < kRequests; ++i) {
    ASSERT_EQ(connection.post_write(local.at(i * kBytes), kBytes, region, far->region().addr + i * kBytes,
                                    far->region().rkey, &handles[i]),
              0);
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  std::size_t done = 0;
  while (done < kRequests && std::chrono::steady_clock::now() < until) {
    if (setup().caller()) connection.progress();
    done = 0;
    for (TransferHandle handle : handles) done += connection.test(handle) == 0;
  }
  EXPECT_EQ(done, kRequests) << "requests done after 5 s of test() alone";
  for (TransferHandle handle : handles) EXPECT_EQ(connection.release(handle), 0);
  // What was written is what the far end holds.
  MemoryRegion* back_region = connection.register_region(back.data(), back.size());
  ASSERT_NE(back_region, nullptr);
  ASSERT_EQ(connection.read(back.data(), back.size(), back_region, far->region().addr, far->region().rkey), 0);
  EXPECT_TRUE(back.contents() == local.contents());
  connection.deregister_region(back_region);
  connection.deregister_region(region);
  EXPECT_TRUE(far->quit());
}

// Several batches in flight under one handle each, every batch mixing reads
// and writes of odd sizes from each kind of this end's memory; each handle
// ends once all of its entries have, in whatever order the handles are
// waited for, and both ends then hold exactly what the entries moved.
TEST_P(Posted, BatchesEndWholeAndTouchNothingElse) {
  std::vector<std::vector<std::pair<std::size_t, Range>>> batches(kBatches);
  const Layout layout = batch_layout(&batches);
  LocalSide sides[std::size(kLocalMemories)];
  for (std::size_t m = 0; m < std::size(kLocalMemories); ++m) {
    ASSERT_TRUE(fill(sides[m], kLocalMemories[m], layout.size(), kLocalSeed + m));
  }
  std::unique_ptr<FarEnd> far;
  ASSERT_TRUE(start_far(far, {layout.size(), kFarSeed, "", true}));
  Connection& connection = far->connection();
  for (LocalSide& side : sides) {
    side.region = connection.register_region(side.buffer->data(), layout.size());
    ASSERT_NE(side.region, nullptr);
  }
  std::vector<TransferHandle> handles(kBatches);
  for (std::size_t b = 0; b < kBatches; ++b) {
    std::vector<TransferRequest> requests;
    for (const auto& [m, range] : batches[b]) {
      requests.push_back({range.kind, sides[m].buffer->at(range.at), range.size, sides[m].region,
                          far->region().addr + range.at, far->region().rkey});
    }
    ASSERT_EQ(connection.post(requests.data(), requests.size(), &handles[b]), 0) << "batch " << b;
  }
  EXPECT_EQ(connection.post_room(), context().settings().max_outstanding - layout.ranges().size());
  // Last posted first: a handle's end depends on its own entries only.
  for (std::size_t b = kBatches; b-- > 0;) {
    EXPECT_EQ(connection.wait(handles[b], kWaitLimitMs), 0) << "batch " << b;
    EXPECT_EQ(connection.release(handles[b]), 0) << "batch " << b;
  }
  EXPECT_EQ(connection.post_room(), context().settings().max_outstanding) << "released entries still count";

  const std::vector<std::uint8_t> far_before = seeded_bytes(layout.size(), kFarSeed);
  std::vector<std::uint8_t> far_expected = far_before;
  for (std::size_t m = 0; m < std::size(kLocalMemories); ++m) {
    std::vector<Range> moved;
    for (const auto& batch : batches) {
      for (const auto& [memory, range] : batch) {
        if (memory == m) moved.push_back(range);
      }
    }
    std::vector<std::uint8_t> local_expected = sides[m].before;
    apply_moves(moved, sides[m].before, far_before, local_expected, far_expected);
    EXPECT_TRUE(same_bytes(name_of(sides[m].memory), sides[m].buffer->contents(), local_expected, layout.ranges()));
  }
  EXPECT_TRUE(same_bytes("the far region", far->bytes(), far_expected, layout.ranges()));
  EXPECT_TRUE(far->quit());
}

INSTANTIATE_TEST_SUITE_P(Handles, Posted, ::testing::ValuesIn(transfer_setups()), over_setup);

// ---- accesses the far end never allowed ----

constexpr std::size_t kRefusedRegion = 4096;
constexpr std::uint64_t kTargetSeed = 2;
constexpr std::uint64_t kBystanderSeed = 3;

enum class Aim {
  kTarget,     // the region the target published on this connection
  kBystander,  // a region another far end published on another connection
  kWrapping,   // an address whose range wraps past the end of the address space
};

struct Refusal {
  const char* name;
  Aim aim;
  std::int64_t shift;      // added to the region's address
  std::uint32_t key_flip;  // xored into its key
  std::size_t size;
};

const Refusal kRefusals[] = {
    {"a wrong key", Aim::kTarget, 0, 0x5a5a5a5a, 16},
    {"a range past the end", Aim::kTarget, kRefusedRegion - 8, 0, 16},
    {"a range before the start", Aim::kTarget, -8, 0, 16},
    {"a range longer than the region", Aim::kTarget, 0, 0, kRefusedRegion + 1},
    {"a range that wraps around", Aim::kWrapping, 0, 0, 16},
    {"the region of another connection", Aim::kBystander, 0, 0, 16},
};

// Ways to ask for a transfer: each is refused before anything is sent.
enum class Asking { kBlocking, kPosted, kInABatch };
const Asking kAskings[] = {Asking::kBlocking, Asking::kPosted, Asking::kInABatch};
const char* name_of(Asking asking) {
  return asking == Asking::kBlocking ? "blocking" : asking == Asking::kPosted ? "posted" : "in a batch";
}

class Refused : public OverLink<LinkSetup> {
 protected:
  std::vector<FarEndOrder> far_ends_of_cases(const LinkSetup& setup) const override {
    const std::string name = std::string("Over") + setup.name;
    return {{name, {kRefusedRegion, kTargetSeed, "", true}}, {name, {kRefusedRegion, kBystanderSeed, "", true}}};
  }
  // One access of `kind`, asked for as `asking`: a batch's good entry, a
  // read of this end's own, comes first and must not move either.
  std::int32_t ask(Asking asking, TransferRequest::Kind kind, const TransferRequest& bad, const Descriptor& target,
                   MemoryRegion* local) {
    TransferRequest request = bad;
    request.kind = kind;
    if (asking == Asking::kBlocking) {
      return transfer(*connection_, kind, request.local, request.size, request.local_region, request.remote_addr,
                      request.rkey);
    }
    TransferHandle handle{kUntouched};
    std::int32_t status = 0;
    if (asking == Asking::kPosted) {
      status = kind == TransferRequest::kRead
                   ? connection_->post_read(request.local, request.size, request.local_region, request.remote_addr,
                                            request.rkey, &handle)
                   : connection_->post_write(request.local, request.size, request.local_region,
                                             request.remote_addr, request.rkey, &handle);
    } else {
      const TransferRequest batch[] = {
          TransferRequest::read(static_cast<std::uint8_t*>(request.local) + kRefusedRegion, 16, local, target.addr,
                                target.rkey),
          request};
      status = connection_->post(batch, 2, &handle);
    }
    EXPECT_EQ(handle.id, kUntouched) << "a refused post set its handle";
    return status;
  }
  Connection* connection_ = nullptr;
};

// Whatever is wrong with an access, it fails with -EACCES however it was
// asked for, no byte changes at either end nor at the far end of another
// connection, and every connection stays usable; a region the far end has
// released is refused alike.
TEST_P(Refused, FailAndNoByteChangesAnywhere) {
  // Room for the largest refused size and a batch's good entry after it, so
  // the local side never is the reason.
  TestBuffer local(3 * kRefusedRegion, false);
  ASSERT_TRUE(local.ok());
  const std::vector<std::uint8_t> local_bytes = seeded_bytes(local.size(), kLocalSeed);
  local.store(local_bytes);
  std::unique_ptr<FarEnd> target;
  std::unique_ptr<FarEnd> bystander;
  ASSERT_TRUE(start_far(target, {kRefusedRegion, kTargetSeed, "", true}));
  ASSERT_TRUE(start_far(bystander, {kRefusedRegion, kBystanderSeed, "", true}));
  connection_ = &target->connection();
  MemoryRegion* target_local = target->connection().register_region(local.data(), local.size());
  MemoryRegion* bystander_local = bystander->connection().register_region(local.data(), local.size());
  ASSERT_NE(target_local, nullptr);
  ASSERT_NE(bystander_local, nullptr);

  auto expect_refused = [&](const std::string& what, const TransferRequest& bad) {
    for (Asking asking : kAskings) {
      for (TransferRequest::Kind kind : {TransferRequest::kRead, TransferRequest::kWrite}) {
        EXPECT_EQ(ask(asking, kind, bad, target->region(), target_local), -EACCES)
            << (kind == TransferRequest::kRead ? "a read of " : "a write to ") << what << ", " << name_of(asking);
      }
    }
    EXPECT_TRUE(local.contents() == local_bytes) << "a refused access to " << what << " wrote local memory";
    EXPECT_TRUE(target->bytes() == seeded_bytes(kRefusedRegion, kTargetSeed))
        << "the target's region changed after an access to " << what;
    EXPECT_TRUE(bystander->bytes() == seeded_bytes(kRefusedRegion, kBystanderSeed))
        << "the other connection's region changed after an access to " << what;
  };
  for (const Refusal& refusal : kRefusals) {
    const Descriptor aim = refusal.aim == Aim::kBystander ? bystander->region() : target->region();
    const std::uint64_t address = refusal.aim == Aim::kWrapping ? ~std::uint64_t{0} - 7
                                                                : aim.addr + static_cast<std::uint64_t>(refusal.shift);
    expect_refused(refusal.name, {TransferRequest::kRead, local.data(), refusal.size, target_local, address,
                                  aim.rkey ^ refusal.key_flip});
  }
  // A refusal ends nothing: both descriptors are good on their own connections.
  EXPECT_EQ(target->connection().read(local.data(), 16, target_local, target->region().addr, target->region().rkey),
            0);
  EXPECT_EQ(bystander->connection().read(local.data(), 16, bystander_local, bystander->region().addr,
                                         bystander->region().rkey),
            0);
  local.store(local_bytes);

  ASSERT_EQ(cvt_multiprocess::request_deregister(target->connection()), 0);
  expect_refused("a released region",
                 {TransferRequest::kRead, local.data(), 16, target_local, target->region().addr, target->region().rkey});
  EXPECT_TRUE(target->quit());
  EXPECT_TRUE(bystander->quit());
}

INSTANTIATE_TEST_SUITE_P(KeysAndBounds, Refused, ::testing::ValuesIn(every_setup()), over_setup);

// ---- notifications after the data ----

struct NoteCase {
  const char* name;
  std::uint32_t posts;
  std::uint32_t blocks;  // per post
  std::uint32_t block_bytes;
  const char* far_memory;  // cvt_peer's kind
};
void PrintTo(const NoteCase& c, std::ostream* out) { *out << c.name; }

FarEndPlan note_far_end(const NoteCase& c) {
  return {std::size_t{c.posts} * c.blocks * c.block_bytes, kFarSeed, c.far_memory, true};
}

// Many small posts: the far end tells of the notifications it took while
// the next posts are under way.
const NoteCase kNoteCases[] = {{"OneLargeBlockHeap", 16, 1, 256 * 1024, ""},
                               {"ManySmallPostsHeap", 8192, 1, 2048, ""},
                               {"ManySmallBlocksHeap", 16, 64, 4096, ""},
                               {"ManyBlocksGpu", 16, 32, 16 * 1024, "gpu"},
                               {"ManyBlocksShared", 16, 32, 16 * 1024, "shared"}};
static_assert(64 <= cvt_multiprocess::kMostNotedBlocks, "a notification names every block of its post");

class Notifications : public OverLink<std::tuple<LinkSetup, NoteCase>> {
 protected:
  std::vector<FarEndOrder> far_ends_of_cases(const LinkSetup& setup) const override {
    return one_far_end_per_row(setup, kNoteCases, note_far_end);
  }
};

// Posts of scattered blocks into the far region, several in flight, each
// with a notification naming its blocks: the far end checks them the moment
// the notification arrives, and that the notifications come in post order.
TEST_P(Notifications, EachFindsItsPostsBlocksInPlace) {
  const NoteCase c = std::get<1>(GetParam());
  const std::uint32_t kPosts = c.posts;
  constexpr std::size_t kInFlight = 4;
  const std::size_t size = note_far_end(c).size;
  TestBuffer local(size, false);
  ASSERT_TRUE(local.ok());
  std::unique_ptr<FarEnd> far;
  ASSERT_TRUE(start_far(far, note_far_end(c)));
  Connection& connection = far->connection();
  MemoryRegion* region = connection.register_region(local.data(), size);
  ASSERT_NE(region, nullptr);
  // Post p's block b lands in slot b * kPosts + p, so a post's blocks are
  // scattered and no two posts share a slot.
  std::vector<std::uint8_t> source(size);
  std::vector<std::vector<cvt_multiprocess::NotedBlock>> blocks(kPosts);
  for (std::uint32_t p = 0; p < kPosts; ++p) {
    for (std::uint32_t b = 0; b < c.blocks; ++b) {
      const std::uint64_t slot = std::uint64_t{b} * kPosts + p;
      const std::uint32_t seed = 100 + p * c.blocks + b;
      const std::vector<std::uint8_t> bytes = seeded_bytes(c.block_bytes, seed);
      std::copy(bytes.begin(), bytes.end(), source.begin() + static_cast<std::ptrdiff_t>(slot * c.block_bytes));
      blocks[p].push_back({slot * c.block_bytes, c.block_bytes, seed});
    }
  }
  local.store(source);
  const std::uint8_t command = cvt_multiprocess::kCheckNotes;
  ASSERT_EQ(connection.send_all(&command, 1), 0);
  ASSERT_EQ(connection.send_all(&kPosts, sizeof kPosts), 0);

  std::vector<TransferHandle> in_flight;
  for (std::uint32_t p = 0; p < kPosts; ++p) {
    std::vector<TransferRequest> requests;
    for (const cvt_multiprocess::NotedBlock& block : blocks[p]) {
      const std::uint8_t* from = local.at(block.offset);
      requests.push_back(TransferRequest::write(from, block.length, region, far->region().addr + block.offset,
                                                far->region().rkey));
    }
    std::vector<std::uint8_t> note(sizeof(cvt_multiprocess::NoteHeader) +
                                   blocks[p].size() * sizeof(cvt_multiprocess::NotedBlock));
    const cvt_multiprocess::NoteHeader header{p, c.blocks};
    std::memcpy(note.data(), &header, sizeof header);
    std::memcpy(note.data() + sizeof header, blocks[p].data(), blocks[p].size() * sizeof(cvt_multiprocess::NotedBlock));
    TransferHandle handle{};
    // A full window is back-pressure: the post is made again until the far
    // end's word that it took some comes (which a post looks for itself, in
    // caller mode too, where this end's writes end in their posts and nothing
    // else here reads the stream).
    const auto room_limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitLimitMs);
    std::int32_t posted = 0;
    while ((posted = connection.post(requests.data(), requests.size(), &handle, note.data(),
                                     static_cast<std::uint32_t>(note.size()))) == -EAGAIN &&
           std::chrono::steady_clock::now() < room_limit) {
      std::this_thread::yield();
    }
    ASSERT_EQ(posted, 0) << "post " << p;
    in_flight.push_back(handle);
    if (in_flight.size() == kInFlight || p + 1 == kPosts) {
      for (TransferHandle done : in_flight) {
        EXPECT_EQ(connection.wait(done, kWaitLimitMs), 0);
        EXPECT_EQ(connection.release(done), 0);
      }
      in_flight.clear();
    }
  }
  cvt_multiprocess::NoteReport report{};
  ASSERT_EQ(connection.recv_all(&report, sizeof report), 0);
  EXPECT_EQ(report.received, kPosts);
  EXPECT_EQ(report.misordered, 0u) << "notifications out of post order";
  EXPECT_EQ(report.early, 0u) << "notifications that came before their data";
  EXPECT_TRUE(far->quit());
}

INSTANTIATE_TEST_SUITE_P(Notes, Notifications,
                         ::testing::Combine(::testing::ValuesIn(every_setup()), ::testing::ValuesIn(kNoteCases)),
                         row_over_setup<NoteCase>);

}  // namespace
}  // namespace cvt_conformance
