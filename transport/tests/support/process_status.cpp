#include "support/process_status.h"

#include <cstdio>
#include <cstring>
#include <memory>

namespace cvt_test {

std::int64_t status_kib(const char* name) {
  std::unique_ptr<FILE, int (*)(FILE*)> status(std::fopen("/proc/self/status", "re"), std::fclose);
  if (!status) return -1;
  const std::size_t length = std::strlen(name);
  char line[256];
  while (std::fgets(line, sizeof line, status.get()) != nullptr) {
    long long kib = 0;
    if (std::strncmp(line, name, length) == 0 && line[length] == ':' &&
        std::sscanf(line + length + 1, " %lld kB", &kib) == 1) {
      return kib;
    }
  }
  return -1;
}

}  // namespace cvt_test
