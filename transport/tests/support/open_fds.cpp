#include "support/open_fds.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <utility>

namespace cvt_test {
namespace {

using Directory = std::unique_ptr<DIR, int (*)(DIR*)>;

Directory open_fd_directory() { return Directory(::opendir("/proc/self/fd"), ::closedir); }

}  // namespace

std::size_t open_fd_count() {
  Directory directory = open_fd_directory();
  if (!directory) return 0;
  std::size_t count = 0;
  while (::readdir(directory.get()) != nullptr) ++count;
  return count;
}

std::string link_target(int fd) {
  char target[256] = {};
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  return ::readlink(link.c_str(), target, sizeof target - 1) > 0 ? target : "";
}

Descriptors open_descriptors() {
  Descriptors found;
  Directory directory = open_fd_directory();
  if (!directory) return found;
  const int own = ::dirfd(directory.get());
  while (const dirent* entry = ::readdir(directory.get())) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd == own) continue;
    std::string target = link_target(static_cast<int>(fd));
    if (!target.empty()) found.emplace(static_cast<int>(fd), std::move(target));
  }
  return found;
}

std::string listed(const Descriptors& descriptors) {
  std::string text;
  for (const auto& [fd, target] : descriptors) text += (text.empty() ? "" : ", ") + std::to_string(fd) + " " + target;
  return text.empty() ? "none" : text;
}

}  // namespace cvt_test
