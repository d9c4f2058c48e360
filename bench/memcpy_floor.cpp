// The floor for any intra-host transfer: memcpy of the same sizes, timed as
// cvt_perf times one operation.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

int main(int argc, char** argv) {
  std::vector<std::size_t> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::strtoull(argv[i], nullptr, 10));
  if (sizes.empty()) sizes = {1000, 1u << 20};
  std::printf("size,iterations,median_us,mb_per_s\n");
  for (std::size_t size : sizes) {
    std::vector<unsigned char> source(size, 1);
    std::vector<unsigned char> destination(size, 0);
    const int iterations = size >= (1u << 20) ? 2000 : 100000;
    std::vector<double> samples;
    samples.reserve(static_cast<std::size_t>(iterations));
    auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < iterations; ++i) {
      source[0] = static_cast<unsigned char>(i);
      auto t0 = std::chrono::steady_clock::now();
      std::memcpy(destination.data(), source.data(), size);
      // Keeps the copy from being optimised away.
      __asm__ __volatile__("" : : "r"(destination.data()) : "memory");
      auto t1 = std::chrono::steady_clock::now();
      samples.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::sort(samples.begin(), samples.end());
    std::printf("%zu,%d,%.3f,%.1f\n", size, iterations, samples[samples.size() / 2],
                static_cast<double>(size) * iterations / elapsed / 1e6);
  }
  return 0;
}
