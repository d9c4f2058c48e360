#include "cloexec_scope.h"

#include <dirent.h>
#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>

#include "log.h"

namespace corvane {
namespace transport {
namespace {

constexpr const char* kOwnDescriptors = "/proc/self/fd";

// The descriptor a /proc/self/fd entry names; -1 for "." and "..".
int descriptor_named(const char* name) {
  if (*name == '\0') return -1;
  int fd = 0;
  for (const char* c = name; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9' || fd > (INT_MAX - 9) / 10) return -1;
    fd = fd * 10 + (*c - '0');
  }
  return fd;
}

// Calls visit(fd) for each descriptor this process holds, except the one the
// listing itself uses. False when the list cannot be read.
//
// Probing every number of the descriptor table instead would cost a system
// call each, and poll, which takes many numbers at once, calls into the
// driver of each open file (a FUSE file's daemon, a GPU's device): the
// listing touches nothing but the table.
template <typename Visit>
bool for_each_open_descriptor(Visit&& visit) {
  std::unique_ptr<DIR, int (*)(DIR*)> directory(::opendir(kOwnDescriptors), ::closedir);
  if (!directory) {
    // Without the list nothing can be marked; say so once, not on every set-up.
    static std::atomic<bool> told{false};
    if (!told.exchange(true)) {
      CVT_WARN("cannot list %s (%s): descriptors libfabric opens stay open across exec", kOwnDescriptors,
               std::strerror(errno));
    }
    return false;
  }
  const int own = ::dirfd(directory.get());
  while (const dirent* entry = ::readdir(directory.get())) {
    const int fd = descriptor_named(entry->d_name);
    if (fd >= 0 && fd != own) visit(fd);
  }
  return true;
}

}  // namespace

CloexecScope::CloexecScope() {
  listed_ = for_each_open_descriptor([this](int fd) { open_before_.push_back(fd); });
  std::sort(open_before_.begin(), open_before_.end());
}

CloexecScope::~CloexecScope() {
  if (!listed_) return;
  for_each_open_descriptor([this](int fd) {
    if (std::binary_search(open_before_.begin(), open_before_.end(), fd)) return;
    // FD_CLOEXEC is the only descriptor flag, so setting it alone loses
    // nothing and saves reading the flags first. A descriptor closed since
    // the listing fails with EBADF, which is as good.
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  });
}

}  // namespace transport
}  // namespace corvane
