/*
 * Duplicates a descriptor out of another process and vets a file before it is mapped.
 * PeerRegionTable::find() calls the two in that order, for each chunk it has yet to map.
 */
#include "link/local/peer_file.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace corvane {
namespace transport {

UniqueFd take_peer_file(pid_t peer, int fd, std::uint64_t inode) {
#if defined(SYS_pidfd_open) && defined(SYS_pidfd_getfd)
  // The pid is resolved once; the pidfd then keeps naming that process even if the number is
  // reused.
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, peer, 0)));
  if (!pidfd) return UniqueFd();
  UniqueFd file(static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd.get(), fd, 0)));
  struct stat status {};
  if (!file || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
      static_cast<std::uint64_t>(status.st_ino) != inode) {
    return UniqueFd();
  }
  return file;
#else
  (void)peer;
  (void)fd;
  (void)inode;
  return UniqueFd();
#endif
}

bool mappable_without_faults(int file, std::uint64_t end, const char** why) {
  struct stat status {};
  struct statfs where {};
  if (::fstat(file, &status) != 0 || ::fstatfs(file, &where) != 0) {
    *why = "cannot be examined";
    return false;
  }
  if (where.f_type != TMPFS_MAGIC) {
    *why = "is not in shared memory";
    return false;
  }
  const int seals = ::fcntl(file, F_GET_SEALS);
  // The sign comes first: a file without seal support gives -1, whose bits would all read as set.
  if (seals < 0 || (seals & F_SEAL_SHRINK) == 0) {
    *why = "may shrink";
    return false;
  }
  if (static_cast<std::uint64_t>(status.st_size) < end) {
    *why = "is too short";
    return false;
  }
  return true;
}

}  // namespace transport
}  // namespace corvane
