/*
 * Turns a name into an abstract Unix socket address, used both to bind this end's datagram socket
 * and to send a byte to a peer's. Both ends build the address through the same helper, so equal
 * names meet. Neither sending nor draining blocks, and pending rings collapse into a single
 * answer.
 */
#include "link/fabric/doorbell.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "os/resource_exhaustion.h"
#include "util/log.h"

namespace corvane {
namespace transport {
namespace {

// An abstract address: a leading NUL, no file, gone with the socket.
bool abstract_address(const std::string& name, sockaddr_un* address, socklen_t* length) {
  std::memset(address, 0, sizeof *address);
  address->sun_family = AF_UNIX;
  // The kernel takes every byte the length covers as the name, so the length stops where the name
  // does: "bell" gives the offset of sun_path plus 5.
  if (name.empty() || name.size() + 1 > sizeof address->sun_path) return false;
  std::memcpy(address->sun_path + 1, name.data(), name.size());
  *length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return true;
}

}  // namespace

Doorbell Doorbell::open(const std::string& name) {
  Doorbell bell;
  sockaddr_un address{};
  socklen_t length = 0;
  if (!abstract_address(name, &address, &length)) {
    CVT_ERROR("fabric: doorbell name '%s' does not fit a socket address", name.c_str());
    return bell;
  }
  UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), length) != 0) {
    note_failure(errno);
    CVT_ERROR("fabric: cannot open the doorbell '%s': %s", name.c_str(), std::strerror(errno));
    return bell;
  }
  // Only a bound socket gets here; the failure paths return bell still invalid.
  bell.fd_ = std::move(fd);
  return bell;
}

bool Doorbell::drain() const {
  bool rung = false;
  // What a ring holds is ignored: an empty datagram counts too, and one longer than this is cut
  // short, not read twice.
  char bytes[64];
  while (::recv(fd_.get(), bytes, sizeof bytes, MSG_DONTWAIT) >= 0) rung = true;
  return rung;
}

bool Doorbell::ring(const std::string& peer_name) const {
  sockaddr_un address{};
  socklen_t length = 0;
  if (!abstract_address(peer_name, &address, &length)) return false;
  const char byte = 1;
  ssize_t sent = ::sendto(fd_.get(), &byte, 1, MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&address),
                          length);
  // A full queue (EAGAIN) means the peer has rings it has not read yet: it
  // will wake anyway.
  return sent == 1 || errno == EAGAIN;
}

}  // namespace transport
}  // namespace corvane
