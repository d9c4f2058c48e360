// Tells when a peer process of this host has ended, through a pidfd opened
// the first time anyone asks, so that an end that never needs to wait on its
// peer spends no descriptor on it.
#pragma once

#include <sys/types.h>

#include <mutex>

#include "os/unique_fd.h"

namespace corvane {
namespace transport {

class PeerWatch {
 public:
  explicit PeerWatch(pid_t peer) : peer_(peer) {}

  // Sleeps until the peer's process has ended, or timeout_ms; true once it
  // has ended (a zombie has ended).
  bool wait_ended(int timeout_ms);

 private:
  int pidfd();

  const pid_t peer_;
  std::mutex mutex_;
  bool opened_ = false;
  UniqueFd pidfd_;
};

}  // namespace transport
}  // namespace corvane
