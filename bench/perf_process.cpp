#include "perf_process.h"

#include <dirent.h>
#include <fcntl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

namespace cvt_perf {
namespace {

using Directory = std::unique_ptr<DIR, int (*)(DIR*)>;

// Numeric entries of a /proc directory, less `skip_own` for the listing's
// own descriptor.
std::int64_t count_entries(const char* path, bool skip_own) {
  Directory directory(::opendir(path), ::closedir);
  if (!directory) return -1;
  const int own = ::dirfd(directory.get());
  std::int64_t count = 0;
  while (const dirent* entry = ::readdir(directory.get())) {
    char* end = nullptr;
    const long number = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0') continue;
    if (skip_own && number == own) continue;
    ++count;
  }
  return count;
}

std::int64_t resident_kib() {
  std::unique_ptr<FILE, int (*)(FILE*)> status(std::fopen("/proc/self/status", "re"), std::fclose);
  if (!status) return -1;
  char line[256];
  while (std::fgets(line, sizeof line, status.get()) != nullptr) {
    long long kib = 0;
    if (std::sscanf(line, "VmRSS: %lld kB", &kib) == 1) return kib;
  }
  return -1;
}

cvt_test::UniqueFd reserve_descriptor() { return cvt_test::UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC)); }

}  // namespace

ProcessProbe::ProcessProbe() : reserve_(reserve_descriptor()) {}

ProcessFigures ProcessProbe::sample() {
  reserve_.reset();
  ProcessFigures figures{count_entries("/proc/self/task", false), count_entries("/proc/self/fd", true),
                         resident_kib()};
  reserve_ = reserve_descriptor();
  return figures;
}

ProcessFigures ProcessProbe::settle(const ProcessFigures& baseline, std::chrono::milliseconds limit) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const ProcessFigures now = sample();
    const bool back = now.threads == baseline.threads && now.descriptors == baseline.descriptors;
    if (back || std::chrono::steady_clock::now() >= give_up) return now;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace cvt_perf
