// Cross-memory attach: one system call copies between this process's memory
// and another's, the kernel checking that we may reach it (the rules of
// ptrace). The intra-host link moves every byte this way, so the target's
// CPU takes no part in a transfer.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace corvane {
namespace transport {

// True when this process may use cross-memory attach at all: the calls exist
// and no seccomp filter refuses them, and Yama (where loaded) lets a peer of
// the same user reach us without being our ancestor. Probed once per
// process; the first probe that says no logs why at info level.
bool cross_memory_usable();

// Copies size bytes from the peer's address `remote` into `local` (is_read),
// or from `local` to `remote`. 0 when every byte moved; otherwise the errno
// of the failure: EFAULT for a range not mapped on either side (nothing is
// known of how much moved), ESRCH once the peer's process has gone, EPERM
// when the kernel does not let us reach it.
int cross_memory_copy(pid_t peer, bool is_read, void* local, std::uint64_t remote, std::uint64_t size);

// Copies `count` ranges with one system call, each local[i] to or from
// remote[i] (of the same length); true when every byte moved. On false
// nothing is known of which moved: copy them one by one to learn why.
struct CopyRange {
  void* local;
  std::uint64_t remote;
  std::uint64_t size;
};
bool cross_memory_copy_all(pid_t peer, bool is_read, const CopyRange* ranges, std::size_t count);

}  // namespace transport
}  // namespace corvane
