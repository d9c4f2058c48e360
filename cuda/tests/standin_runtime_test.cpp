// Tests of the stand-in CUDA runtime through its public C API.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "cuda.h"
#include "cuda_runtime_api.h"

namespace {

constexpr std::size_t kAlignment = 256;
constexpr std::size_t kMiB = std::size_t{1} << 20;

std::uintptr_t address(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }
unsigned char* bytes(void* p) { return static_cast<unsigned char*>(p); }

struct DeviceFree {
  void operator()(void* p) const { EXPECT_EQ(cudaFree(p), cudaSuccess); }
};
using DeviceBuffer = std::unique_ptr<void, DeviceFree>;

DeviceBuffer device_alloc(std::size_t size) {
  void* p = nullptr;
  EXPECT_EQ(cudaMalloc(&p, size), cudaSuccess) << size << " bytes";
  return DeviceBuffer(p);
}

std::vector<unsigned char> seeded_bytes(std::size_t size, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<unsigned char> out(size);
  for (auto& b : out) b = static_cast<unsigned char>(rng());
  return out;
}

// Starts from values the runtime never reports, so a field it forgets to set shows.
cudaPointerAttributes attributes_of(const void* p) {
  cudaPointerAttributes a{cudaMemoryTypeManaged, 99, &a, &a};
  EXPECT_EQ(cudaPointerGetAttributes(&a, p), cudaSuccess);
  return a;
}

bool is_device_memory(const void* p) { return attributes_of(p).type == cudaMemoryTypeDevice; }

// Names each case of a table by its `name` field. Each case type also gets a
// PrintTo with that name, so failure messages show it instead of raw bytes.
template <typename Case>
std::string case_name(const ::testing::TestParamInfo<Case>& info) {
  return info.param.name;
}

// ---------------------------------------------------------------------------
// Allocation

constexpr std::size_t kSizes[] = {1, 3, 255, 256, 257, 1000, 4097, kMiB, kMiB + 13, 3 * kMiB + 7};

class AllocationSize : public ::testing::TestWithParam<std::size_t> {};

TEST_P(AllocationSize, IsAlignedDeviceMemoryTheCpuCanUse) {
  const std::size_t size = GetParam();
  DeviceBuffer block = device_alloc(size);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(address(block.get()) % kAlignment, 0u);

  unsigned char* const first = bytes(block.get());
  for (unsigned char* p : {first, first + size / 2, first + size - 1}) {
    const cudaPointerAttributes a = attributes_of(p);
    EXPECT_EQ(a.type, cudaMemoryTypeDevice) << "offset " << p - first;
    EXPECT_EQ(a.device, 0);
    EXPECT_EQ(a.devicePointer, p);
    EXPECT_EQ(a.hostPointer, nullptr);
  }

  // RDMA software reads and writes device memory directly, so plain CPU access
  // and the runtime's own calls must see the same bytes.
  const auto pattern = seeded_bytes(size, static_cast<std::uint32_t>(size));
  std::memcpy(first, pattern.data(), size);
  std::vector<unsigned char> back(size);
  ASSERT_EQ(cudaMemcpy(back.data(), first, size, cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_EQ(back, pattern);
  ASSERT_EQ(cudaMemset(first, 0x5a, size), cudaSuccess);
  EXPECT_TRUE(std::all_of(first, first + size, [](unsigned char b) { return b == 0x5a; }));
}

INSTANTIATE_TEST_SUITE_P(Sizes, AllocationSize, ::testing::ValuesIn(kSizes),
                         [](const auto& size) { return "bytes_" + std::to_string(size.param); });

TEST(Allocation, LiveBlocksAreDisjointAndApartFromHostMemory) {
  std::vector<DeviceBuffer> blocks;
  std::vector<std::pair<std::uintptr_t, std::uintptr_t>> spans;
  for (int round = 0; round < 2; ++round) {
    for (const std::size_t size : kSizes) {
      blocks.push_back(device_alloc(size));
      ASSERT_NE(blocks.back(), nullptr);
      spans.emplace_back(address(blocks.back().get()), address(blocks.back().get()) + size);
    }
  }
  std::sort(spans.begin(), spans.end());
  for (std::size_t i = 1; i < spans.size(); ++i) {
    EXPECT_LE(spans[i - 1].second, spans[i].first) << "blocks " << i - 1 << " and " << i << " overlap";
  }

  const auto small_host = std::make_unique<unsigned char[]>(64);
  const auto large_host = std::make_unique<unsigned char[]>(8 * kMiB);  // mmap-backed in glibc
  int on_stack = 0;
  for (const void* host : {static_cast<const void*>(small_host.get()), static_cast<const void*>(large_host.get()),
                           static_cast<const void*>(&on_stack)}) {
    const cudaPointerAttributes a = attributes_of(host);
    EXPECT_EQ(a.type, cudaMemoryTypeUnregistered);
    EXPECT_EQ(a.device, -1);
    EXPECT_EQ(a.devicePointer, nullptr);
    for (const auto& [begin, end] : spans) {
      EXPECT_FALSE(address(host) >= begin && address(host) < end) << "host memory inside a device block";
    }
  }
}

TEST(Allocation, ZeroBytesGiveNullAndAMissingOutputIsRejected) {
  int marker = 0;
  void* p = &marker;
  EXPECT_EQ(cudaMalloc(&p, 0), cudaSuccess);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(cudaMalloc(nullptr, 64), cudaErrorInvalidValue);
  EXPECT_EQ(cudaFree(nullptr), cudaSuccess);
}

TEST(Allocation, ThreadsAllocatingAndFreeingNeverShareBytes) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 2000;
  constexpr std::size_t kHeldPerThread = 8;
  constexpr std::size_t kMaxBytes = 16 * 1024;
  std::atomic<int> failures{0};

  // Each block carries a window of its thread's own random bytes; a block that
  // overlaps another's would be overwritten and fail the check before its free.
  auto worker = [&](int id) {
    std::mt19937 rng(static_cast<std::uint32_t>(id) + 1);
    const auto source = seeded_bytes(kMaxBytes + 256, static_cast<std::uint32_t>(id) + 100);
    struct Held {
      void* block = nullptr;
      std::size_t size = 0;
      std::size_t window = 0;
    };
    std::array<Held, kHeldPerThread> held{};
    auto retire = [&](Held& h) {
      if (h.block == nullptr) return;
      if (std::memcmp(h.block, source.data() + h.window, h.size) != 0) ++failures;
      if (cudaFree(h.block) != cudaSuccess) ++failures;
      h = Held{};
    };
    for (int round = 0; round < kRounds; ++round) {
      Held& h = held[static_cast<std::size_t>(round) % kHeldPerThread];
      retire(h);
      const std::size_t size = 1 + rng() % kMaxBytes;
      void* block = nullptr;
      if (cudaMalloc(&block, size) != cudaSuccess || address(block) % kAlignment != 0) {
        ++failures;
        continue;
      }
      h = Held{block, size, rng() % 256};
      std::memcpy(block, source.data() + h.window, size);
    }
    for (Held& h : held) retire(h);
  };

  std::vector<std::thread> threads;
  for (int id = 0; id < kThreads; ++id) threads.emplace_back(worker, id);
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

// ---------------------------------------------------------------------------
// Freeing what was never handed out

struct FreeTarget {
  void* victim;  // a live 1000-byte block
  void* freed;   // a block freed before the attempt
  void* host;
  void* stack;
};

struct BadFree {
  const char* name;
  void* (*pick)(const FreeTarget&);
};
void PrintTo(const BadFree& c, std::ostream* out) { *out << c.name; }

const BadFree kBadFrees[] = {
    {"one_byte_in", [](const FreeTarget& t) -> void* { return bytes(t.victim) + 1; }},
    {"next_granule", [](const FreeTarget& t) -> void* { return bytes(t.victim) + kAlignment; }},
    {"alignment_padding", [](const FreeTarget& t) -> void* { return bytes(t.victim) + 1000; }},
    {"already_freed", [](const FreeTarget& t) { return t.freed; }},
    {"host_heap", [](const FreeTarget& t) { return t.host; }},
    {"stack", [](const FreeTarget& t) { return t.stack; }},
};

class BadFreeTest : public ::testing::TestWithParam<BadFree> {};

TEST_P(BadFreeTest, IsRejectedAndLeavesLiveBlocksAlone) {
  void* victim = nullptr;
  void* neighbour = nullptr;
  void* freed = nullptr;
  ASSERT_EQ(cudaMalloc(&victim, 1000), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&neighbour, 1000), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&freed, 1000), cudaSuccess);
  ASSERT_EQ(cudaFree(freed), cudaSuccess);
  const auto victim_bytes = seeded_bytes(1000, 1);
  const auto neighbour_bytes = seeded_bytes(1000, 2);
  std::memcpy(victim, victim_bytes.data(), 1000);
  std::memcpy(neighbour, neighbour_bytes.data(), 1000);
  auto host = std::make_unique<unsigned char[]>(64);
  int on_stack = 0;

  EXPECT_EQ(cudaFree(GetParam().pick(FreeTarget{victim, freed, host.get(), &on_stack})), cudaErrorInvalidValue);

  EXPECT_TRUE(is_device_memory(victim));
  EXPECT_TRUE(is_device_memory(neighbour));
  EXPECT_FALSE(is_device_memory(freed));
  EXPECT_EQ(std::memcmp(victim, victim_bytes.data(), 1000), 0);
  EXPECT_EQ(std::memcmp(neighbour, neighbour_bytes.data(), 1000), 0);
  EXPECT_EQ(cudaFree(victim), cudaSuccess);
  EXPECT_EQ(cudaFree(neighbour), cudaSuccess);
}

INSTANTIATE_TEST_SUITE_P(Pointers, BadFreeTest, ::testing::ValuesIn(kBadFrees), case_name<BadFree>);

// ---------------------------------------------------------------------------
// Copies and fills

struct CopyRoute {
  const char* name;
  cudaMemcpyKind to_device;
  cudaMemcpyKind across;
  cudaMemcpyKind to_host;
};
void PrintTo(const CopyRoute& c, std::ostream* out) { *out << c.name; }

const CopyRoute kRoutes[] = {
    {"explicit", cudaMemcpyHostToDevice, cudaMemcpyDeviceToDevice, cudaMemcpyDeviceToHost},
    {"inferred", cudaMemcpyDefault, cudaMemcpyDefault, cudaMemcpyDefault},
};

class RoundTrip : public ::testing::TestWithParam<std::tuple<CopyRoute, std::size_t>> {};

TEST_P(RoundTrip, HostToDeviceToDeviceToHostKeepsEveryByte) {
  const auto& [route, size] = GetParam();
  const auto pattern = seeded_bytes(size, static_cast<std::uint32_t>(size) * 7u);
  DeviceBuffer first = device_alloc(size);
  DeviceBuffer second = device_alloc(size + 512);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  std::memset(second.get(), 0xee, size + 512);

  ASSERT_EQ(cudaMemcpy(first.get(), pattern.data(), size, route.to_device), cudaSuccess);
  ASSERT_EQ(cudaMemcpy(second.get(), first.get(), size, route.across), cudaSuccess);
  std::vector<unsigned char> back(size);
  ASSERT_EQ(cudaMemcpy(back.data(), second.get(), size, route.to_host), cudaSuccess);

  EXPECT_EQ(back, pattern);
  const unsigned char* tail = bytes(second.get()) + size;
  EXPECT_TRUE(std::all_of(tail, tail + 512, [](unsigned char b) { return b == 0xee; })) << "copy ran past its count";
}

INSTANTIATE_TEST_SUITE_P(Routes, RoundTrip,
                         ::testing::Combine(::testing::ValuesIn(kRoutes), ::testing::Values(1, 4097, kMiB + 3)),
                         [](const auto& route) {
                           return std::string(std::get<0>(route.param).name) + "_" +
                                  std::to_string(std::get<1>(route.param));
                         });

TEST(Copy, OverlappingDeviceRangesMoveLikeMemmove) {
  constexpr std::size_t kBlock = 8192;
  constexpr std::size_t kCount = 3000;
  constexpr std::size_t kSource = 2500;
  DeviceBuffer block = device_alloc(kBlock);
  ASSERT_NE(block, nullptr);
  for (const std::ptrdiff_t shift : {1, -1, 255, -255, 2000, -2000}) {
    auto expected = seeded_bytes(kBlock, static_cast<std::uint32_t>(shift + 5000));
    std::memcpy(block.get(), expected.data(), kBlock);
    const std::size_t target = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(kSource) + shift);
    std::memmove(expected.data() + target, expected.data() + kSource, kCount);

    ASSERT_EQ(cudaMemcpy(bytes(block.get()) + target, bytes(block.get()) + kSource, kCount, cudaMemcpyDeviceToDevice),
              cudaSuccess);
    EXPECT_EQ(std::memcmp(block.get(), expected.data(), kBlock), 0) << "shift " << shift;
  }
}

// Where one end of a copy or fill points.
enum class At { kHost, kDevice, kDeviceTail, kFreedDevice, kNull };

// Freed only once the test holds every other block it needs, so that no later
// allocation takes its address back.
void* freed_block() {
  void* p = nullptr;
  EXPECT_EQ(cudaMalloc(&p, 1000), cudaSuccess);
  EXPECT_EQ(cudaFree(p), cudaSuccess);
  return p;
}

// One end of a copy or fill: a live device block and a host buffer, so that a
// stray write into whichever one the call should not touch is seen.
class End {
 public:
  static constexpr std::size_t kSize = 1000;
  static constexpr std::size_t kTail = 990;  // kDeviceTail leaves 10 bytes

  explicit End(std::uint32_t seed)
      : host_(seeded_bytes(kSize, seed)), host_initial_(host_), device_initial_(seeded_bytes(kSize, seed + 1)) {
    EXPECT_EQ(cudaMalloc(&device_, kSize), cudaSuccess);
    if (device_ != nullptr) std::memcpy(device_, device_initial_.data(), kSize);
  }
  ~End() { EXPECT_EQ(cudaFree(device_), cudaSuccess); }
  End(const End&) = delete;
  End& operator=(const End&) = delete;

  void* at(At where, void* freed) {
    switch (where) {
      case At::kHost: return host_.data();
      case At::kDevice: return device_;
      case At::kDeviceTail: return bytes(device_) + kTail;
      case At::kFreedDevice: return freed;
      case At::kNull: return nullptr;
    }
    return nullptr;
  }

  // Checks that the host buffer and the device block hold their initial bytes,
  // except for `count` bytes of `data` at `offset` from `where` when `written`.
  void expect_contents(At where, std::size_t offset, const unsigned char* data, std::size_t count,
                       bool written) const {
    std::vector<unsigned char> host = host_initial_;
    std::vector<unsigned char> device = device_initial_;
    if (written && count > 0) {
      if (where == At::kHost) std::memcpy(host.data() + offset, data, count);
      if (where == At::kDevice) std::memcpy(device.data() + offset, data, count);
      if (where == At::kDeviceTail) std::memcpy(device.data() + kTail + offset, data, count);
    }
    EXPECT_EQ(std::memcmp(host_.data(), host.data(), kSize), 0) << "host buffer";
    EXPECT_EQ(std::memcmp(device_, device.data(), kSize), 0) << "device block";
  }

 private:
  std::vector<unsigned char> host_;
  const std::vector<unsigned char> host_initial_;
  const std::vector<unsigned char> device_initial_;
  void* device_ = nullptr;
};

struct CopyCase {
  const char* name;
  At dst;
  At src;
  std::size_t count;
  cudaMemcpyKind kind;
  cudaError_t expected;
};
void PrintTo(const CopyCase& c, std::ostream* out) { *out << c.name; }

constexpr cudaMemcpyKind kNoSuchKind = static_cast<cudaMemcpyKind>(5);

const CopyCase kCopyCases[] = {
    {"host_to_device", At::kDevice, At::kHost, 16, cudaMemcpyHostToDevice, cudaSuccess},
    {"device_to_host", At::kHost, At::kDevice, 16, cudaMemcpyDeviceToHost, cudaSuccess},
    {"device_to_device", At::kDevice, At::kDevice, 16, cudaMemcpyDeviceToDevice, cudaSuccess},
    {"host_to_host", At::kHost, At::kHost, 16, cudaMemcpyHostToHost, cudaSuccess},
    {"inferred_host_to_device", At::kDevice, At::kHost, 16, cudaMemcpyDefault, cudaSuccess},
    {"inferred_device_to_host", At::kHost, At::kDevice, 16, cudaMemcpyDefault, cudaSuccess},
    {"inferred_host_to_host", At::kHost, At::kHost, 16, cudaMemcpyDefault, cudaSuccess},
    {"exactly_to_the_end", At::kDeviceTail, At::kHost, 10, cudaMemcpyHostToDevice, cudaSuccess},
    {"from_exactly_to_the_end", At::kHost, At::kDeviceTail, 10, cudaMemcpyDeviceToHost, cudaSuccess},
    {"zero_bytes_ignore_pointers", At::kHost, At::kNull, 0, cudaMemcpyHostToDevice, cudaSuccess},
    {"to_device_into_host", At::kHost, At::kHost, 16, cudaMemcpyHostToDevice, cudaErrorInvalidValue},
    {"to_device_from_device", At::kDevice, At::kDevice, 16, cudaMemcpyHostToDevice, cudaErrorInvalidValue},
    {"to_host_from_host", At::kHost, At::kHost, 16, cudaMemcpyDeviceToHost, cudaErrorInvalidValue},
    {"to_host_into_device", At::kDevice, At::kDevice, 16, cudaMemcpyDeviceToHost, cudaErrorInvalidValue},
    {"device_to_device_into_host", At::kHost, At::kDevice, 16, cudaMemcpyDeviceToDevice, cudaErrorInvalidValue},
    {"device_to_device_from_host", At::kDevice, At::kHost, 16, cudaMemcpyDeviceToDevice, cudaErrorInvalidValue},
    {"host_to_host_into_device", At::kDevice, At::kHost, 16, cudaMemcpyHostToHost, cudaErrorInvalidValue},
    {"host_to_host_from_device", At::kHost, At::kDevice, 16, cudaMemcpyHostToHost, cudaErrorInvalidValue},
    {"past_the_end_into_device", At::kDeviceTail, At::kHost, 11, cudaMemcpyHostToDevice, cudaErrorInvalidValue},
    {"past_the_end_from_device", At::kHost, At::kDeviceTail, 11, cudaMemcpyDeviceToHost, cudaErrorInvalidValue},
    {"inferred_past_the_end", At::kDeviceTail, At::kHost, 11, cudaMemcpyDefault, cudaErrorInvalidValue},
    {"into_freed_block", At::kFreedDevice, At::kDevice, 16, cudaMemcpyDeviceToDevice, cudaErrorInvalidValue},
    {"inferred_from_freed_block", At::kHost, At::kFreedDevice, 16, cudaMemcpyDefault, cudaErrorInvalidValue},
    {"from_null", At::kDevice, At::kNull, 16, cudaMemcpyHostToDevice, cudaErrorInvalidValue},
    {"into_null", At::kNull, At::kHost, 16, cudaMemcpyDefault, cudaErrorInvalidValue},
    {"unknown_kind", At::kHost, At::kHost, 16, kNoSuchKind, cudaErrorInvalidMemcpyDirection},
    {"unknown_kind_zero_bytes", At::kHost, At::kHost, 0, kNoSuchKind, cudaErrorInvalidMemcpyDirection},
};

class CopyCheck : public ::testing::TestWithParam<CopyCase> {};

TEST_P(CopyCheck, CopiesExactlyWhenValidAndOtherwiseWritesNothing) {
  const CopyCase& c = GetParam();
  End dst(10);
  End src(20);
  void* const freed = freed_block();
  void* to = dst.at(c.dst, freed);
  const void* from = src.at(c.src, freed);
  // What a correct copy writes, taken before the call in case it misbehaves.
  std::vector<unsigned char> data(c.count);
  if (c.expected == cudaSuccess && c.count > 0) std::memcpy(data.data(), from, c.count);

  EXPECT_EQ(cudaMemcpy(to, from, c.count, c.kind), c.expected);
  dst.expect_contents(c.dst, 0, data.data(), c.count, c.expected == cudaSuccess);
}

INSTANTIATE_TEST_SUITE_P(Cases, CopyCheck, ::testing::ValuesIn(kCopyCases), case_name<CopyCase>);

struct FillCase {
  const char* name;
  At where;
  std::size_t offset;
  std::size_t count;
  int value;
  cudaError_t expected;
};
void PrintTo(const FillCase& c, std::ostream* out) { *out << c.name; }

const FillCase kFillCases[] = {
    {"whole_block", At::kDevice, 0, 1000, 0x11, cudaSuccess},
    {"inner_range", At::kDevice, 100, 50, 0x22, cudaSuccess},
    {"value_keeps_low_byte", At::kDevice, 0, 8, 0x1ff, cudaSuccess},
    {"exactly_to_the_end", At::kDeviceTail, 0, 10, 0x33, cudaSuccess},
    {"zero_bytes", At::kDevice, 0, 0, 0x44, cudaSuccess},
    {"past_the_end", At::kDeviceTail, 0, 11, 0x55, cudaErrorInvalidValue},
    {"alignment_padding", At::kDevice, 1000, 1, 0x66, cudaErrorInvalidValue},
    {"host_memory", At::kHost, 0, 16, 0x77, cudaErrorInvalidValue},
    {"freed_block", At::kFreedDevice, 0, 16, 0x88, cudaErrorInvalidValue},
    {"null", At::kNull, 0, 16, 0x99, cudaErrorInvalidValue},
};

class FillCheck : public ::testing::TestWithParam<FillCase> {};

TEST_P(FillCheck, FillsExactlyWhenValidAndOtherwiseWritesNothing) {
  const FillCase& c = GetParam();
  End end(30);
  unsigned char* target = bytes(end.at(c.where, freed_block()));
  if (target != nullptr) target += c.offset;

  EXPECT_EQ(cudaMemset(target, c.value, c.count), c.expected);
  const std::vector<unsigned char> written(c.count, static_cast<unsigned char>(c.value));
  end.expect_contents(c.where, c.offset, written.data(), c.count, c.expected == cudaSuccess);
}

INSTANTIATE_TEST_SUITE_P(Cases, FillCheck, ::testing::ValuesIn(kFillCases), case_name<FillCase>);

// ---------------------------------------------------------------------------
// Pointer attributes, device count, error text

TEST(PointerAttributes, TellDeviceBytesFromEverythingElse) {
  void* block = nullptr;
  void* freed = nullptr;
  ASSERT_EQ(cudaMalloc(&block, 1000), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&freed, 1000), cudaSuccess);
  ASSERT_EQ(cudaFree(freed), cudaSuccess);
  auto host = std::make_unique<unsigned char[]>(16);
  int on_stack = 0;

  const struct {
    const char* name;
    const void* ptr;
    bool device;
  } cases[] = {
      {"block start", block, true},
      {"inside block", bytes(block) + 517, true},
      {"last requested byte", bytes(block) + 999, true},
      {"alignment padding", bytes(block) + 1000, false},
      {"freed block", freed, false},
      {"host heap", host.get(), false},
      {"stack", &on_stack, false},
      {"null", nullptr, false},
  };
  for (const auto& c : cases) {
    const cudaPointerAttributes a = attributes_of(c.ptr);
    EXPECT_EQ(a.type, c.device ? cudaMemoryTypeDevice : cudaMemoryTypeUnregistered) << c.name;
    EXPECT_EQ(a.device, c.device ? 0 : -1) << c.name;
    EXPECT_EQ(a.devicePointer, c.device ? c.ptr : nullptr) << c.name;
    EXPECT_EQ(a.hostPointer, nullptr) << c.name;

    // The driver's range query names the whole allocation, or refuses.
    CUdeviceptr start = 0;
    std::size_t size = 0;
    const auto ptr = static_cast<CUdeviceptr>(address(c.ptr));
    EXPECT_EQ(cuPointerGetAttribute(&start, CU_POINTER_ATTRIBUTE_RANGE_START_ADDR, ptr),
              c.device ? CUDA_SUCCESS : CUDA_ERROR_INVALID_VALUE) << c.name;
    EXPECT_EQ(cuPointerGetAttribute(&size, CU_POINTER_ATTRIBUTE_RANGE_SIZE, ptr),
              c.device ? CUDA_SUCCESS : CUDA_ERROR_INVALID_VALUE) << c.name;
    EXPECT_EQ(start, c.device ? address(block) : 0u) << c.name;
    EXPECT_EQ(size, c.device ? 1000u : 0u) << c.name;
  }
  EXPECT_EQ(cuPointerGetAttribute(nullptr, CU_POINTER_ATTRIBUTE_RANGE_SIZE, address(block)),
            CUDA_ERROR_INVALID_VALUE);
  EXPECT_EQ(cudaPointerGetAttributes(nullptr, block), cudaErrorInvalidValue);

  void* range = nullptr;
  std::size_t range_size = 0;
  ASSERT_EQ(cvtStandinDeviceAddressRange(&range, &range_size), cudaSuccess);
  for (const void* device : {block, freed}) {
    EXPECT_GE(address(device), address(range));
    EXPECT_LT(address(device) + 1000, address(range) + range_size);
  }
  EXPECT_TRUE(address(host.get()) < address(range) || address(host.get()) >= address(range) + range_size);
  EXPECT_EQ(cvtStandinDeviceAddressRange(nullptr, &range_size), cudaErrorInvalidValue);
  EXPECT_EQ(cudaFree(block), cudaSuccess);
}

TEST(DeviceCount, OneDeviceAndAMissingOutputIsRejected) {
  int count = -1;
  EXPECT_EQ(cudaGetDeviceCount(&count), cudaSuccess);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(cudaGetDeviceCount(nullptr), cudaErrorInvalidValue);
}

// Log lines and user code quote these names, so they must match the enumerators.
const std::pair<cudaError_t, const char*> kErrorNames[] = {
    {cudaSuccess, "cudaSuccess"},
    {cudaErrorInvalidValue, "cudaErrorInvalidValue"},
    {cudaErrorMemoryAllocation, "cudaErrorMemoryAllocation"},
    {cudaErrorInitializationError, "cudaErrorInitializationError"},
    {cudaErrorInvalidDevicePointer, "cudaErrorInvalidDevicePointer"},
    {cudaErrorInvalidMemcpyDirection, "cudaErrorInvalidMemcpyDirection"},
    {cudaErrorNoDevice, "cudaErrorNoDevice"},
    {cudaErrorInvalidDevice, "cudaErrorInvalidDevice"},
};

TEST(ErrorText, EveryCodeHasItsNameAndADistinctDescription) {
  std::set<std::string> descriptions;
  for (const auto& [code, name] : kErrorNames) {
    EXPECT_STREQ(cudaGetErrorName(code), name);
    const char* description = cudaGetErrorString(code);
    ASSERT_NE(description, nullptr) << name;
    EXPECT_GT(std::strlen(description), 0u) << name;
    EXPECT_TRUE(descriptions.insert(description).second) << name << " shares its description";
  }
}

TEST(ErrorText, UnknownCodesStillGetText) {
  for (const int value : {4, 99, 102, 127}) {
    const auto code = static_cast<cudaError_t>(value);
    const char* name = cudaGetErrorName(code);
    const char* description = cudaGetErrorString(code);
    ASSERT_NE(name, nullptr) << value;
    ASSERT_NE(description, nullptr) << value;
    EXPECT_GT(std::strlen(name), 0u) << value;
    EXPECT_GT(std::strlen(description), 0u) << value;
    for (const auto& known : kErrorNames) EXPECT_STRNE(name, known.second) << value;
  }
}

// ---------------------------------------------------------------------------
// Settings. The runtime reads its environment once per process, so each
// setting is tried in a fresh copy of this binary that runs one of the
// DISABLED_Child tests below.

constexpr char kChildMarker[] = "CVT_STANDIN_TEST_CHILD";
constexpr unsigned kChildSeconds = 60;

bool in_child() { return std::getenv(kChildMarker) != nullptr; }

struct Setting {
  const char* name;
  const char* value;  // null: unset
};

struct ChildResult {
  int status = -1;
  std::string output;
};

ChildResult run_child(const std::string& test, const std::vector<Setting>& settings) {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text(*entry);
    const std::string key = text.substr(0, text.find('='));
    // The parent's googletest variables (report file, sharding) must not
    // steer the child.
    const bool overridden = key.rfind("GTEST_", 0) == 0 ||
                            std::any_of(settings.begin(), settings.end(), [&](const Setting& s) { return key == s.name; });
    if (!overridden) environment.push_back(text);
  }
  for (const Setting& s : settings) {
    if (s.value != nullptr) environment.push_back(std::string(s.name) + "=" + s.value);
  }
  environment.push_back(std::string(kChildMarker) + "=1");
  std::vector<std::string> arguments = {"/proc/self/exe", "--gtest_filter=" + test, "--gtest_also_run_disabled_tests"};

  std::vector<char*> argv;
  std::vector<char*> envp;
  for (auto& a : arguments) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);

  ChildResult result;
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    result.output = "pipe2 failed";
    return result;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipe_fds[1], STDOUT_FILENO);
    ::dup2(pipe_fds[1], STDERR_FILENO);
    ::alarm(kChildSeconds);  // survives exec, and kills a child that hangs
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  if (pid < 0) {
    ::close(pipe_fds[0]);
    result.output = "fork failed";
    return result;
  }
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(pipe_fds[0], buffer, sizeof buffer);
    if (got > 0) {
      result.output.append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(pipe_fds[0]);
  while (::waitpid(pid, &result.status, 0) < 0 && errno == EINTR) {
  }
  return result;
}

struct ChildCase {
  const char* name;
  const char* test;
  std::vector<Setting> settings;
};
void PrintTo(const ChildCase& c, std::ostream* out) { *out << c.name; }

const ChildCase kChildCases[] = {
    {"capacity_64KiB",
     "DISABLED_Child.CapacityIsEnforced",
     {{"CVT_STANDIN_GPU_BYTES", "65536"}, {"CUDA_VISIBLE_DEVICES", nullptr}}},
    {"capacity_counts_whole_granules",
     "DISABLED_Child.CapacityIsEnforced",
     {{"CVT_STANDIN_GPU_BYTES", "65791"}, {"CUDA_VISIBLE_DEVICES", nullptr}}},
    {"visible_devices_empty",
     "DISABLED_Child.EveryCallReportsNoDevice",
     {{"CVT_STANDIN_GPU_BYTES", nullptr}, {"CUDA_VISIBLE_DEVICES", ""}}},
    {"visible_devices_listed",
     "DISABLED_Child.OneDeviceIsUsable",
     {{"CVT_STANDIN_GPU_BYTES", nullptr}, {"CUDA_VISIBLE_DEVICES", "0"}}},
    {"capacity_empty_means_default",
     "DISABLED_Child.OneDeviceIsUsable",
     {{"CVT_STANDIN_GPU_BYTES", ""}, {"CUDA_VISIBLE_DEVICES", nullptr}}},
    {"capacity_with_unit_suffix",
     "DISABLED_Child.SetupFails",
     {{"CVT_STANDIN_GPU_BYTES", "64k"}, {"CUDA_VISIBLE_DEVICES", nullptr}}},
    {"capacity_overflowing_size_t",
     "DISABLED_Child.SetupFails",
     {{"CVT_STANDIN_GPU_BYTES", "18446744073709551616"}, {"CUDA_VISIBLE_DEVICES", nullptr}}},
    {"capacity_beyond_the_address_space",
     "DISABLED_Child.SetupFails",
     {{"CVT_STANDIN_GPU_BYTES", "1152921504606846976"}, {"CUDA_VISIBLE_DEVICES", nullptr}}},
};

class Settings : public ::testing::TestWithParam<ChildCase> {};

TEST_P(Settings, TakesEffectInAFreshProcess) {
  const ChildCase& c = GetParam();
  const ChildResult result = run_child(c.test, c.settings);
  EXPECT_TRUE(WIFEXITED(result.status) && WEXITSTATUS(result.status) == 0)
      << "child status " << result.status << "\n"
      << result.output;
  // Guards against a child that selected no test, or skipped it, and so passed.
  EXPECT_NE(result.output.find(std::string("[       OK ] ") + c.test), std::string::npos) << result.output;
}

INSTANTIATE_TEST_SUITE_P(Environment, Settings, ::testing::ValuesIn(kChildCases), case_name<ChildCase>);

TEST(DISABLED_Child, CapacityIsEnforced) {
  if (!in_child()) GTEST_SKIP() << "runs in a child process only";
  const char* setting = std::getenv("CVT_STANDIN_GPU_BYTES");
  ASSERT_NE(setting, nullptr);
  const std::size_t usable = std::strtoull(setting, nullptr, 10) / kAlignment * kAlignment;
  ASSERT_EQ(usable % (4 * kAlignment), 0u);
  const std::size_t quarter = usable / 4;
  int marker = 0;
  void* const untouched = &marker;

  for (const std::size_t size : {usable + 1, SIZE_MAX - 100, SIZE_MAX}) {
    void* p = untouched;
    EXPECT_EQ(cudaMalloc(&p, size), cudaErrorMemoryAllocation) << size;
    EXPECT_EQ(p, untouched);
  }

  std::array<void*, 4> parts{};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    ASSERT_EQ(cudaMalloc(&parts[i], quarter), cudaSuccess) << "part " << i;
    ASSERT_EQ(cudaMemset(parts[i], static_cast<int>(i) + 1, quarter), cudaSuccess);
  }
  void* p = untouched;
  EXPECT_EQ(cudaMalloc(&p, 1), cudaErrorMemoryAllocation);
  EXPECT_EQ(p, untouched);

  // Only the two freed neighbours together make room for twice their size.
  ASSERT_EQ(cudaFree(parts[1]), cudaSuccess);
  ASSERT_EQ(cudaFree(parts[2]), cudaSuccess);
  void* joined = nullptr;
  ASSERT_EQ(cudaMalloc(&joined, 2 * quarter), cudaSuccess);
  EXPECT_EQ(joined, parts[1]);
  for (const std::size_t i : {std::size_t{0}, std::size_t{3}}) {
    const unsigned char* part = bytes(parts[i]);
    EXPECT_TRUE(std::all_of(part, part + quarter, [i](unsigned char b) { return b == i + 1; })) << "part " << i;
  }

  for (void* block : {parts[0], joined, parts[3]}) ASSERT_EQ(cudaFree(block), cudaSuccess);
  void* whole = nullptr;
  ASSERT_EQ(cudaMalloc(&whole, usable), cudaSuccess);
  EXPECT_EQ(cudaMemset(whole, 0x42, usable), cudaSuccess);
  EXPECT_EQ(cudaFree(whole), cudaSuccess);
}

TEST(DISABLED_Child, EveryCallReportsNoDevice) {
  if (!in_child()) GTEST_SKIP() << "runs in a child process only";
  unsigned char host[64] = {};
  unsigned char other[64] = {};
  int marker = 0;
  void* p = &marker;
  int count = -1;
  cudaPointerAttributes attributes{};
  std::size_t size = 0;

  const std::pair<const char*, std::function<cudaError_t()>> calls[] = {
      {"cudaGetDeviceCount", [&] { return cudaGetDeviceCount(&count); }},
      {"cudaMalloc", [&] { return cudaMalloc(&p, 64); }},
      {"cudaFree(nullptr)", [] { return cudaFree(nullptr); }},
      {"cudaFree(host)", [&] { return cudaFree(host); }},
      {"cudaMemcpy", [&] { return cudaMemcpy(host, other, sizeof host, cudaMemcpyHostToHost); }},
      {"cudaMemset", [&] { return cudaMemset(host, 1, sizeof host); }},
      {"cudaPointerGetAttributes", [&] { return cudaPointerGetAttributes(&attributes, host); }},
      {"cvtStandinDeviceAddressRange", [&] { return cvtStandinDeviceAddressRange(&p, &size); }},
  };
  for (const auto& [name, call] : calls) EXPECT_EQ(call(), cudaErrorNoDevice) << name;
  EXPECT_EQ(cuPointerGetAttribute(&size, CU_POINTER_ATTRIBUTE_RANGE_SIZE, address(host)), CUDA_ERROR_NO_DEVICE);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(p, &marker);
}

TEST(DISABLED_Child, OneDeviceIsUsable) {
  if (!in_child()) GTEST_SKIP() << "runs in a child process only";
  int count = 0;
  EXPECT_EQ(cudaGetDeviceCount(&count), cudaSuccess);
  EXPECT_EQ(count, 1);
  void* p = nullptr;
  ASSERT_EQ(cudaMalloc(&p, kMiB), cudaSuccess);
  EXPECT_EQ(cudaMemset(p, 7, kMiB), cudaSuccess);
  EXPECT_EQ(cudaFree(p), cudaSuccess);
}

TEST(DISABLED_Child, SetupFails) {
  if (!in_child()) GTEST_SKIP() << "runs in a child process only";
  int count = -1;
  int marker = 0;
  void* p = &marker;
  EXPECT_EQ(cudaGetDeviceCount(&count), cudaErrorInitializationError);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(cudaMalloc(&p, 64), cudaErrorInitializationError);
  EXPECT_EQ(p, &marker);
  EXPECT_EQ(cudaFree(nullptr), cudaErrorInitializationError);
}

}  // namespace
