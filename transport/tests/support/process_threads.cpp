#include "support/process_threads.h"

#include <dirent.h>

#include <memory>

namespace cvt_test {

std::size_t thread_count() {
  std::unique_ptr<DIR, int (*)(DIR*)> tasks(::opendir("/proc/self/task"), ::closedir);
  if (!tasks) return 0;
  std::size_t count = 0;
  while (const dirent* entry = ::readdir(tasks.get())) count += entry->d_name[0] != '.';
  return count;
}

}  // namespace cvt_test
