// Peers that do not speak our protocol, against both ends of the set-up. Each
// must end in a clean failure within the set-up's time limit, and the next
// good peer must still get through.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <rdma/fabric.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/loopback_pair.h"
#include "support/loopback_address.h"

namespace {

using corvane::transport::Connection;
using Bytes = std::vector<std::uint8_t>;

// ---- the wire, spelled out independently of the library ----

constexpr std::uint32_t kMagic = 0x43565431;
constexpr std::uint8_t kHello = 1;
constexpr std::uint8_t kHelloReply = 2;
constexpr std::uint8_t kData = 3;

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

Bytes reply(std::uint16_t version, std::uint8_t side, std::uint32_t format, const Bytes& address) {
  Bytes out;
  put(out, kMagic, 4);
  put(out, version, 2);
  out.push_back(side);
  out.push_back(0);
  put(out, format, 4);
  out.insert(out.end(), 16, 0xab);  // nonce
  put(out, address.size(), 2);
  out.insert(out.end(), address.begin(), address.end());
  return out;
}

// A loopback IPv4 address at a port nobody listens on.
Bytes dead_address() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = cvt_test::loopback_address(0);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), length);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  const auto* raw = reinterpret_cast<const std::uint8_t*>(&address);
  return Bytes(raw, raw + sizeof address);
}

// ---- raw sockets ----

class RawSocket {
 public:
  explicit RawSocket(int fd = -1) : fd_(fd) {}
  ~RawSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawSocket(RawSocket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  RawSocket(const RawSocket&) = delete;
  RawSocket& operator=(const RawSocket&) = delete;
  int fd() const { return fd_; }
  void send(const Bytes& bytes) const { ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  // Reads whatever arrives within a short while.
  void drain() const {
    timeval limit{0, 200000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::uint8_t buffer[512];
    ::recv(fd_, buffer, sizeof buffer, 0);
  }
  // Waits until the other end closes (or the limit passes), so a silent peer
  // stays silent for as long as our side is willing to wait.
  void wait_for_close() const {
    timeval limit{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::uint8_t buffer[512];
    while (::recv(fd_, buffer, sizeof buffer, 0) > 0) {
    }
  }

 private:
  int fd_;
};

RawSocket raw_connect(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = cvt_test::loopback_address(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return RawSocket();
  }
  return RawSocket(fd);
}

RawSocket raw_listen(std::uint16_t* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address = cvt_test::loopback_address(0);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), length);
  ::listen(fd, 4);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  *port = ntohs(address.sin_port);
  return RawSocket(fd);
}

// ---- against our server ----

struct HostileClient {
  const char* name;
  std::function<void(const RawSocket&)> act;
};

class AgainstServer : public ::testing::TestWithParam<HostileClient> {};

TEST_P(AgainstServer, UpgradeFailsAndTheNextClientGetsThrough) {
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
    ASSERT_GE(peer.fd(), 0);
    GetParam().act(peer);
    peer.wait_for_close();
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

const HostileClient kHostileClients[] = {
    {"Silent", [](const RawSocket&) {}},
    {"Junk", [](const RawSocket& s) { s.send(Bytes(64, 0x5c)); }},
    {"TruncatedHello", [](const RawSocket& s) {
       Bytes whole = frame(kHello, hello(1, 1));
       s.send(Bytes(whole.begin(), whole.begin() + 11));
     }},
    {"WrongVersion", [](const RawSocket& s) { s.send(frame(kHello, hello(99, 1))); }},
    {"WrongSide", [](const RawSocket& s) { s.send(frame(kHello, hello(1, 0))); }},
    {"OversizedLength", [](const RawSocket& s) { s.send(frame(kHello, hello(1, 1), 0xffffffffu)); }},
    {"DataBeforeHello", [](const RawSocket& s) { s.send(frame(kData, Bytes(8, 1))); }},
    {"HelloThenSilence", [](const RawSocket& s) { s.send(frame(kHello, hello(1, 1))); }},
    {"HelloThenClose", [](const RawSocket& s) {
       s.send(frame(kHello, hello(1, 1)));
       s.drain();
       ::shutdown(s.fd(), SHUT_RDWR);
     }},
};

INSTANTIATE_TEST_SUITE_P(Hostile, AgainstServer, ::testing::ValuesIn(kHostileClients),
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

// ---- against our client ----

struct HostileServer {
  const char* name;
  std::function<void(const RawSocket&)> act;
};

class AgainstClient : public ::testing::TestWithParam<HostileServer> {};

TEST_P(AgainstClient, CreateConnectionFailsAndALaterServerWorks) {
  std::uint16_t port = 0;
  {
    RawSocket listener = raw_listen(&port);
    std::thread hostile([&] {
      RawSocket peer(::accept(listener.fd(), nullptr, nullptr));
      GetParam().act(peer);
      peer.wait_for_close();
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

const HostileServer kHostileServers[] = {
    {"Silent", [](const RawSocket& s) { s.drain(); }},
    {"CloseAtOnce", [](const RawSocket& s) { ::shutdown(s.fd(), SHUT_RDWR); }},
    {"Junk", [](const RawSocket& s) { s.send(Bytes(64, 0xc5)); }},
    {"WrongVersion", [](const RawSocket& s) { s.send(frame(kHelloReply, reply(2, 0, FI_SOCKADDR_IN, dead_address()))); }},
    {"WrongSide", [](const RawSocket& s) { s.send(frame(kHelloReply, reply(1, 1, FI_SOCKADDR_IN, dead_address()))); }},
    {"OversizedLength", [](const RawSocket& s) { s.send(frame(kHelloReply, Bytes(8, 0), 0x7fffffffu)); }},
    {"EmptyAddress", [](const RawSocket& s) { s.send(frame(kHelloReply, reply(1, 0, FI_SOCKADDR_IN, {}))); }},
    {"AddressLongerThanTheFrame", [](const RawSocket& s) {
       Bytes body = reply(1, 0, FI_SOCKADDR_IN, dead_address());
       body[28] = 0xff;  // the address length field
       s.send(frame(kHelloReply, body));
     }},
    {"NobodyAtTheFabricAddress", [](const RawSocket& s) { s.send(frame(kHelloReply, reply(1, 0, FI_SOCKADDR_IN, dead_address()))); }},
    {"TruncatedReply", [](const RawSocket& s) {
       Bytes whole = frame(kHelloReply, reply(1, 0, FI_SOCKADDR_IN, dead_address()));
       s.send(Bytes(whole.begin(), whole.begin() + 20));
     }},
};

INSTANTIATE_TEST_SUITE_P(Hostile, AgainstClient, ::testing::ValuesIn(kHostileServers),
                         [](const ::testing::TestParamInfo<HostileServer>& param) { return param.param.name; });

}  // namespace
