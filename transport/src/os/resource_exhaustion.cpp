#include "os/resource_exhaustion.h"

#include <dirent.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstdint>

namespace corvane {
namespace transport {
namespace {

thread_local bool t_open_failed = false;
thread_local bool t_memory_failed = false;

// Open descriptors of this process; 0 when they cannot be counted, and
// UINT64_MAX when the listing itself finds no descriptor left to open.
std::uint64_t open_descriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return errno == EMFILE || errno == ENFILE ? UINT64_MAX : 0;
  std::uint64_t count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  // The directory's own descriptor is counted too.
  return count > 0 ? count - 1 : 0;
}

// A soft limit; 0 when unlimited or unknown, and then nothing is counted
// against it.
std::uint64_t soft_limit(int resource) {
  rlimit limit{};
  if (::getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 0;
  return limit.rlim_cur;
}

}  // namespace

void note_failure(long error) {
  if (error < 0) error = -error;
  if (error == EMFILE || error == ENFILE) t_open_failed = true;
  if (error == ENOMEM) t_memory_failed = true;
}

void forget_noted_failures() {
  t_open_failed = false;
  t_memory_failed = false;
}

bool ran_out_of_descriptors(std::uint64_t needed, std::uint64_t* limit) {
  const std::uint64_t soft = soft_limit(RLIMIT_NOFILE);
  bool out = t_open_failed;
  t_open_failed = false;
  if (!out && soft != 0) {
    const std::uint64_t open = open_descriptors();
    out = open == UINT64_MAX || (open != 0 && open + needed > soft);
  }
  if (out) *limit = soft;
  return out;
}

bool ran_out_of_memory(std::uint64_t* address_space_limit) {
  const bool out = t_memory_failed;
  t_memory_failed = false;
  if (out) *address_space_limit = soft_limit(RLIMIT_AS);
  return out;
}

}  // namespace transport
}  // namespace corvane
