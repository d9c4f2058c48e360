// Prints the descriptors this program holds, which right after exec are the
// ones it inherited: one "FD TARGET" line each, TARGET being what
// /proc/self/fd/FD links to ("socket:[1234]", "pipe:[99]", ...), so that
// the parent can tell its own descriptors from ones that merely share a number.
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main() {
  DIR* directory = ::opendir("/proc/self/fd");
  if (directory == nullptr) {
    std::perror("cvt_inherited_fds: /proc/self/fd");
    return 1;
  }
  const int own = ::dirfd(directory);
  while (const dirent* entry = ::readdir(directory)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd == own) continue;
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    char target[256] = {};
    const ssize_t length = ::readlink(link.c_str(), target, sizeof target - 1);
    std::printf("%ld %s\n", fd, length > 0 ? target : "?");
  }
  ::closedir(directory);
  return 0;
}
