#include "link/local/cross_memory.h"

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "util/log.h"

namespace corvane {
namespace transport {
namespace {

// Yama's setting, or -1 where the module is not loaded.
int yama_ptrace_scope() {
  std::FILE* file = std::fopen("/proc/sys/kernel/yama/ptrace_scope", "re");
  if (file == nullptr) return -1;
  int scope = -1;
  if (std::fscanf(file, "%d", &scope) != 1) scope = -1;
  std::fclose(file);
  return scope;
}

bool probe() {
  // A read of our own memory: refused only where the calls are (a seccomp
  // filter, a kernel built without them), whatever the process reached.
  const std::uint64_t source = 0x5a5aa5a5c3c33c3cULL;
  std::uint64_t copy = 0;
  iovec local{&copy, sizeof copy};
  iovec remote{const_cast<std::uint64_t*>(&source), sizeof source};
  if (::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0) != static_cast<ssize_t>(sizeof copy) ||
      copy != source) {
    CVT_INFO("cross-memory attach is not usable here: process_vm_readv of this process fails: %s",
             std::strerror(errno));
    return false;
  }
  // Scope 1 lets only an ancestor, or the one process we would name with
  // PR_SET_PTRACER, reach us: a peer is neither, and naming every process
  // would widen the rule for all of them. Scopes 2 and 3 need privileges.
  const int scope = yama_ptrace_scope();
  if (scope > 0) {
    CVT_INFO("cross-memory attach is not usable here: Yama's ptrace_scope is %d", scope);
    return false;
  }
  return true;
}

}  // namespace

bool cross_memory_usable() {
  static const bool usable = probe();
  return usable;
}

int cross_memory_copy(pid_t peer, bool is_read, void* local, std::uint64_t remote, std::uint64_t size) {
  auto* at = static_cast<std::uint8_t*>(local);
  while (size > 0) {
    iovec mine{at, size};
    iovec theirs{reinterpret_cast<void*>(static_cast<std::uintptr_t>(remote)), size};
    const ssize_t moved = is_read ? ::process_vm_readv(peer, &mine, 1, &theirs, 1, 0)
                                  : ::process_vm_writev(peer, &mine, 1, &theirs, 1, 0);
    if (moved < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A short copy stops at the first page that is not there.
    if (moved == 0) return EFAULT;
    at += moved;
    remote += static_cast<std::uint64_t>(moved);
    size -= static_cast<std::uint64_t>(moved);
  }
  return 0;
}

bool cross_memory_copy_all(pid_t peer, bool is_read, const CopyRange* ranges, std::size_t count) {
  constexpr std::size_t kMost = 64;
  if (count > kMost) return false;
  iovec mine[kMost];
  iovec theirs[kMost];
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < count; ++i) {
    mine[i] = iovec{ranges[i].local, ranges[i].size};
    theirs[i] = iovec{reinterpret_cast<void*>(static_cast<std::uintptr_t>(ranges[i].remote)), ranges[i].size};
    total += ranges[i].size;
  }
  const auto n = static_cast<unsigned long>(count);
  ssize_t moved = 0;
  do {
    moved = is_read ? ::process_vm_readv(peer, mine, n, theirs, n, 0) : ::process_vm_writev(peer, mine, n, theirs, n, 0);
  } while (moved < 0 && errno == EINTR);
  return moved >= 0 && static_cast<std::uint64_t>(moved) == total;
}

}  // namespace transport
}  // namespace corvane
