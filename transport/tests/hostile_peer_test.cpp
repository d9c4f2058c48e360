// Peers that do not speak our protocol, against both ends of the set-up. Each
// must end in a clean failure within the set-up's time limit, and the next
// good peer must still get through.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <rdma/fabric.h>
#include <rdma/fi_cm.h>
#include <rdma/fi_domain.h>
#include <rdma/fi_endpoint.h>
#include <rdma/fi_eq.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/loopback_address.h"
#include "support/loopback_pair.h"
#include "support/unique_fd.h"

namespace {

using corvane::transport::Connection;
using Bytes = std::vector<std::uint8_t>;

// ---- the wire, spelled out independently of the library ----

constexpr std::uint32_t kMagic = 0x43565431;
constexpr std::uint16_t kVersion = 5;
constexpr std::uint8_t kHello = 1;
constexpr std::uint8_t kHelloReply = 2;
constexpr std::uint8_t kData = 3;
constexpr std::uint8_t kConnectedKind = 0;
// libfabric's shared memory, which a server of an earlier release chose for
// two processes of one host.
constexpr std::uint8_t kRetiredSharedMemoryKind = 1;
constexpr std::uint8_t kIntraHostKind = 2;
// What a neighbour says it can use: cross-memory attach; and what a client of
// an earlier release said besides, offering libfabric's shared memory and
// naming it.
constexpr std::uint8_t kOffersCrossMemory = 2;
constexpr std::uint8_t kOffersRetiredSharedMemory = 1;
constexpr std::uint8_t kNamesRetiredSharedMemory = 4;
constexpr std::size_t kMaxHostIdentity = 160;

void put(Bytes& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

Bytes frame(std::uint8_t type, const Bytes& payload, std::uint32_t claimed_length) {
  Bytes out{type, 0, 0, 0};
  put(out, claimed_length, 4);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}
Bytes frame(std::uint8_t type, const Bytes& payload) {
  return frame(type, payload, static_cast<std::uint32_t>(payload.size()));
}

Bytes hello(std::uint16_t version, std::uint8_t side) {
  Bytes out;
  put(out, kMagic, 4);
  put(out, version, 2);
  out.push_back(side);
  out.push_back(0);
  return out;
}

// A client's hello that carries a host identity after the fixed part.
Bytes hello_with_identity(const std::string& identity, std::size_t claimed_length,
                          std::uint8_t offers = kOffersCrossMemory) {
  Bytes out = hello(kVersion, 1);
  out[7] = offers;
  put(out, claimed_length, 2);
  out.insert(out.end(), identity.begin(), identity.end());
  return out;
}
Bytes hello_with_identity(const std::string& identity) { return hello_with_identity(identity, identity.size()); }

Bytes reply(std::uint16_t version, std::uint8_t side, std::uint32_t format, const Bytes& address,
            std::uint8_t kind = kConnectedKind) {
  Bytes out;
  put(out, kMagic, 4);
  put(out, version, 2);
  out.push_back(side);
  out.push_back(kind);
  put(out, format, 4);
  out.insert(out.end(), 16, 0xab);  // nonce
  put(out, address.size(), 2);
  out.insert(out.end(), address.begin(), address.end());
  return out;
}

// A loopback IPv4 address at a port nobody listens on.
Bytes dead_address() {
  const cvt_test::UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in address = cvt_test::loopback_address(0);
  socklen_t length = sizeof address;
  ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), length);
  getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length);
  const auto* raw = reinterpret_cast<const std::uint8_t*>(&address);
  return Bytes(raw, raw + sizeof address);
}

// ---- who is on this host ----

std::string first_line(const char* path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

std::string link_target(const char* path) {
  char target[256];
  ssize_t length = ::readlink(path, target, sizeof target);
  return length > 0 ? std::string(target, static_cast<std::size_t>(length)) : std::string();
}

std::string boot_id() { return first_line("/proc/sys/kernel/random/boot_id"); }

// What this host, these namespaces and this user look like in a hello; the
// pid is the one part in which two processes that share memory differ.
std::string identity_prefix() {
  return boot_id() + ' ' + link_target("/proc/self/ns/pid") + ' ' + link_target("/proc/self/ns/mnt") + ' ' +
         link_target("/proc/self/ns/ipc") + " uid:" + std::to_string(::geteuid()) + " pid:";
}
std::string identity_of(long pid) { return identity_prefix() + std::to_string(pid); }

// Another process of this host, as far as the server can tell.
std::string neighbour_identity() { return identity_of(::getppid()); }

// A neighbour's identity stretched to `size` bytes by zeros before the pid,
// which leaves it a neighbour's as the server compares them.
std::string neighbour_identity_of_size(std::size_t size) {
  std::string prefix = identity_prefix();
  std::string pid = std::to_string(::getppid());
  return prefix + std::string(size - prefix.size() - pid.size(), '0') + pid;
}

// ---- raw sockets ----

struct Frame {
  std::uint8_t type = 0;
  Bytes payload;
};

std::uint32_t get(const std::uint8_t* in, int bytes) {
  std::uint32_t value = 0;
  for (int i = bytes - 1; i >= 0; --i) value = (value << 8) | in[i];
  return value;
}

class RawSocket {
 public:
  explicit RawSocket(int fd = -1) : fd_(fd) {}
  int fd() const { return fd_.get(); }
  void send(const Bytes& bytes) const { ::send(fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  // Reads whatever arrives within a short while.
  void drain() const {
    timeval limit{0, 200000};
    setsockopt(fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::uint8_t buffer[512];
    ::recv(fd(), buffer, sizeof buffer, 0);
  }
  // Reads one frame; false when the stream ends or stays quiet for seconds
  // before a whole frame arrives.
  bool recv_frame(Frame* out) const {
    timeval limit{10, 0};
    setsockopt(fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::uint8_t header[8];
    if (!recv_all(header, sizeof header)) return false;
    std::uint32_t length = get(header + 4, 4);
    if (length > 4096) return false;
    out->type = header[0];
    out->payload.assign(length, 0);
    return recv_all(out->payload.data(), length);
  }
  // Waits until the other end closes (or the limit passes), so a silent peer
  // stays silent for as long as our side is willing to wait.
  // True when it closed.
  bool wait_for_close() const {
    timeval limit{10, 0};
    setsockopt(fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::uint8_t buffer[512];
    ssize_t got = 0;
    while ((got = ::recv(fd(), buffer, sizeof buffer, 0)) > 0) {
    }
    return got == 0 || errno == ECONNRESET;
  }

 private:
  bool recv_all(std::uint8_t* out, std::size_t size) const {
    while (size > 0) {
      ssize_t got = ::recv(fd(), out, size, 0);
      if (got <= 0) return false;
      out += got;
      size -= static_cast<std::size_t>(got);
    }
    return true;
  }

  cvt_test::UniqueFd fd_;
};

RawSocket raw_connect(std::uint16_t port) {
  RawSocket s(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in address = cvt_test::loopback_address(port);
  if (::connect(s.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return RawSocket();
  return s;
}

RawSocket raw_listen(std::uint16_t* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address = cvt_test::loopback_address(0);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), length);
  ::listen(fd, 4);
  // Bounds accept() too.
  timeval limit{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  *port = ntohs(address.sin_port);
  return RawSocket(fd);
}

// What the server's reply to a hello holds: the link kind it chose, the
// set-up's nonce, and where to find the server (a fabric address, or the
// name of the rendezvous for a neighbour).
struct ServerReply {
  std::uint8_t kind = 0;
  std::uint32_t address_format = 0;
  Bytes nonce;
  Bytes address;
};

// Sends a hello with payload and reads the reply; empty (a failure noted)
// when none comes.
ServerReply say_hello(const RawSocket& s, const Bytes& payload) {
  s.send(frame(kHello, payload));
  Frame answer;
  ServerReply out;
  if (!s.recv_frame(&answer) || answer.type != kHelloReply || answer.payload.size() <= 30) {
    ADD_FAILURE() << "no reply to the hello";
    return out;
  }
  out.kind = answer.payload[7];
  out.address_format = get(answer.payload.data() + 8, 4);
  out.nonce.assign(answer.payload.begin() + 12, answer.payload.begin() + 28);
  out.address.assign(answer.payload.begin() + 30, answer.payload.end());
  return out;
}

// ---- against our server ----

struct HostileClient {
  const char* name;
  std::function<void(const RawSocket&)> act;
};
void PrintTo(const HostileClient& hostile, std::ostream* out) { *out << hostile.name; }

void expect_server_refuses_then_serves(const HostileClient& hostile) {
  std::unique_ptr<Connection> listener = Connection::listen("", 0, 4);
  ASSERT_NE(listener, nullptr);
  std::unique_ptr<Connection> server;
  bool served = false;
  std::thread thread([&] {
    server = cvt_test::serve_one(*listener);
    served = true;
  });
  {
    RawSocket peer = raw_connect(listener->local_port());
    EXPECT_GE(peer.fd(), 0);
    if (peer.fd() >= 0) {
      hostile.act(peer);
      EXPECT_TRUE(peer.wait_for_close()) << "the server still holds the stream long past the set-up limit";
    }
  }
  thread.join();
  EXPECT_TRUE(served);
  EXPECT_EQ(server, nullptr);

  std::thread good([&] { server = cvt_test::serve_one(*listener); });
  std::unique_ptr<Connection> client = cvt_test::connect_client(listener->local_port());
  good.join();
  EXPECT_NE(client, nullptr);
  EXPECT_NE(server, nullptr);
}

// A hello the server must turn down without a word.
void expect_closed_unanswered(const RawSocket& s) {
  Frame answer;
  EXPECT_FALSE(s.recv_frame(&answer)) << "the server answered with frame type " << int{answer.type};
}

class AgainstServer : public ::testing::TestWithParam<HostileClient> {};

TEST_P(AgainstServer, UpgradeFailsAndTheNextClientGetsThrough) { expect_server_refuses_then_serves(GetParam()); }

const HostileClient kHostileClients[] = {
    {"Silent", [](const RawSocket&) {}},
    {"Junk", [](const RawSocket& s) { s.send(Bytes(64, 0x5c)); }},
    {"TruncatedHello", [](const RawSocket& s) {
       Bytes whole = frame(kHello, hello(kVersion, 1));
       s.send(Bytes(whole.begin(), whole.begin() + 11));
     }},
    {"WrongVersion", [](const RawSocket& s) { s.send(frame(kHello, hello(99, 1))); }},
    {"WrongSide", [](const RawSocket& s) { s.send(frame(kHello, hello(kVersion, 0))); }},
    {"OversizedLength", [](const RawSocket& s) { s.send(frame(kHello, hello(kVersion, 1), 0xffffffffu)); }},
    {"DataBeforeHello", [](const RawSocket& s) { s.send(frame(kData, Bytes(8, 1))); }},
    {"HelloThenSilence", [](const RawSocket& s) { s.send(frame(kHello, hello(kVersion, 1))); }},
    {"HelloThenClose", [](const RawSocket& s) {
       s.send(frame(kHello, hello(kVersion, 1)));
       s.drain();
       ::shutdown(s.fd(), SHUT_RDWR);
     }},
    // Hellos whose identity part does not add up. Each names a neighbour, so a
    // decoder that let it through would answer with a link for it.
    {"IdentityLengthPastThePayload", [](const RawSocket& s) {
       std::string identity = neighbour_identity();
       s.send(frame(kHello, hello_with_identity(identity, identity.size() + 1)));
       expect_closed_unanswered(s);
     }},
    {"IdentityLengthShortOfThePayload", [](const RawSocket& s) {
       std::string identity = neighbour_identity();
       s.send(frame(kHello, hello_with_identity(identity, identity.size() - 1)));
       expect_closed_unanswered(s);
     }},
    {"IdentityOverTheLimit", [](const RawSocket& s) {
       s.send(frame(kHello, hello_with_identity(neighbour_identity_of_size(kMaxHostIdentity + 1))));
       expect_closed_unanswered(s);
     }},
    {"EmptyIdentity", [](const RawSocket& s) {
       s.send(frame(kHello, hello_with_identity("")));
       expect_closed_unanswered(s);
     }},
    {"HalfALengthField", [](const RawSocket& s) {
       Bytes body = hello(kVersion, 1);
       body.push_back(0x40);
       s.send(frame(kHello, body));
       expect_closed_unanswered(s);
     }},
    // A neighbour of an earlier release that names libfabric's shared memory
    // is answered with the connected provider, never with the retired kind.
    {"NeighbourNamingTheRetiredSharedMemory", [](const RawSocket& s) {
       const std::string identity = neighbour_identity();
       s.send(frame(kHello, hello_with_identity(identity, identity.size(),
                                                kOffersRetiredSharedMemory | kNamesRetiredSharedMemory)));
       Frame answer;
       ASSERT_TRUE(s.recv_frame(&answer)) << "no reply to a neighbour's hello";
       ASSERT_EQ(answer.type, kHelloReply);
       ASSERT_GT(answer.payload.size(), 7u);
       EXPECT_EQ(answer.payload[7], kConnectedKind);
     }},
};

INSTANTIATE_TEST_SUITE_P(Hostile, AgainstServer, ::testing::ValuesIn(kHostileClients),
                         [](const ::testing::TestParamInfo<HostileClient>& param) { return param.param.name; });

// ---- against our server, by a neighbour at the rendezvous of cross-memory attach ----

// Cross-memory attach works in this process: where it does not, the server
// never offers a rendezvous.
const char* cross_memory_unavailable() {
  if (const char* forced = std::getenv("CVT_FABRIC_PROVIDER"); forced != nullptr && forced[0] != '\0') {
    return "CVT_FABRIC_PROVIDER names a libfabric provider";
  }
  std::uint64_t source = 1;
  std::uint64_t copy = 0;
  iovec local{&copy, sizeof copy};
  iovec remote{&source, sizeof source};
  if (::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0) != sizeof copy) return "no cross-memory attach here";
  return nullptr;
}

// What the server's reply to a neighbour offering cross-memory attach holds.
struct Rendezvous {
  Bytes nonce;
  Bytes name;  // of an abstract unix socket
};

// Says hello as such a neighbour and reads where the server waits for it.
Rendezvous rendezvous_hello(const RawSocket& s, const std::string& identity = neighbour_identity()) {
  const ServerReply reply = say_hello(s, hello_with_identity(identity, identity.size(), kOffersCrossMemory));
  EXPECT_EQ(reply.kind, kIntraHostKind) << "the server did not choose cross-memory attach for a neighbour";
  return Rendezvous{reply.nonce, reply.address};
}

// Connects to the rendezvous and sends `nonce` with `address`, the place in
// this process where the server is to find its copy.
cvt_test::UniqueFd greet_at(const Rendezvous& rendezvous, const Bytes& nonce, std::uint64_t address) {
  cvt_test::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un at{};
  at.sun_family = AF_UNIX;
  std::memcpy(at.sun_path + 1, rendezvous.name.data(), std::min(rendezvous.name.size(), sizeof at.sun_path - 1));
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + rendezvous.name.size());
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&at), length) != 0) {
    ADD_FAILURE() << "nobody at the server's rendezvous: " << std::strerror(errno);
    return fd;
  }
  Bytes greeting = nonce;
  put(greeting, address, 8);
  ::send(fd.get(), greeting.data(), greeting.size(), MSG_NOSIGNAL);
  return fd;
}

// The server's answer at the rendezvous: its verdict on us (the last byte),
// or nothing when it closed first.
std::optional<std::uint8_t> verdict_at(const cvt_test::UniqueFd& fd) {
  timeval limit{10, 0};
  setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::uint8_t answer[16 + 8 + 1];
  std::size_t got = 0;
  while (got < sizeof answer) {
    const ssize_t n = ::recv(fd.get(), answer + got, sizeof answer - got, 0);
    if (n <= 0) return std::nullopt;
    got += static_cast<std::size_t>(n);
  }
  return answer[sizeof answer - 1];
}

class AgainstServerAtRendezvous : public ::testing::TestWithParam<HostileClient> {
 protected:
  void SetUp() override {
    if (const char* why = cross_memory_unavailable()) GTEST_SKIP() << why;
  }
};

TEST_P(AgainstServerAtRendezvous, UpgradeFailsAndTheNextClientGetsThrough) {
  expect_server_refuses_then_serves(GetParam());
}

// Each fails the upgrade; none may have the server copy anything.
const HostileClient kHostileAtRendezvous[] = {
    {"NeverComes", [](const RawSocket& s) { rendezvous_hello(s); }},
    {"LongestIdentityThenNeverComes",
     [](const RawSocket& s) { rendezvous_hello(s, neighbour_identity_of_size(kMaxHostIdentity)); }},
    {"WrongNonce", [](const RawSocket& s) {
       const Rendezvous rendezvous = rendezvous_hello(s);
       static const Bytes copy(16, 0x5c);
       cvt_test::UniqueFd fd = greet_at(rendezvous, copy, reinterpret_cast<std::uintptr_t>(copy.data()));
       // Turned away unanswered; the server waits on for the real client.
       EXPECT_EQ(verdict_at(fd), std::nullopt);
     }},
    {"NonceNotAtTheAddressNamed", [](const RawSocket& s) {
       const Rendezvous rendezvous = rendezvous_hello(s);
       static const Bytes elsewhere(16, 0);
       cvt_test::UniqueFd fd = greet_at(rendezvous, rendezvous.nonce, reinterpret_cast<std::uintptr_t>(elsewhere.data()));
       EXPECT_EQ(verdict_at(fd), std::optional<std::uint8_t>(0));
     }},
    {"AddressNotMapped", [](const RawSocket& s) {
       const Rendezvous rendezvous = rendezvous_hello(s);
       cvt_test::UniqueFd fd = greet_at(rendezvous, rendezvous.nonce, 8);
       EXPECT_EQ(verdict_at(fd), std::optional<std::uint8_t>(0));
     }},
    {"SilentStrangerAhead", [](const RawSocket& s) {
       const Rendezvous rendezvous = rendezvous_hello(s);
       // Connected first, with a part of a greeting and then nothing: the
       // client is served beside it.
       cvt_test::UniqueFd stranger = greet_at(rendezvous, {}, 0);
       static Bytes copy;
       copy = rendezvous.nonce;
       const auto start = std::chrono::steady_clock::now();
       cvt_test::UniqueFd fd = greet_at(rendezvous, rendezvous.nonce, reinterpret_cast<std::uintptr_t>(copy.data()));
       EXPECT_EQ(verdict_at(fd), std::optional<std::uint8_t>(1));
       EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500))
           << "the server waited on the silent stranger";
       // Leaves before its own verdict, which fails this upgrade.
     }},
    {"LeavesBeforeItsVerdict", [](const RawSocket& s) {
       const Rendezvous rendezvous = rendezvous_hello(s);
       // Passes the server's check, then never says whether it reaches the server.
       static Bytes copy;
       copy = rendezvous.nonce;
       cvt_test::UniqueFd fd = greet_at(rendezvous, rendezvous.nonce, reinterpret_cast<std::uintptr_t>(copy.data()));
       EXPECT_EQ(verdict_at(fd), std::optional<std::uint8_t>(1));
     }},
};

INSTANTIATE_TEST_SUITE_P(Hostile, AgainstServerAtRendezvous, ::testing::ValuesIn(kHostileAtRendezvous),
                         [](const ::testing::TestParamInfo<HostileClient>& param) { return param.param.name; });

TEST(AgainstServer, StrangerConnectingFirstDoesNotSpoilTheListener) {
  std::unique_ptr<Connection> listener = Connection::listen("", 0, 4);
  ASSERT_NE(listener, nullptr);
  RawSocket stranger = raw_connect(listener->local_port());
  ASSERT_GE(stranger.fd(), 0);
  stranger.send(Bytes(16, 0));
  std::unique_ptr<Connection> first = cvt_test::serve_one(*listener);
  EXPECT_EQ(first, nullptr);
  std::unique_ptr<Connection> server;
  std::thread good([&] { server = cvt_test::serve_one(*listener); });
  std::unique_ptr<Connection> client = cvt_test::connect_client(listener->local_port());
  good.join();
  EXPECT_NE(client, nullptr);
  EXPECT_NE(server, nullptr);
}

// ---- against our server, at its fabric address ----

// Says hello as a client that offers no link within the host, and reads where
// the server's passive endpoint listens.
ServerReply connected_hello(const RawSocket& s) {
  const ServerReply reply = say_hello(s, hello(kVersion, 1));
  EXPECT_EQ(reply.kind, kConnectedKind) << "the server did not choose a fabric for a client offering none";
  return reply;
}

// A libfabric client of our own making that presents `nonce` at `address`:
// FI_CONNECTED, or the error the event queue reports (FI_ECONNREFUSED when
// the server rejects it); -FI_ETIMEDOUT when nothing comes within seconds.
int fabric_connect(const std::string& provider, const ServerReply& at, const Bytes& nonce) {
  fi_info* hints = fi_allocinfo();
  hints->caps = FI_MSG;
  hints->ep_attr->type = FI_EP_MSG;
  hints->addr_format = at.address_format;
  hints->fabric_attr->prov_name = ::strdup(provider.c_str());
  hints->dest_addr = std::malloc(at.address.size());
  std::memcpy(hints->dest_addr, at.address.data(), at.address.size());
  hints->dest_addrlen = at.address.size();
  fi_info* info = nullptr;
  int rc = fi_getinfo(FI_VERSION(1, 9), nullptr, nullptr, 0, hints, &info);
  fi_freeinfo(hints);
  if (rc != 0) return rc;
  fid_fabric* fabric = nullptr;
  fid_eq* eq = nullptr;
  fid_domain* domain = nullptr;
  fid_cq* cq = nullptr;
  fid_ep* ep = nullptr;
  fi_eq_attr eq_attr{};
  eq_attr.wait_obj = FI_WAIT_UNSPEC;
  fi_cq_attr cq_attr{};
  cq_attr.format = FI_CQ_FORMAT_CONTEXT;
  rc = fi_fabric(info->fabric_attr, &fabric, nullptr);
  if (rc == 0) rc = fi_eq_open(fabric, &eq_attr, &eq, nullptr);
  if (rc == 0) rc = fi_domain(fabric, info, &domain, nullptr);
  if (rc == 0) rc = fi_cq_open(domain, &cq_attr, &cq, nullptr);
  if (rc == 0) rc = fi_endpoint(domain, info, &ep, nullptr);
  if (rc == 0) rc = fi_ep_bind(ep, &eq->fid, 0);
  if (rc == 0) rc = fi_ep_bind(ep, &cq->fid, FI_TRANSMIT | FI_RECV);
  if (rc == 0) rc = fi_enable(ep);
  if (rc == 0) rc = fi_connect(ep, info->dest_addr, nonce.data(), nonce.size());
  if (rc == 0) {
    std::uint32_t event = 0;
    fi_eq_cm_entry entry{};
    const ssize_t read = fi_eq_sread(eq, &event, &entry, sizeof entry, 10000, 0);
    if (read == -FI_EAVAIL) {
      fi_eq_err_entry error{};
      fi_eq_readerr(eq, &error, 0);
      rc = error.err;
    } else {
      rc = read < 0 ? static_cast<int>(-read) : static_cast<int>(event);
    }
  }
  for (fid* object : {ep != nullptr ? &ep->fid : nullptr, cq != nullptr ? &cq->fid : nullptr,
                      domain != nullptr ? &domain->fid : nullptr, eq != nullptr ? &eq->fid : nullptr,
                      fabric != nullptr ? &fabric->fid : nullptr}) {
    if (object != nullptr) fi_close(object);
  }
  fi_freeinfo(info);
  return rc;
}

// One passive endpoint serves the server's set-ups: each accepts the request
// that presents its own nonce, once, and the passive endpoint refuses the
// rest without spoiling the set-up that waits.
TEST(AgainstServerAtTheFabricAddress, OnlyAWaitingSetUpsOwnNonceIsAccepted) {
  // The server's provider named, so that the stranger speaks it too.
  corvane::transport::Settings settings = corvane::transport::settings_from_environment();
  if (settings.fabric_provider.empty()) settings.fabric_provider = "tcp";
  const std::string& provider = settings.fabric_provider;
  std::unique_ptr<corvane::transport::Context> context = corvane::transport::Context::create(settings);
  ASSERT_NE(context, nullptr);
  std::unique_ptr<Connection> listener = Connection::listen("", 0, 4, *context);
  ASSERT_NE(listener, nullptr);
  std::unique_ptr<Connection> served;
  std::thread server([&] { served = cvt_test::serve_one(*listener); });
  RawSocket first = raw_connect(listener->local_port());
  const ServerReply waiting = connected_hello(first);
  Bytes guess = waiting.nonce;
  guess[0] = static_cast<std::uint8_t>(guess[0] ^ 1);
  EXPECT_EQ(fabric_connect(provider, waiting, guess), FI_ECONNREFUSED);
  EXPECT_EQ(fabric_connect(provider, waiting, Bytes(3, 0)), FI_ECONNREFUSED) << "a request too short to hold a nonce";
  EXPECT_EQ(fabric_connect(provider, waiting, waiting.nonce), FI_CONNECTED);
  server.join();
  ASSERT_NE(served, nullptr) << "a stranger's requests spoiled the set-up";
  EXPECT_EQ(fabric_connect(provider, waiting, waiting.nonce), FI_ECONNREFUSED) << "a nonce served twice";

  // A set-up that gave up: its nonce is refused from then on.
  std::unique_ptr<Connection> abandoned;
  server = std::thread([&] { abandoned = cvt_test::serve_one(*listener); });
  ServerReply given_up;
  {
    RawSocket second = raw_connect(listener->local_port());
    given_up = connected_hello(second);
  }
  server.join();
  EXPECT_EQ(abandoned, nullptr);
  EXPECT_EQ(given_up.address, waiting.address) << "each set-up listened on a passive endpoint of its own";
  EXPECT_EQ(fabric_connect(provider, given_up, given_up.nonce), FI_ECONNREFUSED);

  // And the passive endpoint serves on.
  std::thread good([&] { served = cvt_test::serve_one(*listener); });
  std::unique_ptr<Connection> client = cvt_test::connect_client("localhost", listener->local_port(), *context);
  good.join();
  EXPECT_NE(client, nullptr);
  ASSERT_NE(served, nullptr);
  EXPECT_EQ(served->link_name(), provider);
}

// ---- against our client ----

struct HostileServer {
  const char* name;
  std::function<void(const RawSocket&)> act;
};
void PrintTo(const HostileServer& hostile, std::ostream* out) { *out << hostile.name; }

void expect_client_fails_then_connects(const HostileServer& hostile_server) {
  std::uint16_t port = 0;
  {
    RawSocket listener = raw_listen(&port);
    std::thread hostile([&] {
      RawSocket peer(::accept(listener.fd(), nullptr, nullptr));
      if (peer.fd() < 0) return;
      hostile_server.act(peer);
      EXPECT_TRUE(peer.wait_for_close()) << "the client still holds the stream long past the set-up limit";
    });
    std::unique_ptr<Connection> client = cvt_test::connect_client(port);
    EXPECT_EQ(client, nullptr);
    // The hostile thread waits for our side to close, which it has.
    hostile.join();
  }
  std::unique_ptr<Connection> listener = Connection::listen("", port, 1);
  ASSERT_NE(listener, nullptr);
  std::unique_ptr<Connection> server;
  std::thread good([&] { server = cvt_test::serve_one(*listener); });
  std::unique_ptr<Connection> client = cvt_test::connect_client(port);
  good.join();
  EXPECT_NE(client, nullptr);
  EXPECT_NE(server, nullptr);
}

class AgainstClient : public ::testing::TestWithParam<HostileServer> {};

TEST_P(AgainstClient, CreateConnectionFailsAndALaterServerWorks) { expect_client_fails_then_connects(GetParam()); }

const HostileServer kHostileServers[] = {
    {"Silent", [](const RawSocket& s) { s.drain(); }},
    {"CloseAtOnce", [](const RawSocket& s) { ::shutdown(s.fd(), SHUT_RDWR); }},
    {"Junk", [](const RawSocket& s) { s.send(Bytes(64, 0xc5)); }},
    {"WrongVersion", [](const RawSocket& s) { s.send(frame(kHelloReply, reply(2, 0, FI_SOCKADDR_IN, dead_address()))); }},
    {"WrongSide", [](const RawSocket& s) { s.send(frame(kHelloReply, reply(kVersion, 1, FI_SOCKADDR_IN, dead_address()))); }},
    {"OversizedLength", [](const RawSocket& s) { s.send(frame(kHelloReply, Bytes(8, 0), 0x7fffffffu)); }},
    {"EmptyAddress", [](const RawSocket& s) { s.send(frame(kHelloReply, reply(kVersion, 0, FI_SOCKADDR_IN, {}))); }},
    {"AddressLongerThanTheFrame", [](const RawSocket& s) {
       Bytes body = reply(kVersion, 0, FI_SOCKADDR_IN, dead_address());
       body[28] = 0xff;  // the address length field
       s.send(frame(kHelloReply, body));
     }},
    {"NobodyAtTheFabricAddress", [](const RawSocket& s) { s.send(frame(kHelloReply, reply(kVersion, 0, FI_SOCKADDR_IN, dead_address()))); }},
    {"TruncatedReply", [](const RawSocket& s) {
       Bytes whole = frame(kHelloReply, reply(kVersion, 0, FI_SOCKADDR_IN, dead_address()));
       s.send(Bytes(whole.begin(), whole.begin() + 20));
     }},
    {"UnknownFabricKind", [](const RawSocket& s) {
       s.send(frame(kHelloReply, reply(kVersion, 0, FI_SOCKADDR_IN, dead_address(), kIntraHostKind + 1)));
     }},
};

INSTANTIATE_TEST_SUITE_P(Hostile, AgainstClient, ::testing::ValuesIn(kHostileServers),
                         [](const ::testing::TestParamInfo<HostileServer>& param) { return param.param.name; });

// ---- against our client, by a server of an earlier release ----

// It chose libfabric's shared memory for a pair of one host: the client
// refuses that kind by name, rather than take it for another.
TEST(AgainstClient, RefusesTheRetiredSharedMemoryKindByName) {
  corvane::transport::Settings settings = corvane::transport::settings_from_environment();
  settings.log_level = corvane::transport::LogLevel::kError;
  std::unique_ptr<corvane::transport::Context> context = corvane::transport::Context::create(settings);
  ASSERT_NE(context, nullptr);
  std::uint16_t port = 0;
  RawSocket listener = raw_listen(&port);
  std::thread hostile([&] {
    RawSocket peer(::accept(listener.fd(), nullptr, nullptr));
    if (peer.fd() < 0) return;
    Frame offered;
    if (!peer.recv_frame(&offered)) return;
    peer.send(frame(kHelloReply, reply(kVersion, 0, FI_SOCKADDR_IN, dead_address(), kRetiredSharedMemoryKind)));
    peer.wait_for_close();
  });
  ::testing::internal::CaptureStderr();
  std::unique_ptr<Connection> client = cvt_test::connect_client("localhost", port, *context);
  const std::string logged = ::testing::internal::GetCapturedStderr();
  hostile.join();
  EXPECT_EQ(client, nullptr);
  EXPECT_EQ(logged.find('\n'), logged.size() - 1) << "one line: " << logged;
  EXPECT_NE(logged.find("link kind 1"), std::string::npos) << logged;
}

// The server offers the intra-host link only to a client that names its host,
// so the client must say who it is.
TEST(ClientHello, CarriesTheHostIdentity) {
  if (const char* why = cross_memory_unavailable()) GTEST_SKIP() << why;
  ASSERT_FALSE(boot_id().empty());
  std::uint16_t port = 0;
  RawSocket listener = raw_listen(&port);
  std::unique_ptr<Connection> client;
  std::thread connecting([&] { client = cvt_test::connect_client(port); });
  Frame offered;
  bool got = false;
  {
    RawSocket peer(::accept(listener.fd(), nullptr, nullptr));
    got = peer.fd() >= 0 && peer.recv_frame(&offered);
  }
  connecting.join();
  EXPECT_EQ(client, nullptr);
  ASSERT_TRUE(got);
  EXPECT_EQ(offered.type, kHello);
  ASSERT_GT(offered.payload.size(), 10u) << "the hello carries no identity";
  const std::size_t length = get(offered.payload.data() + 8, 2);
  EXPECT_EQ(length, offered.payload.size() - 10);
  const std::string identity(offered.payload.begin() + 10, offered.payload.end());
  EXPECT_EQ(identity.rfind(boot_id(), 0), 0u) << identity;
  EXPECT_EQ(identity, identity_of(::getpid()));
}

}  // namespace
