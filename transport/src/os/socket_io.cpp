#include "os/socket_io.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "util/log.h"
#include "util/status.h"

namespace corvane {
namespace transport {
namespace {

struct AddrInfoDeleter {
  void operator()(addrinfo* info) const { freeaddrinfo(info); }
};
using AddrInfoPtr = std::unique_ptr<addrinfo, AddrInfoDeleter>;

AddrInfoPtr resolve(const std::string& host, std::uint16_t port, int flags) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = flags | AI_NUMERICSERV;
  addrinfo* result = nullptr;
  std::string service = std::to_string(port);
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &result);
  if (rc != 0) {
    CVT_ERROR("cannot resolve '%s': %s", host.c_str(), gai_strerror(rc));
    return nullptr;
  }
  return AddrInfoPtr(result);
}

std::string address_text(const sockaddr* address) {
  char host[INET6_ADDRSTRLEN] = "?";
  const void* raw = address->sa_family == AF_INET6
                        ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr)
                        : static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(address)->sin_addr);
  inet_ntop(address->sa_family, raw, host, sizeof host);
  return host;
}

void set_port(sockaddr_storage& address, std::uint16_t port) {
  if (address.ss_family == AF_INET6) {
    reinterpret_cast<sockaddr_in6&>(address).sin6_port = htons(port);
  } else {
    reinterpret_cast<sockaddr_in&>(address).sin_port = htons(port);
  }
}

UniqueFd new_socket(int family) {
  UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) CVT_ERROR("socket: %s", std::strerror(errno));
  return fd;
}

void tune_stream(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

}  // namespace

std::int32_t status_of(IoResult result) {
  switch (result) {
    case IoResult::kOk: return kOk;
    case IoResult::kClosed: return kPeerClosed;
    case IoResult::kTimeout: return kTimedOut;
    case IoResult::kError: return kIoError;
    case IoResult::kProtocol: return kProtocolError;
  }
  return kIoError;
}

const char* describe(IoResult result) {
  switch (result) {
    case IoResult::kOk: return "ok";
    case IoResult::kClosed: return "peer closed the connection";
    case IoResult::kTimeout: return "timed out";
    case IoResult::kError: return "socket error";
    case IoResult::kProtocol: return "peer broke the protocol";
  }
  return "?";
}

std::vector<UniqueFd> open_listeners(const std::string& host, std::uint16_t port, int backlog,
                                     bool any, std::uint16_t* bound_port) {
  std::vector<sockaddr_storage> addresses;
  if (host.empty()) {
    sockaddr_storage v4{};
    auto& in4 = reinterpret_cast<sockaddr_in&>(v4);
    in4.sin_family = AF_INET;
    in4.sin_addr.s_addr = htonl(any ? INADDR_ANY : INADDR_LOOPBACK);
    sockaddr_storage v6{};
    auto& in6 = reinterpret_cast<sockaddr_in6&>(v6);
    in6.sin6_family = AF_INET6;
    in6.sin6_addr = any ? in6addr_any : in6addr_loopback;
    addresses = {v4, v6};
  } else {
    AddrInfoPtr resolved = resolve(host, port, AI_PASSIVE);
    if (!resolved) return {};
    for (addrinfo* ai = resolved.get(); ai != nullptr; ai = ai->ai_next) {
      sockaddr_storage address{};
      std::memcpy(&address, ai->ai_addr, std::min<std::size_t>(ai->ai_addrlen, sizeof address));
      addresses.push_back(address);
    }
  }

  std::vector<UniqueFd> listeners;
  std::uint16_t chosen = port;
  for (sockaddr_storage& address : addresses) {
    set_port(address, chosen);
    UniqueFd fd = new_socket(address.ss_family);
    if (!fd) return {};
    int one = 1;
    // SO_REUSEADDR lets a new listener take the port while old connections of
    // a previous test linger in TIME_WAIT; a port another socket listens on
    // still refuses the bind, as it must.
    setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (address.ss_family == AF_INET6) setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    socklen_t length = address.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), length) != 0) {
      int error = errno;
      // A host without IPv6 (or without that address) still listens on the rest.
      if (error == EADDRNOTAVAIL || error == EAFNOSUPPORT) continue;
      CVT_ERROR("listen on [%s]:%u: %s", address_text(reinterpret_cast<sockaddr*>(&address)).c_str(),
                chosen, std::strerror(error));
      return {};
    }
    if (::listen(fd.get(), std::max(backlog, 1)) != 0) {
      CVT_ERROR("listen on port %u: %s", chosen, std::strerror(errno));
      return {};
    }
    if (chosen == 0) chosen = local_port_of(fd.get());
    listeners.push_back(std::move(fd));
  }
  if (listeners.empty()) {
    CVT_ERROR("listen on '%s' port %u: no usable address", host.c_str(), port);
    return {};
  }
  if (bound_port != nullptr) *bound_port = chosen;
  return listeners;
}

UniqueFd accept_one(const std::vector<UniqueFd>& listeners, const Deadline& deadline) {
  std::vector<pollfd> polls;
  for (const UniqueFd& fd : listeners) polls.push_back({fd.get(), POLLIN, 0});
  for (;;) {
    int rc = ::poll(polls.data(), polls.size(), deadline.poll_ms());
    if (rc == 0) {
      CVT_ERROR("accept: no peer within CVT_ACCEPT_TIMEOUT_MS");
      return UniqueFd();
    }
    if (rc < 0) {
      if (errno == EINTR) continue;
      CVT_ERROR("accept: poll: %s", std::strerror(errno));
      return UniqueFd();
    }
    for (const pollfd& p : polls) {
      if ((p.revents & POLLIN) == 0) continue;
      UniqueFd peer(::accept4(p.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
      if (peer) {
        tune_stream(peer.get());
        return peer;
      }
      // The peer may have gone between poll and accept; wait for the next.
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ECONNABORTED && errno != EINTR) {
        CVT_ERROR("accept: %s", std::strerror(errno));
        return UniqueFd();
      }
    }
  }
}

UniqueFd connect_to(const std::string& host, std::uint16_t port, const Deadline& deadline) {
  AddrInfoPtr resolved = resolve(host, port, 0);
  if (!resolved) return UniqueFd();
  auto backoff = std::chrono::milliseconds(1);
  int last_error = 0;
  for (;;) {
    for (addrinfo* ai = resolved.get(); ai != nullptr; ai = ai->ai_next) {
      UniqueFd fd = new_socket(ai->ai_family);
      if (!fd) return UniqueFd();
      int rc = ::connect(fd.get(), ai->ai_addr, ai->ai_addrlen);
      if (rc != 0 && errno == EINPROGRESS) {
        if (wait_for(fd.get(), POLLOUT, deadline) != IoResult::kOk) {
          last_error = ETIMEDOUT;
          break;
        }
        socklen_t length = sizeof last_error;
        getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &last_error, &length);
        rc = last_error == 0 ? 0 : -1;
      } else if (rc != 0) {
        last_error = errno;
      }
      if (rc == 0) {
        tune_stream(fd.get());
        return fd;
      }
    }
    // Refused: the listener may not be up yet. Anything else will not mend.
    if (last_error != ECONNREFUSED || deadline.expired()) break;
    std::this_thread::sleep_for(std::min(backoff, std::chrono::milliseconds(std::max(deadline.poll_ms(), 0))));
    backoff = std::min(backoff * 2, std::chrono::milliseconds(20));
    if (deadline.expired()) break;
  }
  CVT_ERROR("connect to %s:%u: %s", host.c_str(), port,
            last_error == ETIMEDOUT ? "timed out (CVT_CONNECT_TIMEOUT_MS)" : std::strerror(last_error));
  return UniqueFd();
}

// Waits for EVENTS on fd. kOk when ready, kTimeout, or kError.
IoResult wait_for(int fd, short events, const Deadline& deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int rc = ::poll(&p, 1, deadline.poll_ms());
    if (rc > 0) return IoResult::kOk;
    if (rc == 0) return IoResult::kTimeout;
    if (errno != EINTR) return IoResult::kError;
  }
}

IoResult send_iov(int fd, iovec* iov, int count, const Deadline& deadline) {
  while (count > 0) {
    msghdr message{};
    message.msg_iov = iov;
    message.msg_iovlen = static_cast<std::size_t>(count);
    ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        IoResult ready = wait_for(fd, POLLOUT, deadline);
        if (ready != IoResult::kOk) return ready;
        continue;
      }
      return (errno == EPIPE || errno == ECONNRESET) ? IoResult::kClosed : IoResult::kError;
    }
    auto left = static_cast<std::size_t>(sent);
    while (count > 0 && left >= iov->iov_len) {
      left -= iov->iov_len;
      ++iov;
      --count;
    }
    if (count > 0) {
      iov->iov_base = static_cast<char*>(iov->iov_base) + left;
      iov->iov_len -= left;
    }
  }
  return IoResult::kOk;
}

IoResult recv_bytes(int fd, void* data, std::size_t size, const Deadline& deadline) {
  auto* out = static_cast<char*>(data);
  while (size > 0) {
    ssize_t got = ::recv(fd, out, size, 0);
    if (got > 0) {
      out += got;
      size -= static_cast<std::size_t>(got);
      continue;
    }
    if (got == 0) return IoResult::kClosed;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      IoResult ready = wait_for(fd, POLLIN, deadline);
      if (ready != IoResult::kOk) return ready;
      continue;
    }
    return errno == ECONNRESET ? IoResult::kClosed : IoResult::kError;
  }
  return IoResult::kOk;
}

bool peer_closed(int fd) {
  char byte = 0;
  return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

std::uint16_t local_port_of(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6&>(address).sin6_port);
  if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in&>(address).sin_port);
  return 0;
}

}  // namespace transport
}  // namespace corvane
