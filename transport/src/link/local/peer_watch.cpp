#include "link/local/peer_watch.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace corvane {
namespace transport {

int PeerWatch::pidfd() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!opened_) {
    opened_ = true;
#if defined(SYS_pidfd_open)
    pidfd_ = UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, peer_, 0)));
#endif
  }
  return pidfd_.get();
}

bool PeerWatch::wait_ended(int timeout_ms) {
  const int fd = pidfd();
  if (fd >= 0) {
    pollfd watched{fd, POLLIN, 0};
    return ::poll(&watched, 1, timeout_ms) > 0;
  }
  // A kernel without pidfds (before 5.3), or a process that had already
  // gone when we first asked: only its absence can be seen, not a zombie.
  if (::kill(peer_, 0) != 0 && errno == ESRCH) return true;
  std::this_thread::sleep_for(std::chrono::milliseconds(timeout_ms));
  return ::kill(peer_, 0) != 0 && errno == ESRCH;
}

}  // namespace transport
}  // namespace corvane
