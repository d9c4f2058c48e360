// Connection set-up, teardown and the byte stream of the library.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/loopback_address.h"
#include "support/loopback_pair.h"
#include "support/open_fds.h"
#include "support/unique_fd.h"

namespace {

using corvane::transport::Connection;
using cvt_test::make_pair;

// A free port, found by binding port 0 and letting it go.
std::uint16_t free_port() {
  std::unique_ptr<Connection> probe = Connection::listen("", 0, 1);
  return probe ? probe->local_port() : 0;
}

// A plain socket listening on 127.0.0.1:port, standing for another program
// that holds the port.
cvt_test::UniqueFd hold_port(std::uint16_t port) {
  cvt_test::UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in address = cvt_test::loopback_address(port);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd.get(), 1) != 0) {
    return cvt_test::UniqueFd();
  }
  return fd;
}

TEST(Connection, PairSetsUpAndBothEndsAreUpgraded) {
  cvt_test::Pair pair = make_pair();
  ASSERT_NE(pair.server, nullptr);
  ASSERT_NE(pair.client, nullptr);
  char byte = 42;
  EXPECT_EQ(pair.client->send_all(&byte, 1), 0);
  char got = 0;
  EXPECT_EQ(pair.server->recv_all(&got, 1), 0);
  EXPECT_EQ(got, 42);
}

TEST(Connection, TwoSetUpsInARowOnOnePort) {
  std::uint16_t port = free_port();
  ASSERT_NE(port, 0);
  for (int round = 0; round < 2; ++round) {
    std::unique_ptr<Connection> server;
    std::unique_ptr<Connection> listener = Connection::listen("", port, 1);
    ASSERT_NE(listener, nullptr) << "round " << round;
    std::thread thread([&] { server = cvt_test::serve_one(*listener); });
    std::unique_ptr<Connection> client = cvt_test::connect_client(port);
    thread.join();
    EXPECT_NE(client, nullptr) << "round " << round;
    EXPECT_NE(server, nullptr) << "round " << round;
  }
}

TEST(Connection, ClientStartingBeforeTheListenerStillConnects) {
  std::uint16_t port = free_port();
  ASSERT_NE(port, 0);
  std::unique_ptr<Connection> server;
  std::thread thread([&] {
    // The client is already retrying when the listener comes up.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::unique_ptr<Connection> listener = Connection::listen("", port, 1);
    if (listener) server = cvt_test::serve_one(*listener);
  });
  std::unique_ptr<Connection> client = cvt_test::connect_client(port);
  thread.join();
  EXPECT_NE(client, nullptr);
  EXPECT_NE(server, nullptr);
}

TEST(Connection, ServerUpgradeSucceedsWhenTheClientLeavesAtOnce) {
  for (int round = 0; round < 20; ++round) {
    std::unique_ptr<Connection> listener = Connection::listen("", 0, 1);
    ASSERT_NE(listener, nullptr);
    std::unique_ptr<Connection> server;
    std::thread thread([&] { server = cvt_test::serve_one(*listener); });
    cvt_test::connect_client(listener->local_port()).reset();
    thread.join();
    EXPECT_NE(server, nullptr) << "round " << round;
  }
}

TEST(Connection, ListenFailsWhenAnotherSocketHoldsThePort) {
  std::uint16_t port = free_port();
  ASSERT_NE(port, 0);
  const cvt_test::UniqueFd holder = hold_port(port);
  ASSERT_GE(holder.get(), 0);
  EXPECT_EQ(Connection::listen("", port, 1), nullptr);
}

TEST(Connection, EmptyHostListensOnLoopbackOnly) {
  // Find an address of this host that is not loopback; without one there is
  // nothing to show.
  ifaddrs* interfaces = nullptr;
  ASSERT_EQ(getifaddrs(&interfaces), 0);
  sockaddr_in outside{};
  for (ifaddrs* entry = interfaces; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    auto* address = reinterpret_cast<sockaddr_in*>(entry->ifa_addr);
    if ((ntohl(address->sin_addr.s_addr) >> 24) == 127) continue;
    outside = *address;
    break;
  }
  freeifaddrs(interfaces);
  if (outside.sin_family != AF_INET) GTEST_SKIP() << "no non-loopback IPv4 address on this host";

  std::unique_ptr<Connection> listener = Connection::listen("", 0, 1);
  ASSERT_NE(listener, nullptr);
  outside.sin_port = htons(listener->local_port());
  const cvt_test::UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
  int rc = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&outside), sizeof outside);
  int error = errno;
  EXPECT_NE(rc, 0);
  EXPECT_EQ(error, ECONNREFUSED);
}

TEST(Connection, StreamCarriesLargeBuffersIntact) {
  cvt_test::Pair pair = make_pair();
  ASSERT_NE(pair.client, nullptr);
  ASSERT_NE(pair.server, nullptr);
  std::vector<std::uint8_t> sent(16u << 20);
  std::mt19937 random(7);
  for (auto& byte : sent) byte = static_cast<std::uint8_t>(random());
  std::vector<std::uint8_t> received(sent.size());
  std::int32_t send_status = -1;
  std::thread sender([&] { send_status = pair.client->send_all(sent.data(), sent.size()); });
  // Received in uneven pieces that cross the sender's frame boundaries.
  std::size_t offset = 0;
  std::size_t piece = 12345;
  while (offset < received.size()) {
    std::size_t size = std::min(piece, received.size() - offset);
    ASSERT_EQ(pair.server->recv_all(received.data() + offset, size), 0);
    offset += size;
    piece = piece * 3 % 3000001 + 1;
  }
  sender.join();
  EXPECT_EQ(send_status, 0);
  EXPECT_TRUE(sent == received);
}

TEST(Connection, PendingReceiveFailsWhenThePeerIsDestroyed) {
  cvt_test::Pair pair = make_pair();
  ASSERT_NE(pair.client, nullptr);
  ASSERT_NE(pair.server, nullptr);
  std::int32_t status = 0;
  std::thread receiver([&] {
    char byte = 0;
    status = pair.server->recv_all(&byte, 1);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  pair.client.reset();
  receiver.join();
  // The peer's close ends the wait: not the I/O time limit.
  EXPECT_EQ(status, -ECONNRESET);
}

TEST(Connection, SetUpAndTeardownLeaveNoDescriptorOpen) {
  // The first pair lets libfabric open what it keeps for the whole process.
  make_pair();
  std::size_t before = cvt_test::open_fd_count();
  for (int round = 0; round < 5; ++round) {
    cvt_test::Pair pair = make_pair();
    ASSERT_NE(pair.client, nullptr);
    ASSERT_NE(pair.server, nullptr);
  }
  EXPECT_EQ(cvt_test::open_fd_count(), before);
}

// Each pair holds a dozen or more descriptors; a process that runs out is told
// so by one line naming its limit, and no set-up reports a bare I/O error.
TEST(Connection, RunningOutOfDescriptorsIsNamed) {
  make_pair();  // what libfabric keeps for the whole process is open by now
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  std::unique_ptr<Connection> listener = Connection::listen("", 0, 16);
  ASSERT_NE(listener, nullptr);
  std::vector<cvt_test::Pair> pairs;
  pairs.reserve(64);
  std::vector<std::int32_t> server_statuses;
  server_statuses.reserve(64);
  bool failed = false;
  ::testing::internal::CaptureStderr();  // its file is opened before the limit bites
  rlimit tight = saved;
  tight.rlim_cur = cvt_test::open_fd_count() + 48;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  for (int i = 0; i < 64 && !failed; ++i) {
    cvt_test::Pair pair;
    std::int32_t status = -1;
    std::thread server([&] {
      pair.server = listener->accept();
      if (!pair.server) return;
      corvane::transport::ConnectionManager manager("", listener->local_port());
      manager.add_interface_pair(cvt_test::rdma_interface(), 0, cvt_test::rdma_interface(), 0);
      status = manager.upgrade_connection(*pair.server, corvane::transport::SERVER);
    });
    pair.client = cvt_test::connect_client(listener->local_port());
    server.join();
    server_statuses.push_back(status);
    failed = !pair.client || status != 0;
    pairs.push_back(std::move(pair));
  }
  ::setrlimit(RLIMIT_NOFILE, &saved);
  const std::string log = ::testing::internal::GetCapturedStderr();
  const bool client_failed = !pairs.back().client;
  pairs.clear();
  ASSERT_TRUE(failed) << "64 pairs fit under a limit of " << tight.rlim_cur << " descriptors";
  EXPECT_EQ(std::count(server_statuses.begin(), server_statuses.end(), -EIO), 0) << log;
  EXPECT_TRUE(client_failed || server_statuses.back() == -EMFILE) << "server status " << server_statuses.back();
  const char* level = std::getenv("CVT_LOG_LEVEL");
  if (level == nullptr || std::string(level) != "off") {
    EXPECT_TRUE(log.find("RLIMIT_NOFILE") != std::string::npos || log.find("Too many open files") != std::string::npos)
        << log;
  }
  // Room again: set-up works as before.
  cvt_test::Pair after = make_pair();
  EXPECT_NE(after.client, nullptr);
  EXPECT_NE(after.server, nullptr);
}

TEST(Connection, CallsOnTheWrongKindOfConnectionFailCleanly) {
  std::unique_ptr<Connection> listener = Connection::listen("", 0, 1);
  ASSERT_NE(listener, nullptr);
  char byte = 0;
  EXPECT_NE(listener->send_all(&byte, 1), 0);
  EXPECT_NE(listener->recv_all(&byte, 1), 0);
  EXPECT_EQ(listener->register_region(&byte, 1), nullptr);

  cvt_test::Pair pair = make_pair();
  ASSERT_NE(pair.server, nullptr);
  EXPECT_EQ(pair.server->accept(), nullptr);
  corvane::transport::ConnectionManager manager("", 0);
  manager.add_interface_pair(cvt_test::rdma_interface(), 0, cvt_test::rdma_interface(), 0);
  EXPECT_NE(manager.upgrade_connection(*listener, corvane::transport::SERVER), 0);
}

TEST(Connection, ManagerWithoutAnRdmaPairDoesNotConnect) {
  std::unique_ptr<Connection> listener = Connection::listen("", 0, 1);
  ASSERT_NE(listener, nullptr);
  corvane::transport::ConnectionManager manager("localhost", listener->local_port());
  EXPECT_EQ(manager.create_connection(corvane::transport::CLIENT), nullptr);
}

}  // namespace
