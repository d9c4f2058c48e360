#include "link/local/peer_rendezvous.h"

#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <vector>

#include "link/local/cross_memory.h"
#include "util/log.h"
#include "os/socket_io.h"

namespace corvane {
namespace transport {
namespace {

constexpr std::size_t kNameBytes = 24;  // "cvt-" and 20 random letters
constexpr std::size_t kGreetingBytes = wire::kNonceBytes + 8;
constexpr std::uint8_t kVerdictOk = 1;
constexpr std::uint8_t kVerdictRefused = 0;
// Callers read side by side while the client is awaited; one more costs the
// oldest its place. A flood of strangers can still push the client out, and
// the set-up then fails within its time limit, as it would without them.
constexpr std::size_t kMostCallers = 16;

// An abstract name: nothing in the file system to leave behind.
sockaddr_un address_of(const std::vector<std::uint8_t>& name, socklen_t* length) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  *length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return address;
}

pid_t peer_pid(int fd) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return 0;
  return credentials.pid;
}

// The nonce, and where it lies in this process for the peer to read: the
// caller's own, which outlives the exchange.
std::vector<std::uint8_t> greeting(const Nonce& nonce) {
  std::vector<std::uint8_t> out(kGreetingBytes);
  std::memcpy(out.data(), nonce.data(), nonce.size());
  wire::put_u64(out.data() + nonce.size(), reinterpret_cast<std::uintptr_t>(nonce.data()));
  return out;
}

// Constant time, so that a stranger learns nothing from how soon it is
// turned away.
bool same_nonce(const std::uint8_t* a, const Nonce& b) {
  std::uint8_t difference = 0;
  for (std::size_t i = 0; i < b.size(); ++i) difference |= static_cast<std::uint8_t>(a[i] ^ b[i]);
  return difference == 0;
}

bool send_exact(int fd, const void* data, std::size_t size, const Deadline& deadline) {
  iovec iov{const_cast<void*>(data), size};
  return send_iov(fd, &iov, 1, deadline) == IoResult::kOk;
}

// Reads the nonce's copy at `address` in process pid and compares.
bool holds_nonce(pid_t pid, std::uint64_t address, const Nonce& nonce, const char* whose) {
  Nonce seen{};
  const int error = cross_memory_copy(pid, true, seen.data(), address, seen.size());
  if (error != 0) {
    CVT_ERROR("upgrade: cross-memory attach to the %s (pid %d) fails: %s", whose, static_cast<int>(pid),
              std::strerror(error));
    return false;
  }
  if (!same_nonce(seen.data(), nonce)) {
    CVT_ERROR("upgrade: the %s's process (pid %d) does not hold the set-up nonce", whose, static_cast<int>(pid));
    return false;
  }
  return true;
}

}  // namespace

std::unique_ptr<PeerRendezvous> PeerRendezvous::open() {
  std::unique_ptr<PeerRendezvous> rendezvous(new PeerRendezvous());
  std::uint8_t random[kNameBytes - 4];
  if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
    CVT_ERROR("upgrade: no random bytes for a rendezvous name");
    return nullptr;
  }
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz234567";
  rendezvous->name_ = {'c', 'v', 't', '-'};
  for (std::uint8_t byte : random) rendezvous->name_.push_back(static_cast<std::uint8_t>(kLetters[byte % 32]));
  rendezvous->listener_ = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  socklen_t length = 0;
  const sockaddr_un address = address_of(rendezvous->name_, &length);
  if (!rendezvous->listener_ ||
      ::bind(rendezvous->listener_.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
      ::listen(rendezvous->listener_.get(), static_cast<int>(kMostCallers)) != 0) {
    CVT_ERROR("upgrade: cannot listen for the peer's process: %s", std::strerror(errno));
    return nullptr;
  }
  return rendezvous;
}

UniqueFd PeerRendezvous::take_greeting(const Nonce& nonce, const Deadline& deadline, std::uint64_t* address) {
  // Anyone of this network namespace may find the name (/proc/net/unix
  // lists it) and connect before the client does: every caller is read as
  // its bytes come, beside the others, so that none holds the set-up up by
  // saying nothing. Only the stream's peer knows the nonce.
  struct Caller {
    UniqueFd fd;
    std::uint8_t greeting[kGreetingBytes] = {};
    std::size_t got = 0;
  };
  std::vector<Caller> callers;
  std::vector<pollfd> watched;
  for (;;) {
    watched.assign(1, pollfd{listener_.get(), POLLIN, 0});
    for (const Caller& caller : callers) watched.push_back(pollfd{caller.fd.get(), POLLIN, 0});
    const int ready = ::poll(watched.data(), watched.size(), deadline.poll_ms());
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return UniqueFd();
    for (std::size_t i = callers.size(); i-- > 0;) {
      if (watched[i + 1].revents == 0) continue;
      Caller& caller = callers[i];
      const ssize_t n = ::recv(caller.fd.get(), caller.greeting + caller.got, sizeof caller.greeting - caller.got, 0);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n > 0) caller.got += static_cast<std::size_t>(n);
      if (n > 0 && caller.got < sizeof caller.greeting) continue;
      if (n > 0 && same_nonce(caller.greeting, nonce)) {
        *address = wire::get_u64(caller.greeting + nonce.size());
        return std::move(caller.fd);
      }
      // Closed, failed, or a stranger's greeting: turned away unanswered.
      callers.erase(callers.begin() + static_cast<std::ptrdiff_t>(i));
    }
    if ((watched[0].revents & POLLIN) != 0) {
      while (UniqueFd fd{::accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)}) {
        // The oldest silent caller makes room for a new one.
        if (callers.size() == kMostCallers) callers.erase(callers.begin());
        callers.push_back(Caller{std::move(fd)});
      }
    }
  }
}

pid_t PeerRendezvous::accept(const Nonce& nonce, const Deadline& deadline) {
  std::uint64_t address = 0;
  UniqueFd peer = take_greeting(nonce, deadline, &address);
  if (!peer) {
    CVT_ERROR("upgrade: the client's process did not make itself known in time (CVT_HANDSHAKE_TIMEOUT_MS)");
    return 0;
  }
  const pid_t pid = peer_pid(peer.get());
  const bool known = pid > 0 && holds_nonce(pid, address, nonce, "client");
  std::vector<std::uint8_t> reply = greeting(nonce);
  reply.push_back(known ? kVerdictOk : kVerdictRefused);
  if (!send_exact(peer.get(), reply.data(), reply.size(), deadline) || !known) return 0;
  std::uint8_t verdict = kVerdictRefused;
  if (recv_bytes(peer.get(), &verdict, 1, deadline) != IoResult::kOk) {
    CVT_ERROR("upgrade: the client did not say whether it reaches this process");
    return 0;
  }
  // The client said why.
  return verdict == kVerdictOk ? pid : 0;
}

pid_t rendezvous_with_server(const std::vector<std::uint8_t>& name, const Nonce& nonce, const Deadline& deadline) {
  if (name.empty() || name.size() > sizeof(sockaddr_un{}.sun_path) - 1) {
    CVT_ERROR("upgrade: the server named no usable rendezvous (%zu bytes)", name.size());
    return 0;
  }
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  socklen_t length = 0;
  const sockaddr_un address = address_of(name, &length);
  if (!fd || ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    CVT_ERROR("upgrade: cannot reach the server's process: %s", std::strerror(errno));
    return 0;
  }
  const std::vector<std::uint8_t> hello = greeting(nonce);
  std::uint8_t reply[kGreetingBytes + 1];
  if (!send_exact(fd.get(), hello.data(), hello.size(), deadline) ||
      recv_bytes(fd.get(), reply, sizeof reply, deadline) != IoResult::kOk) {
    CVT_ERROR("upgrade: the server's process did not answer at its rendezvous");
    return 0;
  }
  if (!same_nonce(reply, nonce)) {
    CVT_ERROR("upgrade: the process at the server's rendezvous does not know the set-up nonce");
    return 0;
  }
  if (reply[kGreetingBytes] != kVerdictOk) {
    CVT_ERROR("upgrade: the server's process cannot reach this one by cross-memory attach");
    return 0;
  }
  // The pid of whoever listens under the name, which only the server knew.
  const pid_t pid = peer_pid(fd.get());
  const bool known = pid > 0 && holds_nonce(pid, wire::get_u64(reply + nonce.size()), nonce, "server");
  const std::uint8_t verdict = known ? kVerdictOk : kVerdictRefused;
  if (!send_exact(fd.get(), &verdict, 1, deadline)) return 0;
  return known ? pid : 0;
}

}  // namespace transport
}  // namespace corvane
