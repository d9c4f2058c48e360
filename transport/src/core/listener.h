// The listening side of Connection::listen: a socket for each address the
// host was resolved to, all on one port, from which accept() takes the next
// peer on whichever is ready first.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "os/socket_io.h"
#include "os/unique_fd.h"
#include "util/deadline.h"

namespace corvane {
namespace transport {

class Listener {
 public:
  Listener(std::vector<UniqueFd> sockets, std::uint16_t port) : sockets_(std::move(sockets)), port_(port) {}

  // False with no socket to listen on.
  bool listening() const { return !sockets_.empty(); }
  // The next peer's stream; invalid (logged) when none came by the deadline.
  UniqueFd accept(const Deadline& deadline) const { return accept_one(sockets_, deadline); }
  std::uint16_t port() const { return port_; }

 private:
  std::vector<UniqueFd> sockets_;
  std::uint16_t port_;
};

}  // namespace transport
}  // namespace corvane
