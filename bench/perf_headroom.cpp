#include "perf_headroom.h"

#include <sys/statvfs.h>

#include <cstdint>
#include <cstdio>
#include <memory>

namespace cvt_perf {
namespace {

// Far more than one more connection takes, however many there are already.
constexpr std::uint64_t kFloorMiB = 2048;

// MemAvailable in MiB; none when it cannot be read (out of descriptors, say:
// then the library's next set-up fails by itself).
bool available_mib(std::uint64_t* mib) {
  std::unique_ptr<FILE, int (*)(FILE*)> meminfo(std::fopen("/proc/meminfo", "re"), std::fclose);
  if (!meminfo) return false;
  char line[256];
  while (std::fgets(line, sizeof line, meminfo.get()) != nullptr) {
    unsigned long long kib = 0;
    if (std::sscanf(line, "MemAvailable: %llu kB", &kib) == 1) {
      *mib = kib / 1024;
      return true;
    }
  }
  return false;
}

bool shm_free_mib(std::uint64_t* mib) {
  struct statvfs shm {};
  if (::statvfs("/dev/shm", &shm) != 0) return false;
  *mib = static_cast<std::uint64_t>(shm.f_bavail) * shm.f_frsize >> 20;
  return true;
}

}  // namespace

std::string memory_shortage() {
  char why[128] = "";
  std::uint64_t mib = 0;
  if (available_mib(&mib) && mib < kFloorMiB) {
    std::snprintf(why, sizeof why, "memory available down to %llu MiB", static_cast<unsigned long long>(mib));
  } else if (shm_free_mib(&mib) && mib < kFloorMiB) {
    std::snprintf(why, sizeof why, "/dev/shm down to %llu MiB free", static_cast<unsigned long long>(mib));
  }
  return why;
}

}  // namespace cvt_perf
