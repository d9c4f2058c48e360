// Files a peer process of this host holds and names to us by descriptor
// number: taken over with pidfd_getfd, which the kernel allows where it
// allows cross-memory attach, and checked before anything of them is mapped.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "os/unique_fd.h"

namespace corvane {
namespace transport {

// A descriptor of the peer's file `fd`, if it is still the file of inode
// `inode`; invalid otherwise (the peer closed it, reused the number, or the
// kernel refuses).
UniqueFd take_peer_file(pid_t peer, int fd, std::uint64_t inode);

// True when [0, end) of `file` can be mapped without ever faulting this
// process: shared memory (no huge page to be found at first touch), sealed
// against shrinking, and long enough now. Otherwise false, with the reason
// in `why`.
bool mappable_without_faults(int file, std::uint64_t end, const char** why);

}  // namespace transport
}  // namespace corvane
