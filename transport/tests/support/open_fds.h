// How many descriptors this process holds open.
#pragma once

#include <dirent.h>

#include <cstddef>

namespace cvt_test {

inline std::size_t open_fd_count() {
  std::size_t count = 0;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return 0;
  while (readdir(dir) != nullptr) ++count;
  closedir(dir);
  return count;
}

}  // namespace cvt_test
