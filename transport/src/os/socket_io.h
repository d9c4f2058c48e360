// Blocking-with-deadline TCP primitives over non-blocking sockets.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "util/deadline.h"
#include "os/unique_fd.h"

namespace corvane {
namespace transport {

// kProtocol: the peer broke the framing; the channel has logged why.
enum class IoResult { kOk, kClosed, kTimeout, kError, kProtocol };
const char* describe(IoResult result);
// The library's status for an outcome (status.h).
std::int32_t status_of(IoResult result);

// Listening sockets for host:port. The empty host means loopback (127.0.0.1
// and ::1), or every interface when `any` is set. Port 0 picks a free port,
// the same for every socket. Empty on failure (logged).
std::vector<UniqueFd> open_listeners(const std::string& host, std::uint16_t port, int backlog,
                                     bool any, std::uint16_t* bound_port);

// Accepts one peer on any of the listeners. Invalid on failure (logged).
UniqueFd accept_one(const std::vector<UniqueFd>& listeners, const Deadline& deadline);

// Connects to host:port, trying every resolved address and retrying refused
// connects with a short backoff until the deadline. Invalid on failure (logged).
UniqueFd connect_to(const std::string& host, std::uint16_t port, const Deadline& deadline);

// Waits for EVENTS (POLLIN, POLLOUT) on fd: kOk when ready, kTimeout, or kError.
IoResult wait_for(int fd, short events, const Deadline& deadline);

// Sends the iovecs completely; modifies them as it goes.
IoResult send_iov(int fd, iovec* iov, int count, const Deadline& deadline);
IoResult recv_bytes(int fd, void* data, std::size_t size, const Deadline& deadline);

// Local port of a socket (0 when unknown).
std::uint16_t local_port_of(int fd);

// True once the peer has closed its end and nothing is left to read.
bool peer_closed(int fd);

}  // namespace transport
}  // namespace corvane
