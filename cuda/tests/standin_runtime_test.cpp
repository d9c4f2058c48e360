// Tests of the stand-in CUDA runtime through its public C API.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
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
    {cudaErrorDeviceUninitialized, "cudaErrorDeviceUninitialized"},
    {cudaErrorMapBufferObjectFailed, "cudaErrorMapBufferObjectFailed"},
    {cudaErrorInvalidResourceHandle, "cudaErrorInvalidResourceHandle"},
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

// A fresh copy of this binary running one DISABLED_Child test. Killed when
// the object goes before wait(), so a failed assertion never leaves it behind.
class ChildProcess {
 public:
  // `keep` names descriptors the child keeps across exec; it learns their
  // numbers from its settings.
  ChildProcess(const std::string& test, const std::vector<Setting>& settings, const std::vector<int>& keep = {}) {
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string text(*entry);
      const std::string key = text.substr(0, text.find('='));
      // The parent's googletest variables (report file, sharding) must not
      // steer the child.
      const bool overridden =
          key.rfind("GTEST_", 0) == 0 ||
          std::any_of(settings.begin(), settings.end(), [&](const Setting& s) { return key == s.name; });
      if (!overridden) environment.push_back(text);
    }
    for (const Setting& s : settings) {
      if (s.value != nullptr) environment.push_back(std::string(s.name) + "=" + s.value);
    }
    environment.push_back(std::string(kChildMarker) + "=1");
    std::vector<std::string> arguments = {"/proc/self/exe", "--gtest_filter=" + test,
                                          "--gtest_also_run_disabled_tests"};

    std::vector<char*> argv;
    std::vector<char*> envp;
    for (auto& a : arguments) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);

    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
      failure_ = "pipe2 failed";
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(pipe_fds[1], STDOUT_FILENO);
      ::dup2(pipe_fds[1], STDERR_FILENO);
      for (const int fd : keep) ::fcntl(fd, F_SETFD, 0);
      ::alarm(kChildSeconds);  // survives exec, and kills a child that hangs
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(pipe_fds[1]);
    output_ = pipe_fds[0];
    if (pid_ < 0) failure_ = "fork failed";
  }

  ~ChildProcess() {
    if (pid_ > 0) ::kill(pid_, SIGKILL);
    wait();
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Everything the child printed, and how it ended.
  ChildResult wait() {
    ChildResult result;
    result.output = failure_;
    if (output_ >= 0) {
      char buffer[4096];
      for (;;) {
        const ssize_t got = ::read(output_, buffer, sizeof buffer);
        if (got > 0) {
          result.output.append(buffer, static_cast<std::size_t>(got));
        } else if (got == 0 || errno != EINTR) {
          break;
        }
      }
      ::close(output_);
      output_ = -1;
    }
    if (pid_ > 0) {
      while (::waitpid(pid_, &result.status, 0) < 0 && errno == EINTR) {
      }
      pid_ = -1;
    }
    return result;
  }

 private:
  pid_t pid_ = -1;
  int output_ = -1;
  std::string failure_;
};

ChildResult run_child(const std::string& test, const std::vector<Setting>& settings) {
  return ChildProcess(test, settings).wait();
}

// Passed, which also guards against a child that selected no test, or
// skipped it, and so exited cleanly.
::testing::AssertionResult child_passed(const ChildResult& result, const std::string& test) {
  if (!WIFEXITED(result.status) || WEXITSTATUS(result.status) != 0) {
    return ::testing::AssertionFailure() << "child status " << result.status << "\n" << result.output;
  }
  if (result.output.find("[       OK ] " + test) == std::string::npos) {
    return ::testing::AssertionFailure() << "child did not pass " << test << "\n" << result.output;
  }
  return ::testing::AssertionSuccess();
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
  EXPECT_TRUE(child_passed(run_child(c.test, c.settings), c.test));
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

// ---------------------------------------------------------------------------
// Inter-process handles. Opening one needs a second process: a fresh copy of
// this binary running a DISABLED_Child test, which learns the handle from its
// settings, or exchanges steps with the test through a pair of pipes.

constexpr char kHandleSetting[] = "CVT_STANDIN_TEST_HANDLE";
constexpr char kSizeSetting[] = "CVT_STANDIN_TEST_SIZE";
constexpr char kFlagsSetting[] = "CVT_STANDIN_TEST_FLAGS";
constexpr char kExpectedSetting[] = "CVT_STANDIN_TEST_EXPECTED";
constexpr char kControlSetting[] = "CVT_STANDIN_TEST_CONTROL";

constexpr std::size_t kShared = 2 * 4096 + 1000;  // more than one page, not a page multiple

std::string to_hex(const cudaIpcMemHandle_t& handle) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (const char c : handle.reserved) {
    const auto b = static_cast<unsigned char>(c);
    text += kDigits[b >> 4];
    text += kDigits[b & 15];
  }
  return text;
}

std::size_t setting_number(const char* name) {
  const char* text = std::getenv(name);
  EXPECT_NE(text, nullptr) << name;
  return text != nullptr ? std::strtoull(text, nullptr, 10) : 0;
}

cudaIpcMemHandle_t handle_from_setting() {
  cudaIpcMemHandle_t handle{};
  const char* text = std::getenv(kHandleSetting);
  EXPECT_TRUE(text != nullptr && std::strlen(text) == 2 * sizeof handle.reserved) << kHandleSetting;
  if (text == nullptr || std::strlen(text) != 2 * sizeof handle.reserved) return handle;
  for (std::size_t i = 0; i < sizeof handle.reserved; ++i) {
    handle.reserved[i] = static_cast<char>(std::stoul(std::string(text + 2 * i, 2), nullptr, 16));
  }
  return handle;
}

cudaIpcMemHandle_t handle_of(void* block) {
  cudaIpcMemHandle_t handle{};
  EXPECT_EQ(cudaIpcGetMemHandle(&handle, block), cudaSuccess);
  return handle;
}

bool same_handle(const cudaIpcMemHandle_t& a, const cudaIpcMemHandle_t& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

bool holds_bytes(const void* p, const std::vector<unsigned char>& expected) {
  return std::memcmp(p, expected.data(), expected.size()) == 0;
}

// One pipe each way between the test and a child. The child ends stay open
// in the test only until the child has them, so that a child that dies is
// seen as the end of its pipe rather than awaited forever.
class Pipes {
 public:
  Pipes() {
    if (::pipe2(to_child_, O_CLOEXEC) != 0 || ::pipe2(from_child_, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe2";
  }
  ~Pipes() {
    for (const int fd : {to_child_[0], to_child_[1], from_child_[0], from_child_[1]}) {
      if (fd >= 0) ::close(fd);
    }
  }
  Pipes(const Pipes&) = delete;
  Pipes& operator=(const Pipes&) = delete;

  std::vector<int> child_ends() const { return {to_child_[0], from_child_[1]}; }
  std::string child_setting() const { return std::to_string(to_child_[0]) + "," + std::to_string(from_child_[1]); }
  void child_started() {
    for (int* fd : {&to_child_[0], &from_child_[1]}) {
      ::close(*fd);
      *fd = -1;
    }
  }
  int in() const { return from_child_[0]; }
  int out() const { return to_child_[1]; }

 private:
  int to_child_[2] = {-1, -1};
  int from_child_[2] = {-1, -1};
};

bool send_bytes(int fd, const void* data, std::size_t size) {
  const auto* next = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t sent = ::write(fd, next, size);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    next += sent;
    size -= static_cast<std::size_t>(sent);
  }
  return true;
}

// False when the other side ends first.
bool receive_bytes(int fd, void* data, std::size_t size) {
  auto* next = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t got = ::read(fd, next, size);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    next += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

// The child's ends, from its settings: what it reads, what it writes.
std::pair<int, int> control_from_setting() {
  const char* text = std::getenv(kControlSetting);
  EXPECT_NE(text, nullptr) << kControlSetting;
  if (text == nullptr) return {-1, -1};
  char* rest = nullptr;
  const long in = std::strtol(text, &rest, 10);
  const long out = std::strtol(rest + 1, nullptr, 10);
  return {static_cast<int>(in), static_cast<int>(out)};
}

TEST(Ipc, HandlesAreOnlyForTheStartOfALiveBlock) {
  void* block = nullptr;
  void* freed = nullptr;
  ASSERT_EQ(cudaMalloc(&block, 1000), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&freed, 1000), cudaSuccess);
  ASSERT_EQ(cudaFree(freed), cudaSuccess);
  auto host = std::make_unique<unsigned char[]>(64);
  int on_stack = 0;

  const struct {
    const char* name;
    void* ptr;
  } cases[] = {
      {"one byte in", bytes(block) + 1},
      {"next granule", bytes(block) + kAlignment},
      {"alignment padding", bytes(block) + 1000},
      {"freed block", freed},
      {"host heap", host.get()},
      {"stack", &on_stack},
      {"null", nullptr},
  };
  for (const auto& c : cases) {
    cudaIpcMemHandle_t handle;
    std::memset(&handle, 0xab, sizeof handle);
    EXPECT_EQ(cudaIpcGetMemHandle(&handle, c.ptr), cudaErrorInvalidValue) << c.name;
    EXPECT_TRUE(std::all_of(std::begin(handle.reserved), std::end(handle.reserved),
                            [](char b) { return static_cast<unsigned char>(b) == 0xab; }))
        << c.name << ": handle written on failure";
  }
  EXPECT_EQ(cudaIpcGetMemHandle(nullptr, block), cudaErrorInvalidValue);
  EXPECT_EQ(cudaFree(block), cudaSuccess);
}

TEST(Ipc, OneBlockKeepsItsHandleAndALaterBlockAtItsAddressGetsANewOne) {
  void* block = nullptr;
  ASSERT_EQ(cudaMalloc(&block, 1000), cudaSuccess);
  const cudaIpcMemHandle_t first = handle_of(block);
  EXPECT_TRUE(same_handle(handle_of(block), first));
  ASSERT_EQ(cudaFree(block), cudaSuccess);

  void* later = nullptr;
  ASSERT_EQ(cudaMalloc(&later, 1000), cudaSuccess);
  ASSERT_EQ(later, block) << "first fit should hand the same address out again";
  EXPECT_FALSE(same_handle(handle_of(later), first));
  EXPECT_EQ(cudaFree(later), cudaSuccess);
}

TEST(Ipc, OpeningInTheExportingProcessIsRefused) {
  DeviceBuffer block = device_alloc(1000);
  ASSERT_NE(block, nullptr);
  const cudaIpcMemHandle_t handle = handle_of(block.get());
  int marker = 0;
  void* opened = &marker;
  EXPECT_EQ(cudaIpcOpenMemHandle(&opened, handle, cudaIpcMemLazyEnablePeerAccess), cudaErrorDeviceUninitialized);
  EXPECT_EQ(opened, &marker);
  EXPECT_EQ(cudaIpcOpenMemHandle(nullptr, handle, cudaIpcMemLazyEnablePeerAccess), cudaErrorInvalidValue);
  EXPECT_EQ(cudaIpcOpenMemHandle(&opened, cudaIpcMemHandle_t{}, cudaIpcMemLazyEnablePeerAccess),
            cudaErrorInvalidResourceHandle);
  EXPECT_EQ(opened, &marker);
}

TEST(Ipc, ClosingWhatNoOpenReturnedIsRefused) {
  void* block = nullptr;
  void* freed = nullptr;
  ASSERT_EQ(cudaMalloc(&block, 1000), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&freed, 1000), cudaSuccess);
  ASSERT_EQ(cudaFree(freed), cudaSuccess);
  const auto contents = seeded_bytes(1000, 40);
  std::memcpy(block, contents.data(), contents.size());
  auto host = std::make_unique<unsigned char[]>(64);

  for (void* ptr : {block, static_cast<void*>(bytes(block) + kAlignment), freed, static_cast<void*>(host.get()),
                    static_cast<void*>(nullptr)}) {
    EXPECT_EQ(cudaIpcCloseMemHandle(ptr), cudaErrorInvalidValue) << ptr;
  }
  EXPECT_TRUE(is_device_memory(block));
  EXPECT_TRUE(holds_bytes(block, contents));
  EXPECT_EQ(cudaFree(block), cudaSuccess);
}

TEST(Ipc, AChildForkedAfterStartIsRefused) {
  DeviceBuffer block = device_alloc(64);
  ASSERT_NE(block, nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(kChildSeconds);
    void* p = nullptr;
    int count = -1;
    const bool refused = cudaMalloc(&p, 64) == cudaErrorInitializationError &&
                         cudaMemset(block.get(), 1, 64) == cudaErrorInitializationError &&
                         cudaGetDeviceCount(&count) == cudaErrorInitializationError && count == 0;
    ::_exit(refused ? 0 : 1);
  }
  ASSERT_GT(pid, 0);
  int status = -1;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  EXPECT_EQ(cudaMemset(block.get(), 1, 64), cudaSuccess);
}

// What happens to the exported block before a child opens its handle.
enum class Before { kNothing, kFree, kFreeAndReuse };

struct OpenCase {
  const char* name;
  std::size_t lead;  // bytes allocated ahead of the block, which moves it within its page
  Before before;
  unsigned int flags;
  cudaError_t expected;
};
void PrintTo(const OpenCase& c, std::ostream* out) { *out << c.name; }

const OpenCase kOpenCases[] = {
    {"page_aligned", 0, Before::kNothing, cudaIpcMemLazyEnablePeerAccess, cudaSuccess},
    {"within_a_page", 256, Before::kNothing, cudaIpcMemLazyEnablePeerAccess, cudaSuccess},
    {"across_a_page_boundary", 3840, Before::kNothing, cudaIpcMemLazyEnablePeerAccess, cudaSuccess},
    {"no_flags", 256, Before::kNothing, 0, cudaSuccess},
    {"unknown_flag", 256, Before::kNothing, 2, cudaErrorInvalidValue},
    {"freed_block", 256, Before::kFree, cudaIpcMemLazyEnablePeerAccess, cudaErrorInvalidResourceHandle},
    {"freed_and_address_reused", 256, Before::kFreeAndReuse, cudaIpcMemLazyEnablePeerAccess,
     cudaErrorInvalidResourceHandle},
};

class IpcOpen : public ::testing::TestWithParam<OpenCase> {};

TEST_P(IpcOpen, AnotherProcessMapsTheSameBytesOrNothing) {
  const OpenCase& c = GetParam();
  DeviceBuffer lead = c.lead > 0 ? device_alloc(c.lead) : nullptr;
  void* block = nullptr;
  ASSERT_EQ(cudaMalloc(&block, kShared), cudaSuccess);
  const auto exported = seeded_bytes(kShared, 1);
  std::memcpy(block, exported.data(), kShared);
  const cudaIpcMemHandle_t handle = handle_of(block);

  // What the block holds once the child is done, if the open fails.
  std::vector<unsigned char> kept = exported;
  if (c.before != Before::kNothing) {
    ASSERT_EQ(cudaFree(block), cudaSuccess);
  }
  if (c.before == Before::kFreeAndReuse) {
    void* reused = nullptr;
    ASSERT_EQ(cudaMalloc(&reused, kShared), cudaSuccess);
    ASSERT_EQ(reused, block) << "first fit should hand the same address out again";
    kept = seeded_bytes(kShared, 9);
    std::memcpy(block, kept.data(), kShared);
  }

  const std::string hex = to_hex(handle);
  const std::string size = std::to_string(kShared);
  const std::string flags = std::to_string(c.flags);
  const std::string expected = std::to_string(static_cast<int>(c.expected));
  const std::string test = "DISABLED_Child.OpensTheHandleItIsGiven";
  EXPECT_TRUE(child_passed(run_child(test, {{kHandleSetting, hex.c_str()},
                                            {kSizeSetting, size.c_str()},
                                            {kFlagsSetting, flags.c_str()},
                                            {kExpectedSetting, expected.c_str()}}),
                           test));

  if (c.before == Before::kFree) return;
  EXPECT_TRUE(holds_bytes(block, c.expected == cudaSuccess ? seeded_bytes(kShared, 2) : kept))
      << "the child's writes must reach this process exactly when its open succeeded";
  EXPECT_EQ(cudaFree(block), cudaSuccess);
}

INSTANTIATE_TEST_SUITE_P(Cases, IpcOpen, ::testing::ValuesIn(kOpenCases), case_name<OpenCase>);

TEST(IpcAcrossProcesses, AlteredHandlesMapNothingElse) {
  DeviceBuffer lead = device_alloc(256);
  DeviceBuffer block = device_alloc(kShared);
  ASSERT_NE(block, nullptr);
  const auto exported = seeded_bytes(kShared, 1);
  std::memcpy(block.get(), exported.data(), kShared);
  const std::string hex = to_hex(handle_of(block.get()));
  const std::string size = std::to_string(kShared);
  const std::string test = "DISABLED_Child.RefusesAlteredHandles";
  EXPECT_TRUE(child_passed(run_child(test, {{kHandleSetting, hex.c_str()}, {kSizeSetting, size.c_str()}}), test));
  EXPECT_TRUE(holds_bytes(block.get(), exported));
}

TEST(IpcAcrossProcesses, AnImporterKeepsItsMappingWhenTheExporterFrees) {
  DeviceBuffer lead = device_alloc(256);
  void* block = nullptr;
  ASSERT_EQ(cudaMalloc(&block, kShared), cudaSuccess);
  std::memcpy(block, seeded_bytes(kShared, 1).data(), kShared);
  const std::string hex = to_hex(handle_of(block));
  const std::string size = std::to_string(kShared);

  Pipes pipes;
  const std::string control = pipes.child_setting();
  const std::string test = "DISABLED_Child.ImportsWhileTheExporterFrees";
  ChildProcess child(test,
                     {{kHandleSetting, hex.c_str()}, {kSizeSetting, size.c_str()}, {kControlSetting, control.c_str()}},
                     pipes.child_ends());
  pipes.child_started();

  char step = 0;
  ASSERT_TRUE(receive_bytes(pipes.in(), &step, 1)) << child.wait().output;
  ASSERT_EQ(step, 'w');
  EXPECT_TRUE(holds_bytes(block, seeded_bytes(kShared, 2))) << "the importer's writes must show here";
  std::memcpy(block, seeded_bytes(kShared, 3).data(), kShared);
  ASSERT_EQ(cudaFree(block), cudaSuccess);
  ASSERT_TRUE(send_bytes(pipes.out(), "f", 1));
  EXPECT_TRUE(child_passed(child.wait(), test));
}

TEST(IpcAcrossProcesses, AMappingOutlivesItsExporterAndItsHandleDiesWithIt) {
  Pipes pipes;
  const std::string control = pipes.child_setting();
  const std::string size = std::to_string(kShared);
  const std::string test = "DISABLED_Child.ExportsThenExits";
  ChildProcess child(test, {{kSizeSetting, size.c_str()}, {kControlSetting, control.c_str()}}, pipes.child_ends());
  pipes.child_started();

  cudaIpcMemHandle_t handle{};
  ASSERT_TRUE(receive_bytes(pipes.in(), &handle, sizeof handle)) << child.wait().output;
  void* opened = nullptr;
  ASSERT_EQ(cudaIpcOpenMemHandle(&opened, handle, cudaIpcMemLazyEnablePeerAccess), cudaSuccess);
  EXPECT_TRUE(is_device_memory(opened));
  EXPECT_TRUE(holds_bytes(opened, seeded_bytes(kShared, 4)));
  ASSERT_TRUE(send_bytes(pipes.out(), "x", 1));
  EXPECT_TRUE(child_passed(child.wait(), test));

  EXPECT_TRUE(holds_bytes(opened, seeded_bytes(kShared, 4)));
  EXPECT_EQ(cudaMemset(opened, 0x21, kShared), cudaSuccess);
  EXPECT_TRUE(std::all_of(bytes(opened), bytes(opened) + kShared, [](unsigned char b) { return b == 0x21; }));
  EXPECT_EQ(cudaIpcCloseMemHandle(opened), cudaSuccess);
  EXPECT_FALSE(is_device_memory(opened));

  int marker = 0;
  void* again = &marker;
  EXPECT_EQ(cudaIpcOpenMemHandle(&again, handle, cudaIpcMemLazyEnablePeerAccess), cudaErrorInvalidResourceHandle);
  EXPECT_EQ(again, &marker);
}

TEST(DISABLED_Child, OpensTheHandleItIsGiven) {
  if (!in_child()) GTEST_SKIP() << "runs in a child process only";
  const cudaIpcMemHandle_t handle = handle_from_setting();
  const std::size_t size = setting_number(kSizeSetting);
  const auto flags = static_cast<unsigned int>(setting_number(kFlagsSetting));
  const auto expected = static_cast<cudaError_t>(setting_number(kExpectedSetting));

  int marker = 0;
  void* opened = &marker;
  ASSERT_EQ(cudaIpcOpenMemHandle(&opened, handle, flags), expected);
  if (expected != cudaSuccess) {
    EXPECT_EQ(opened, &marker);
    return;
  }
  const cudaPointerAttributes a = attributes_of(opened);
  EXPECT_EQ(a.type, cudaMemoryTypeDevice);
  EXPECT_EQ(a.devicePointer, opened);
  CUdeviceptr start = 0;
  std::size_t length = 0;
  const auto last = static_cast<CUdeviceptr>(address(opened) + size - 1);
  EXPECT_EQ(cuPointerGetAttribute(&start, CU_POINTER_ATTRIBUTE_RANGE_START_ADDR, last), CUDA_SUCCESS);
  EXPECT_EQ(cuPointerGetAttribute(&length, CU_POINTER_ATTRIBUTE_RANGE_SIZE, last), CUDA_SUCCESS);
  EXPECT_EQ(start, address(opened));
  EXPECT_EQ(length, size);
  EXPECT_FALSE(is_device_memory(bytes(opened) + size)) << "the mapping reaches past the block";

  std::vector<unsigned char> back(size);
  ASSERT_EQ(cudaMemcpy(back.data(), opened, size, cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_EQ(back, seeded_bytes(size, 1));
  EXPECT_EQ(cudaMemcpy(opened, seeded_bytes(size, 2).data(), size, cudaMemcpyHostToDevice), cudaSuccess);
  EXPECT_EQ(cudaIpcCloseMemHandle(opened), cudaSuccess);
}

TEST(DISABLED_Child, RefusesAlteredHandles) {
  if (!in_child()) GTEST_SKIP() << "runs in a child process only";
  const cudaIpcMemHandle_t handle = handle_from_setting();
  const std::size_t size = setting_number(kSizeSetting);
  const auto exported = seeded_bytes(size, 1);

  // Changing any bit may leave a field the runtime ignores, but never makes
  // the handle open other bytes.
  for (std::size_t i = 0; i < sizeof handle.reserved; ++i) {
    for (const int flip : {0x01, 0x80}) {
      cudaIpcMemHandle_t altered = handle;
      altered.reserved[i] = static_cast<char>(altered.reserved[i] ^ flip);
      int marker = 0;
      void* opened = &marker;
      const cudaError_t status = cudaIpcOpenMemHandle(&opened, altered, cudaIpcMemLazyEnablePeerAccess);
      if (status == cudaSuccess) {
        EXPECT_TRUE(holds_bytes(opened, exported)) << "byte " << i << " flip " << flip;
        EXPECT_EQ(cudaIpcCloseMemHandle(opened), cudaSuccess);
      } else {
        EXPECT_TRUE(status == cudaErrorInvalidResourceHandle || status == cudaErrorDeviceUninitialized)
            << "byte " << i << " flip " << flip << ": " << cudaGetErrorName(status);
        EXPECT_EQ(opened, &marker);
      }
    }
  }
  // The unaltered handle opens, so the refusals above were not for nothing.
  void* opened = nullptr;
  ASSERT_EQ(cudaIpcOpenMemHandle(&opened, handle, cudaIpcMemLazyEnablePeerAccess), cudaSuccess);
  EXPECT_TRUE(holds_bytes(opened, exported));
  EXPECT_EQ(cudaIpcCloseMemHandle(opened), cudaSuccess);
}

TEST(DISABLED_Child, ImportsWhileTheExporterFrees) {
  if (!in_child()) GTEST_SKIP() << "runs in a child process only";
  const cudaIpcMemHandle_t handle = handle_from_setting();
  const std::size_t size = setting_number(kSizeSetting);
  const auto [in, out] = control_from_setting();

  void* first = nullptr;
  void* second = nullptr;
  ASSERT_EQ(cudaIpcOpenMemHandle(&first, handle, cudaIpcMemLazyEnablePeerAccess), cudaSuccess);
  ASSERT_EQ(cudaIpcOpenMemHandle(&second, handle, cudaIpcMemLazyEnablePeerAccess), cudaSuccess);
  EXPECT_EQ(second, first) << "an open handle opens again as the same pointer";
  EXPECT_TRUE(holds_bytes(first, seeded_bytes(size, 1)));
  // Device memory here, but the exporter's to free and to export.
  EXPECT_EQ(cudaFree(first), cudaErrorInvalidValue);
  cudaIpcMemHandle_t again{};
  EXPECT_EQ(cudaIpcGetMemHandle(&again, first), cudaErrorInvalidValue);
  ASSERT_EQ(cudaIpcCloseMemHandle(second), cudaSuccess);
  EXPECT_TRUE(is_device_memory(first)) << "one open is left";

  ASSERT_EQ(cudaMemcpy(first, seeded_bytes(size, 2).data(), size, cudaMemcpyHostToDevice), cudaSuccess);
  ASSERT_TRUE(send_bytes(out, "w", 1));
  char step = 0;
  ASSERT_TRUE(receive_bytes(in, &step, 1));
  ASSERT_EQ(step, 'f');

  // The exporter wrote these, then freed its block.
  EXPECT_TRUE(holds_bytes(first, seeded_bytes(size, 3)));
  EXPECT_EQ(cudaMemset(first, 0x5c, size), cudaSuccess);
  EXPECT_EQ(cudaIpcCloseMemHandle(first), cudaSuccess);
  EXPECT_EQ(cudaIpcCloseMemHandle(first), cudaErrorInvalidValue);
  EXPECT_FALSE(is_device_memory(first));
}

TEST(DISABLED_Child, ExportsThenExits) {
  if (!in_child()) GTEST_SKIP() << "runs in a child process only";
  const std::size_t size = setting_number(kSizeSetting);
  const auto [in, out] = control_from_setting();
  void* lead = nullptr;
  void* block = nullptr;
  ASSERT_EQ(cudaMalloc(&lead, 256), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&block, size), cudaSuccess);
  std::memcpy(block, seeded_bytes(size, 4).data(), size);
  const cudaIpcMemHandle_t handle = handle_of(block);
  ASSERT_TRUE(send_bytes(out, &handle, sizeof handle));
  char step = 0;
  ASSERT_TRUE(receive_bytes(in, &step, 1));
  EXPECT_EQ(step, 'x');
}

}  // namespace
