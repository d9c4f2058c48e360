// Which process the peer of a set-up stream is, proven before any byte is
// copied into it. The stream is TCP and tells nothing of its peer's process,
// and a pid the peer merely states could name any process of ours, which
// cross-memory attach would then write into. So the server listens on a
// fresh abstract unix socket whose name it sends over the stream; the client
// connects and presents the stream's nonce; each end then reads, by
// cross-memory attach from the pid the kernel gives for the socket's peer,
// a copy of the nonce the other holds at an address it names. Only the
// process that holds the nonce passes, and passing also shows that
// cross-memory attach reaches it.
//
//   client -> server  nonce, address of the client's copy
//   server -> client  nonce, address of the server's copy, the server's verdict
//   client -> server  the client's verdict
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "util/deadline.h"
#include "os/unique_fd.h"
#include "control/wire.h"

namespace corvane {
namespace transport {

class PeerRendezvous {
 public:
  // A socket under a fresh name. Null on failure (logged).
  static std::unique_ptr<PeerRendezvous> open();
  // The name to send to the client.
  const std::vector<std::uint8_t>& name() const { return name_; }
  // Waits for the client that presents nonce, turning others away; the
  // client's pid, or 0 on failure (logged).
  pid_t accept(const Nonce& nonce, const Deadline& deadline);

 private:
  PeerRendezvous() = default;
  // The caller that greets with the nonce, and the address it names; an
  // invalid descriptor when none does by the deadline.
  UniqueFd take_greeting(const Nonce& nonce, const Deadline& deadline, std::uint64_t* address);
  UniqueFd listener_;
  std::vector<std::uint8_t> name_;
};

// The client's side, on the name the server sent: the server's pid, or 0 on
// failure (logged).
pid_t rendezvous_with_server(const std::vector<std::uint8_t>& name, const Nonce& nonce, const Deadline& deadline);

}  // namespace transport
}  // namespace corvane
