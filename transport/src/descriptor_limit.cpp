#include "descriptor_limit.h"

#include <dirent.h>
#include <cerrno>
#include <cstdint>
#include <sys/resource.h>

namespace corvane {
namespace transport {
namespace {

thread_local bool t_open_failed = false;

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

}  // namespace

bool descriptors_exhausted(std::uint64_t needed, std::uint64_t* limit) {
  rlimit nofile{};
  if (::getrlimit(RLIMIT_NOFILE, &nofile) != 0 || nofile.rlim_cur == RLIM_INFINITY) return false;
  const std::uint64_t open = open_descriptors();
  if (open == 0 || (open != UINT64_MAX && open + needed <= nofile.rlim_cur)) return false;
  *limit = nofile.rlim_cur;
  return true;
}

void note_open_failure(long error) {
  if (error < 0) error = -error;
  if (error == EMFILE || error == ENFILE) t_open_failed = true;
}

bool take_open_failure() {
  const bool failed = t_open_failed;
  t_open_failed = false;
  return failed;
}

std::uint64_t descriptor_limit() {
  rlimit nofile{};
  if (::getrlimit(RLIMIT_NOFILE, &nofile) != 0 || nofile.rlim_cur == RLIM_INFINITY) return 0;
  return nofile.rlim_cur;
}

}  // namespace transport
}  // namespace corvane
