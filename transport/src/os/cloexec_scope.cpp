#include "os/cloexec_scope.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>

#include "util/log.h"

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

// Calls visit(fd) for each descriptor numbered `from` or higher that this
// process holds, except the one the listing itself uses, whose number it
// returns (-1 when the list cannot be read). A negative `from` starts at the
// listing's own descriptor, which took the lowest free number.
//
// Probing every number of the descriptor table instead would cost a system
// call each, and poll, which takes many numbers at once, calls into the
// driver of each open file (a FUSE file's daemon, a GPU's device): the
// listing touches nothing but the table. It starts at `from`: in
// /proc/self/fd an entry's offset is its number plus two, so a process with
// thousands of descriptors below `from` pays nothing for them.
template <typename Visit>
int for_each_open_descriptor(int from, Visit&& visit) {
  std::unique_ptr<DIR, int (*)(DIR*)> directory(::opendir(kOwnDescriptors), ::closedir);
  if (!directory) {
    // Without the list nothing can be marked; say so once, not on every set-up.
    static std::atomic<bool> told{false};
    if (!told.exchange(true)) {
      CVT_WARN("cannot list %s (%s): descriptors libfabric opens stay open across exec", kOwnDescriptors,
               std::strerror(errno));
    }
    return -1;
  }
  const int own = ::dirfd(directory.get());
  if (from < 0) from = own;
  // Nothing has been read yet, so the stream starts where the descriptor is.
  if (from > 0 && ::lseek(own, static_cast<off_t>(from) + 2, SEEK_SET) < 0) from = 0;
  while (const dirent* entry = ::readdir(directory.get())) {
    const int fd = descriptor_named(entry->d_name);
    if (fd >= from && fd != own) visit(fd);
  }
  return own;
}

}  // namespace

CloexecScope::CloexecScope() {
  // The listing's own descriptor takes the lowest free number: every
  // number below it is open already, so whatever appears in the scope is
  // numbered from there on.
  from_ = for_each_open_descriptor(-1, [this](int fd) { open_before_.push_back(fd); });
  listed_ = from_ >= 0;
  std::sort(open_before_.begin(), open_before_.end());
}

CloexecScope::~CloexecScope() {
  if (!listed_) return;
  for_each_open_descriptor(from_, [this](int fd) {
    if (std::binary_search(open_before_.begin(), open_before_.end(), fd)) return;
    // FD_CLOEXEC is the only descriptor flag, so setting it alone loses
    // nothing and saves reading the flags first. A descriptor closed since
    // the listing fails with EBADF, which is as good.
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  });
}

}  // namespace transport
}  // namespace corvane
