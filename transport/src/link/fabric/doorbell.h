// Wakes the progress thread of a host-local peer. Shared memory has no
// descriptor to sleep on, so an idle progress thread sleeps on a datagram
// socket in the abstract namespace, and the peer sends it a byte before an
// operation that may find it asleep. Anyone in the network namespace may ring;
// a stray datagram costs a wake-up and nothing else.
#pragma once

#include <string>

#include "os/unique_fd.h"

namespace corvane {
namespace transport {

class Doorbell {
 public:
  // Binds this end's bell under name. Invalid (logged) on failure.
  static Doorbell open(const std::string& name);

  bool valid() const { return static_cast<bool>(fd_); }
  int fd() const { return fd_.get(); }

  // Reads every pending ring without blocking; true when there was one.
  bool drain() const;
  // Rings the bell bound under peer_name; false when nobody listens there
  // (a bell whose queue is full counts as answering).
  bool ring(const std::string& peer_name) const;

 private:
  UniqueFd fd_;
};

}  // namespace transport
}  // namespace corvane
