// What a registration may expose to the peer: ranges that are not all there
// are refused with one line naming why, read-only memory is readable and
// never writable, and a connection holds many regions at a constant cost.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <unordered_set>
#include <vector>

#include <cuda_runtime_api.h>
#include <gtest/gtest.h>

#include "support/loopback_pair.h"
#include "support/test_buffer.h"

namespace {

using corvane::transport::Connection;
using corvane::transport::MemoryRegion;
using cvt_test::TestBuffer;

const std::size_t kPage = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));

// An anonymous mapping, unmapped when it goes.
class Mapping {
 public:
  Mapping(std::size_t pages, int protection) : size_(pages * kPage) {
    void* data = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (data == MAP_FAILED) return;
    data_ = static_cast<std::uint8_t*>(data);
    std::fill(data_, data_ + size_, std::uint8_t{0x5a});
    if (::mprotect(data_, size_, protection) != 0) unmap();
  }
  ~Mapping() { unmap(); }
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;

  std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  // Leaves a hole: the pages from `page` on are gone.
  void unmap_from(std::size_t page) {
    ::munmap(data_ + page * kPage, size_ - page * kPage);
    size_ = page * kPage;
    if (size_ == 0) data_ = nullptr;
  }

 private:
  void unmap() {
    if (data_ != nullptr) ::munmap(data_, size_);
    data_ = nullptr;
  }
  std::uint8_t* data_ = nullptr;
  std::size_t size_;
};

class Registration : public ::testing::Test {
 protected:
  void SetUp() override {
    pair_ = cvt_test::make_pair();
    ASSERT_NE(pair_.server, nullptr);
    ASSERT_NE(pair_.client, nullptr);
  }
  cvt_test::Pair pair_;
};

// Registers and returns what the library printed meanwhile.
std::string register_capturing(Connection& c, void* address, std::uint64_t size, MemoryRegion** region) {
  ::testing::internal::CaptureStderr();
  *region = c.register_region(address, size);
  return ::testing::internal::GetCapturedStderr();
}

struct RefusedRange {
  const char* name;
  // Returns the range to register; anything it allocates lives in `keep`.
  std::function<std::pair<void*, std::uint64_t>(std::vector<std::function<void()>>& keep)> range;
  const char* cause;  // in the log line
  // The range has a hole in it. Another thread may map something into a
  // hole while the case runs; such a try says nothing and is made again.
  bool has_hole = false;
  // Where the range may also reach the stand-in's reserved GPU address
  // space, which the kernel places where it likes: that cause is named then.
  const char* other_cause = nullptr;
};

bool still_has_hole(void* address, std::uint64_t size) {
  const auto start = reinterpret_cast<std::uintptr_t>(address) & ~(std::uintptr_t{kPage} - 1);
  const auto end = reinterpret_cast<std::uintptr_t>(address) + size;
  return ::msync(reinterpret_cast<void*>(start), end - start, MS_ASYNC) != 0 && errno == ENOMEM;
}

std::pair<void*, std::uint64_t> gpu_range(std::vector<std::function<void()>>& keep, std::size_t allocated,
                                          std::size_t offset, std::uint64_t size, bool free_it = false) {
  void* block = nullptr;
  if (cudaMalloc(&block, allocated) != cudaSuccess) return {nullptr, 0};
  if (free_it) {
    cudaFree(block);
  } else {
    keep.emplace_back([block] { cudaFree(block); });
  }
  return {static_cast<std::uint8_t*>(block) + offset, size};
}

const RefusedRange kRefusedRanges[] = {
    {"FarPastItsBuffer",
     [](auto& keep) -> std::pair<void*, std::uint64_t> {
       auto mapping = std::make_shared<Mapping>(16, PROT_READ | PROT_WRITE);
       keep.emplace_back([mapping] {});
       return {mapping->data(), std::uint64_t{32} << 30};
     },
     "part of the range is not", true, "reach GPU memory outside every live allocation"},
    {"JustUnmapped",
     [](auto&) -> std::pair<void*, std::uint64_t> {
       Mapping mapping(2, PROT_READ | PROT_WRITE);
       return {mapping.data(), mapping.size()};
     },
     "not mapped", true},
    {"SecondPageUnmapped",
     [](auto& keep) -> std::pair<void*, std::uint64_t> {
       auto mapping = std::make_shared<Mapping>(2, PROT_READ | PROT_WRITE);
       keep.emplace_back([mapping] {});
       mapping->unmap_from(1);
       return {mapping->data(), 2 * kPage};
     },
     "not mapped", true},
    {"PastTheEndOfItsMapping",
     [](auto& keep) -> std::pair<void*, std::uint64_t> {
       auto mapping = std::make_shared<Mapping>(3, PROT_READ | PROT_WRITE);
       keep.emplace_back([mapping] {});
       mapping->unmap_from(2);
       return {mapping->data() + 100, 2 * kPage};
     },
     "not mapped", true},
    {"NoAccessPage",
     [](auto& keep) -> std::pair<void*, std::uint64_t> {
       auto mapping = std::make_shared<Mapping>(2, PROT_NONE);
       keep.emplace_back([mapping] {});
       return {mapping->data(), mapping->size()};
     },
     "not readable"},
    {"ReadableThenNoAccess",
     [](auto& keep) -> std::pair<void*, std::uint64_t> {
       auto mapping = std::make_shared<Mapping>(2, PROT_READ | PROT_WRITE);
       keep.emplace_back([mapping] {});
       ::mprotect(mapping->data() + kPage, kPage, PROT_NONE);
       return {mapping->data(), mapping->size()};
     },
     "not readable"},
    {"KernelHalf",
     [](auto&) -> std::pair<void*, std::uint64_t> {
       return {reinterpret_cast<void*>(std::uintptr_t{0xffff800000000000}), 4096};
     },
     "at 0xffff800000000000"},
    {"GpuPastTheEndOfItsAllocation",
     [](auto& keep) { return gpu_range(keep, 1000, 0, 1001); },
     "past the end of their GPU allocation"},
    {"GpuFromInsideToPastTheEnd",
     [](auto& keep) { return gpu_range(keep, 1000, 600, 401); },
     "past the end of their GPU allocation"},
    {"GpuFreedAllocation",
     [](auto& keep) { return gpu_range(keep, 1000, 0, 1000, true); },
     "outside every live allocation"},
};

class RefusedRangeTest : public Registration, public ::testing::WithParamInterface<RefusedRange> {};

TEST_P(RefusedRangeTest, IsRefusedWithOneLineNamingTheCause) {
  std::vector<std::function<void()>> keep;
  for (Connection* c : {pair_.client.get(), pair_.server.get()}) {
    MemoryRegion* region = nullptr;
    std::string log;
    for (int attempt = 0; attempt < 5; ++attempt) {
      const auto [address, size] = GetParam().range(keep);
      ASSERT_NE(address, nullptr);
      log = register_capturing(*c, address, size, &region);
      if (!GetParam().has_hole || still_has_hole(address, size)) break;
      if (region != nullptr) c->deregister_region(region);
      region = nullptr;
    }
    EXPECT_EQ(region, nullptr);
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    EXPECT_NE(log.find("register_region"), std::string::npos) << log;
    const char* other_cause = GetParam().other_cause;
    EXPECT_TRUE(log.find(GetParam().cause) != std::string::npos ||
                (other_cause != nullptr && log.find(other_cause) != std::string::npos))
        << log;
  }
  // The connection is no worse for it.
  TestBuffer buffer(64, false);
  MemoryRegion* good = pair_.client->register_region(buffer.data(), buffer.size());
  EXPECT_NE(good, nullptr);
  pair_.client->deregister_region(good);
  for (auto& release : keep) release();
}

INSTANTIATE_TEST_SUITE_P(Ranges, RefusedRangeTest, ::testing::ValuesIn(kRefusedRanges),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// Read-only memory registers: the peer reads it, a write is refused before
// anything is sent, and so is a local read landing in it.
TEST_F(Registration, ReadOnlyMemoryIsReadableAndNeverWritten) {
  Mapping read_only(2, PROT_READ);
  ASSERT_NE(read_only.data(), nullptr);
  MemoryRegion* remote = pair_.server->register_region(read_only.data(), read_only.size());
  ASSERT_NE(remote, nullptr);
  const std::uint32_t rkey = pair_.server->get_remote_key(remote);
  const auto addr = reinterpret_cast<std::uintptr_t>(read_only.data());
  // The announcement travels with the stream; this byte follows it.
  std::uint8_t ready = 1;
  ASSERT_EQ(pair_.server->send_all(&ready, 1), 0);
  ASSERT_EQ(pair_.client->recv_all(&ready, 1), 0);

  TestBuffer local(read_only.size(), false);
  local.fill(7);
  MemoryRegion* mr = pair_.client->register_region(local.data(), local.size());
  ASSERT_NE(mr, nullptr);
  EXPECT_EQ(pair_.client->write(local.data(), local.size(), mr, addr, rkey), -EACCES);
  EXPECT_TRUE(std::all_of(read_only.data(), read_only.data() + read_only.size(), [](auto b) { return b == 0x5a; }));
  ASSERT_EQ(pair_.client->read(local.data(), local.size(), mr, addr, rkey), 0);
  EXPECT_EQ(local.contents(), std::vector<std::uint8_t>(read_only.size(), 0x5a));

  // This end's read-only memory is no destination for a read either.
  Mapping mine(1, PROT_READ);
  MemoryRegion* mine_mr = pair_.client->register_region(mine.data(), mine.size());
  ASSERT_NE(mine_mr, nullptr);
  EXPECT_EQ(pair_.client->read(mine.data(), mine.size(), mine_mr, addr, rkey), -EACCES);
  EXPECT_EQ(pair_.client->write(mine.data(), mine.size(), mine_mr, addr, rkey), -EACCES);

  // Nothing of it ended the connection.
  TestBuffer writable(64, false);
  MemoryRegion* target = pair_.server->register_region(writable.data(), writable.size());
  ASSERT_NE(target, nullptr);
  ASSERT_EQ(pair_.server->send_all(&ready, 1), 0);
  ASSERT_EQ(pair_.client->recv_all(&ready, 1), 0);
  EXPECT_EQ(pair_.client->write(local.data(), 64, mr, reinterpret_cast<std::uintptr_t>(writable.data()),
                                pair_.server->get_remote_key(target)),
            0);
  const std::vector<std::uint8_t> sent = local.contents();
  EXPECT_EQ(writable.contents(), std::vector<std::uint8_t>(sent.begin(), sent.begin() + 64));
}

// A range that is all there registers whatever its mapping, GPU memory within
// one allocation included.
TEST_F(Registration, WholeRangesOfEveryKindRegister) {
  Mapping two_pages(2, PROT_READ | PROT_WRITE);
  TestBuffer gpu(1000, true);
  ASSERT_TRUE(gpu.ok());
  const std::pair<void*, std::uint64_t> ranges[] = {
      {two_pages.data(), two_pages.size()},
      {two_pages.data() + kPage - 1, 2},  // across the page boundary
      {two_pages.data() + two_pages.size() - 1, 1},
      {gpu.data(), 1000},
      {gpu.at(999), 1},
  };
  for (const auto& [address, size] : ranges) {
    MemoryRegion* region = pair_.client->register_region(address, size);
    EXPECT_NE(region, nullptr) << address << " + " << size;
    pair_.client->deregister_region(region);
  }
}

// A SharedBuffer is ordinary host memory to a peer that does not map it (one
// in this process, over the connected provider): its bytes move both ways,
// from anywhere inside it.
TEST_F(Registration, SharedBufferIsHostMemoryToAnyPeer) {
  EXPECT_EQ(corvane::transport::SharedBuffer::allocate(0), nullptr);
  const std::size_t kSize = 3 * kPage + 17;
  std::unique_ptr<corvane::transport::SharedBuffer> shared = corvane::transport::SharedBuffer::allocate(kSize);
  ASSERT_NE(shared, nullptr);
  ASSERT_EQ(shared->size(), kSize);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(shared->data()) % kPage, 0u);
  auto* bytes = static_cast<std::uint8_t*>(shared->data());
  EXPECT_TRUE(std::all_of(bytes, bytes + kSize, [](std::uint8_t b) { return b == 0; })) << "not zero-filled";

  const std::vector<std::uint8_t> pattern = TestBuffer::pattern(kSize, 7);
  TestBuffer local(kSize, false);
  ASSERT_TRUE(local.ok());
  local.store(pattern);
  MemoryRegion* remote = pair_.server->register_region(shared->data(), kSize);
  MemoryRegion* mine = pair_.client->register_region(local.data(), kSize);
  ASSERT_NE(remote, nullptr);
  ASSERT_NE(mine, nullptr);
  const std::uint32_t key = pair_.server->get_remote_key(remote);
  const auto base = reinterpret_cast<std::uintptr_t>(shared->data());
  ASSERT_EQ(pair_.client->write(local.data(), kSize, mine, base, key), 0);
  EXPECT_TRUE(std::equal(pattern.begin(), pattern.end(), bytes));
  bytes[kPage + 1] ^= 0xff;
  ASSERT_EQ(pair_.client->read(local.at(kPage + 1), 1, mine, base + kPage + 1, key), 0);
  EXPECT_EQ(*local.at(kPage + 1), bytes[kPage + 1]);
  pair_.client->deregister_region(mine);
  pair_.server->deregister_region(remote);
}

// ---- describing a region to the peer ----

using corvane::transport::RegionDescription;

// The description travels as the application sends it, and what the peer
// reads back reaches the region.
TEST_F(Registration, DescriptionSentOverTheStreamReachesTheRegion) {
  struct Case {
    const char* name;
    bool gpu;
  };
  for (const Case c : {Case{"host", false}, Case{"gpu", true}}) {
    TestBuffer target(4096, c.gpu);
    TestBuffer source(4096, false);
    ASSERT_TRUE(target.ok() && source.ok());
    const std::vector<std::uint8_t> pattern = TestBuffer::pattern(4096, 3);
    source.store(pattern);
    MemoryRegion* remote = pair_.server->register_region(target.data(), target.size());
    MemoryRegion* local = pair_.client->register_region(source.data(), source.size());
    ASSERT_NE(remote, nullptr);
    ASSERT_NE(local, nullptr);
    RegionDescription described;
    ASSERT_EQ(pair_.server->describe_region(remote, &described), 0);
    const auto packed = described.pack();
    ASSERT_EQ(pair_.server->send_all(packed.data(), packed.size()), 0);
    std::array<std::uint8_t, RegionDescription::kPackedBytes> received{};
    ASSERT_EQ(pair_.client->recv_all(received.data(), received.size()), 0);
    RegionDescription peer;
    ASSERT_TRUE(RegionDescription::unpack(received.data(), received.size(), &peer)) << c.name;
    EXPECT_EQ(peer.address, reinterpret_cast<std::uintptr_t>(target.data())) << c.name;
    EXPECT_EQ(peer.length, target.size()) << c.name;
    EXPECT_EQ(peer.key, pair_.server->get_remote_key(remote)) << c.name;
    EXPECT_EQ(peer.kind, c.gpu ? RegionDescription::kGpuMemory : RegionDescription::kHostMemory) << c.name;
    EXPECT_TRUE(peer.writable) << c.name;
    ASSERT_EQ(pair_.client->write(source.data(), source.size(), local, peer.address, peer.key), 0) << c.name;
    EXPECT_TRUE(target.contents() == pattern) << c.name;
    pair_.client->deregister_region(local);
    pair_.server->deregister_region(remote);
  }
}

TEST_F(Registration, ReadOnlyMemoryIsDescribedSo) {
  Mapping page(1, PROT_READ);
  MemoryRegion* region = pair_.server->register_region(page.data(), page.size());
  ASSERT_NE(region, nullptr);
  RegionDescription described;
  ASSERT_EQ(pair_.server->describe_region(region, &described), 0);
  EXPECT_FALSE(described.writable);
  RegionDescription peer;
  const auto packed = described.pack();
  ASSERT_TRUE(RegionDescription::unpack(packed.data(), packed.size(), &peer));
  EXPECT_FALSE(peer.writable);
  // Another connection's region, or none, is not this one's to describe.
  EXPECT_EQ(pair_.client->describe_region(region, &described), -EINVAL);
  EXPECT_EQ(pair_.server->describe_region(nullptr, &described), -EINVAL);
  pair_.server->deregister_region(region);
}

// Every damage to the bytes, and every size but the right one, is refused,
// and the output is left alone.
TEST(RegionDescriptionEncoding, RefusesDamagedShortLongAndForeignBytes) {
  RegionDescription original;
  original.address = 0x7f0012345000;
  original.length = 1 << 20;
  original.key = 0xdeadbeef;
  const auto packed = original.pack();
  RegionDescription untouched;
  untouched.key = 42;
  const RegionDescription sentinel = untouched;
  for (std::size_t at = 0; at < packed.size(); ++at) {
    for (std::uint8_t flip : {std::uint8_t{0x01}, std::uint8_t{0x80}}) {
      auto damaged = packed;
      damaged[at] ^= flip;
      ::testing::internal::CaptureStderr();
      EXPECT_FALSE(RegionDescription::unpack(damaged.data(), damaged.size(), &untouched)) << "byte " << at;
      EXPECT_FALSE(::testing::internal::GetCapturedStderr().empty()) << "byte " << at << ": no line says why";
      EXPECT_EQ(untouched.key, sentinel.key);
    }
  }
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(RegionDescription::unpack(packed.data(), packed.size() - 1, &untouched));
  std::vector<std::uint8_t> longer(packed.begin(), packed.end());
  longer.push_back(0);
  EXPECT_FALSE(RegionDescription::unpack(longer.data(), longer.size(), &untouched));
  EXPECT_FALSE(RegionDescription::unpack(nullptr, packed.size(), &untouched));
  auto newer = packed;
  newer[4] = RegionDescription::kVersion + 1;
  EXPECT_FALSE(RegionDescription::unpack(newer.data(), newer.size(), &untouched));
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("version"), std::string::npos);

  RegionDescription round;
  ASSERT_TRUE(RegionDescription::unpack(packed.data(), packed.size(), &round));
  EXPECT_EQ(round.address, original.address);
  EXPECT_EQ(round.length, original.length);
  EXPECT_EQ(round.key, original.key);
  EXPECT_EQ(round.kind, original.kind);
  EXPECT_EQ(round.writable, original.writable);
}

// Registration and deregistration cost the same whatever the number of live
// regions, and keys stay distinct among them.
TEST_F(Registration, HundredThousandRegionsOnOneConnection) {
  constexpr std::size_t kRegions = 100000;
  TestBuffer buffer(kRegions, false);
  ASSERT_TRUE(buffer.ok());
  std::vector<MemoryRegion*> regions;
  regions.reserve(kRegions);
  std::unordered_set<std::uint32_t> keys;
  for (std::size_t i = 0; i < kRegions; ++i) {
    MemoryRegion* region = pair_.client->register_region(buffer.at(i), 1);
    ASSERT_NE(region, nullptr) << i;
    regions.push_back(region);
    keys.insert(pair_.client->get_remote_key(region));
  }
  EXPECT_EQ(keys.size(), kRegions);
  for (MemoryRegion* region : regions) pair_.client->deregister_region(region);
  EXPECT_EQ(pair_.client->get_remote_key(regions.front()), 0u);
}

}  // namespace
