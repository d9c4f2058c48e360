// The two ends of a connection in two processes: this one, and a cvt_peer
// child that owns a region. What the intra-host link does with the memory a
// peer shares (a SharedBuffer it maps, GPU memory it opens), and two ends on
// two hosts (network namespaces). What every link must do, between two
// processes and in one, is link_conformance_test's.
//
// Both ends are told the same provider: this process's end in a context of
// the case, the peer by its environment.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "support/assertions.h"
#include "support/child_process.h"
#include "support/leading_param.h"
#include "support/peer_process.h"
#include "support/peer_protocol.h"
#include "support/seeded_bytes.h"
#include "support/test_buffer.h"
#include "support/two_hosts.h"

namespace {

using corvane::transport::Connection;
using corvane::transport::Context;
using corvane::transport::MemoryRegion;
using corvane::transport::Settings;
using cvt_multiprocess::Peer;
using cvt_multiprocess::peer_argv;
using cvt_test::ChildProcess;
using cvt_test::ProcessEnd;
using cvt_test::seeded_bytes;
using cvt_test::TestBuffer;

// Hard limits on children, far above what a healthy run needs, so that a
// stuck child costs one failed case rather than the whole suite.
constexpr std::chrono::seconds kStartLimit(20);
constexpr std::chrono::seconds kExitLimit(20);

std::string memory_kind(bool gpu) { return gpu ? "gpu" : ""; }

// The fabric provider both ends of a case use.
struct Provider {
  const char* name;
  const char* setting;  // CVT_FABRIC_PROVIDER's value; empty: the library's choice
};

void PrintTo(const Provider& provider, std::ostream* out) { *out << provider.name; }

// Case names end in "Over" and the provider's name, so that a run can pick
// the cases of one provider (--gtest_filter=*OverTcp). Between two processes
// of a host the default is the intra-host link.
const Provider kDefaultProvider{"DefaultProvider", ""};
const Provider kNetworkProviders[] = {kDefaultProvider, {"Tcp", "tcp"}};

std::string over(const Provider& provider) { return std::string("Over") + provider.name; }

// A case whose parameter names its provider: this process's ends of its
// connections belong to a context using that provider, with the suite's
// short limits from the environment, and its children are started with it.
template <typename Param>
class OverProvider : public ::testing::TestWithParam<Param> {
 protected:
  void SetUp() override {
    Settings settings = corvane::transport::settings_from_environment();
    settings.fabric_provider = provider().setting;
    adjust(settings);
    context_ = Context::create(settings);
    ASSERT_NE(context_, nullptr) << "the settings were refused";
  }

  // What a case needs of this end besides its provider.
  virtual void adjust(Settings&) const {}
  // And of the child's settings, as CVT_* variables.
  virtual std::vector<std::string> peer_settings() const { return {}; }

  const Provider& provider() const { return cvt_test::leading_param(this->GetParam()); }

  // A child's environment: this process's, with the case's provider in place
  // of whatever this process was started with.
  std::vector<std::string> peer_environment() const {
    std::vector<std::string> overrides = peer_settings();
    overrides.push_back(std::string("CVT_FABRIC_PROVIDER=") + provider().setting);
    return cvt_test::inherited_environment(overrides);
  }

  // A cvt_peer child with standard error shared with this process, so that
  // its sanitizer reports reach the test's log. kind: the peer's memory, ""
  // for heap memory or one of cvt_peer's kinds.
  ::testing::AssertionResult launch_peer(Peer& peer, bool peer_serves, std::size_t size, std::uint64_t seed,
                                         const std::string& kind) {
    cvt_multiprocess::PeerSpec spec;
    spec.program = CVT_PEER_PATH;
    spec.size = size;
    spec.seed = seed;
    spec.kind = kind;
    spec.environment = peer_environment();
    spec.context = context_.get();
    spec.start_limit = kStartLimit;
    return cvt_test::succeeded(cvt_multiprocess::start_peer(peer, peer_serves, spec));
  }

  // The child listens and this process connects to it.
  ::testing::AssertionResult start_serving_peer(Peer& peer, std::size_t size, std::uint64_t seed,
                                                const std::string& kind) {
    return launch_peer(peer, true, size, seed, kind);
  }

 private:
  std::unique_ptr<Context> context_;
};

std::string provider_name(const ::testing::TestParamInfo<Provider>& param) { return over(param.param); }

// The peer's region now, as the peer itself reads it.
std::vector<std::uint8_t> peer_bytes(Peer& peer, std::size_t size) {
  std::vector<std::uint8_t> bytes;
  EXPECT_EQ(cvt_multiprocess::request_report(*peer.connection, size, bytes), 0);
  return bytes;
}

// A peer told to quit closes its end and exits 0; under the sanitizers that
// also means it leaked nothing and broke nothing on the way.
void expect_clean_quit(Peer& peer) {
  EXPECT_EQ(cvt_multiprocess::request_quit(*peer.connection), 0);
  ProcessEnd end = peer.process().wait(kExitLimit);
  EXPECT_TRUE(end.exited_with(cvt_multiprocess::kExitQuit)) << "peer: " << end.describe();
}

constexpr std::uint64_t kLocalSeed = 4;
constexpr std::uint64_t kPeerSeedOfExposed = 6;

// ---- memory the library shares ----

// Files mapped in this process whose name holds `name`, by inode.
std::set<std::string> inodes_mapped(const char* name) {
  std::ifstream maps("/proc/self/maps");
  std::set<std::string> inodes;
  for (std::string line; std::getline(maps, line);) {
    if (line.find(name) == std::string::npos) continue;
    // address, permissions, offset, device, inode, name
    std::istringstream fields(line);
    std::string skipped, inode;
    fields >> skipped >> skipped >> skipped >> skipped >> inode;
    inodes.insert(inode);
  }
  return inodes;
}
std::size_t shared_files_mapped() { return inodes_mapped("memfd:cvt-shared").size(); }

// A region the peer registered in a SharedBuffer is mapped here while it is
// registered, and only then: its deregistration leaves nothing behind.
class LibrarySharedMemory : public OverProvider<Provider> {};

TEST_P(LibrarySharedMemory, IsMappedHereWhileRegisteredAndMovesEveryByte) {
  constexpr std::size_t kSize = (1u << 20) + 100;
  TestBuffer local(kSize, false);
  ASSERT_TRUE(local.ok());
  const std::size_t before = shared_files_mapped();
  Peer peer;
  ASSERT_TRUE(start_serving_peer(peer, kSize, kPeerSeedOfExposed, "shared"));
  Connection& connection = *peer.connection;
  if (connection.link_name() != "cma") GTEST_SKIP() << "only cross-memory attach maps the peer's memory";
  MemoryRegion* region = connection.register_region(local.data(), kSize);
  ASSERT_NE(region, nullptr);
  // Every byte of a range that starts and ends off a page boundary.
  constexpr std::size_t kOffset = 4093;
  const std::size_t span = kSize - kOffset - 7;
  ASSERT_EQ(connection.read(local.data(), kSize, region, peer.region.addr, peer.region.rkey), 0);
  EXPECT_TRUE(local.contents() == seeded_bytes(kSize, kPeerSeedOfExposed));
  EXPECT_EQ(shared_files_mapped(), before + 1) << "the peer's buffer is not mapped here";
  const std::vector<std::uint8_t> fresh = seeded_bytes(kSize, kLocalSeed);
  local.store(fresh);
  ASSERT_EQ(connection.write(local.at(kOffset), span, region, peer.region.addr + kOffset, peer.region.rkey), 0);
  std::vector<std::uint8_t> expected = seeded_bytes(kSize, kPeerSeedOfExposed);
  std::copy(fresh.begin() + kOffset, fresh.begin() + kOffset + span, expected.begin() + kOffset);
  EXPECT_TRUE(peer_bytes(peer, kSize) == expected) << "the write missed bytes or touched its neighbours";

  ASSERT_EQ(cvt_multiprocess::request_deregister(connection), 0);
  EXPECT_EQ(shared_files_mapped(), before) << "the mapping outlived the region";
  EXPECT_EQ(connection.write(local.data(), 16, region, peer.region.addr, peer.region.rkey), -EACCES);
  expect_clean_quit(peer);
}

INSTANTIATE_TEST_SUITE_P(CrossMemory, LibrarySharedMemory, ::testing::Values(kDefaultProvider), provider_name);

// ---- GPU memory of the peer ----

// The peer's GPU memory is opened here through the runtime's inter-process
// handle while a region of it is registered, and closed with the region.
class PeerGpuMemory : public OverProvider<Provider> {};

TEST_P(PeerGpuMemory, IsOpenedHereWhileRegisteredAndMovesEveryByte) {
  constexpr std::size_t kSize = (256u << 10) + 100;
  constexpr const char* kDeviceFile = "memfd:cvt-standin-device";
  TestBuffer local(kSize, false);
  ASSERT_TRUE(local.ok());
  const std::set<std::string> before = inodes_mapped(kDeviceFile);
  Peer peer;
  ASSERT_TRUE(start_serving_peer(peer, kSize, kPeerSeedOfExposed, "gpu"));
  Connection& connection = *peer.connection;
  if (connection.link_name() != "cma") GTEST_SKIP() << "only the intra-host link opens the peer's GPU memory";
  MemoryRegion* region = connection.register_region(local.data(), kSize);
  ASSERT_NE(region, nullptr);
  ASSERT_EQ(connection.read(local.data(), kSize, region, peer.region.addr, peer.region.rkey), 0);
  EXPECT_TRUE(local.contents() == seeded_bytes(kSize, kPeerSeedOfExposed));
  // The peer's device memory is a file of its own.
  std::set<std::string> opened = inodes_mapped(kDeviceFile);
  for (const std::string& own : before) opened.erase(own);
  ASSERT_EQ(opened.size(), 1u) << "the peer's allocation is not open here";
  const std::vector<std::uint8_t> fresh = seeded_bytes(kSize, kLocalSeed);
  local.store(fresh);
  ASSERT_EQ(connection.write(local.at(1), kSize - 2, region, peer.region.addr + 1, peer.region.rkey), 0);
  std::vector<std::uint8_t> expected = fresh;
  expected.front() = seeded_bytes(kSize, kPeerSeedOfExposed).front();
  expected.back() = seeded_bytes(kSize, kPeerSeedOfExposed).back();
  EXPECT_TRUE(peer_bytes(peer, kSize) == expected) << "the write missed bytes or touched its neighbours";
  ASSERT_EQ(cvt_multiprocess::request_deregister(connection), 0);
  EXPECT_EQ(inodes_mapped(kDeviceFile).count(*opened.begin()), 0u)
      << "the peer's allocation stayed open after its region went";
  expect_clean_quit(peer);
}

INSTANTIATE_TEST_SUITE_P(CrossMemory, PeerGpuMemory, ::testing::Values(kDefaultProvider), provider_name);

constexpr std::uint64_t kPeerSeed = 5;

// ---- two hosts ----

struct TwoHostCase {
  const char* name;
  std::size_t bytes;
  bool gpu;
};

void PrintTo(const TwoHostCase& c, std::ostream* out) { *out << c.name; }

// Both ends are children here, each told the case's provider.
class TwoHostsTest : public OverProvider<std::tuple<Provider, TwoHostCase>> {};

TEST_P(TwoHostsTest, ClientOnOneHostReadsAndWritesARegionOnTheOther) {
  const TwoHostCase c = std::get<1>(GetParam());
  cvt_multiprocess::TwoHosts hosts;
  if (!hosts.problem().empty()) GTEST_SKIP() << hosts.problem();
  const std::string server_address = cvt_multiprocess::TwoHosts::kAddress[0];

  cvt_test::TranscribedChild server(
      hosts.on_host(0, peer_argv(CVT_PEER_PATH, "serve", server_address, 0, c.bytes, kPeerSeed, memory_kind(c.gpu))),
      peer_environment());
  ASSERT_TRUE(server.process->started()) << server.process->error();
  std::uint16_t port = cvt_multiprocess::announced_port(server, kStartLimit);
  ASSERT_NE(port, 0) << "the server announced no port";
  ChildProcess client(hosts.on_host(1, peer_argv(CVT_PEER_PATH, "check", server_address, port, c.bytes, kPeerSeed)),
                      peer_environment());
  ASSERT_TRUE(client.started()) << client.error();

  const std::string said = client.read_rest(kExitLimit);
  ProcessEnd client_end = client.wait(kExitLimit);
  EXPECT_TRUE(client_end.exited_with(cvt_multiprocess::kExitQuit)) << "client: " << client_end.describe() << ": "
                                                                   << said;
  EXPECT_EQ(said, "checked " + std::to_string(c.bytes) + " bytes\n");
  ProcessEnd server_end = server.process->wait(kExitLimit);
  EXPECT_TRUE(server_end.exited_with(cvt_multiprocess::kExitQuit)) << "server: " << server_end.describe();
}

const TwoHostCase kTwoHostCases[] = {
    {"HostMemory1MiB", 1u << 20, false},
    {"GpuMemory1000Bytes", 1000, true},
};

std::string two_host_case_name(const ::testing::TestParamInfo<std::tuple<Provider, TwoHostCase>>& param) {
  return std::get<1>(param.param).name + over(std::get<0>(param.param));
}

INSTANTIATE_TEST_SUITE_P(Namespaces, TwoHostsTest,
                         ::testing::Combine(::testing::ValuesIn(kNetworkProviders), ::testing::ValuesIn(kTwoHostCases)),
                         two_host_case_name);

}  // namespace
