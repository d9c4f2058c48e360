// Links between two processes on one host: which pairs of ends get
// cross-memory attach and which the connected provider, how an end that names
// a provider that cannot serve fails, and that two ends in one process or on
// two hosts take the connected provider.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/assertions.h"
#include "support/child_process.h"
#include "support/loopback_pair.h"
#include "support/peer_process.h"
#include "support/peer_protocol.h"
#include "support/seeded_bytes.h"
#include "support/test_buffer.h"
#include "support/two_hosts.h"

namespace {

using corvane::transport::Connection;
using corvane::transport::MemoryRegion;
using cvt_multiprocess::own_provider_setting;
using cvt_multiprocess::peer_argv;
using cvt_multiprocess::upgrade_line;
using cvt_test::ProcessEnd;
using cvt_test::seeded_bytes;
using cvt_test::TestBuffer;

// Hard limits on children, far above what a healthy run needs.
constexpr std::chrono::seconds kStartLimit(20);
constexpr std::chrono::seconds kExitLimit(20);

constexpr std::size_t kSize = 1u << 20;
constexpr std::uint64_t kPeerSeed = 11;
constexpr std::uint64_t kLocalSeed = 12;

// ---- children that say which provider they connected over ----

// The child logs its upgrade; its CVT_FABRIC_PROVIDER is set to the given
// setting, where empty is the library's own choice.
std::vector<std::string> child_environment(const std::string& provider_setting, bool refuse_cross_memory = false) {
  return cvt_test::inherited_environment({"CVT_LOG_LEVEL=info", "CVT_FABRIC_PROVIDER=" + provider_setting,
                                          std::string("CVT_PEER_REFUSE_CROSS_MEMORY=") + (refuse_cross_memory ? "1" : "0")});
}

using Child = cvt_test::TranscribedChild;

Child start_child(const std::vector<std::string>& argv, const std::string& provider_setting) {
  return Child(argv, child_environment(provider_setting), /*merge_stderr=*/true);
}

// The lines of text that start with prefix.
std::vector<std::string> lines_starting(const std::string& text, const std::string& prefix) {
  std::vector<std::string> found;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    if (text.compare(at, prefix.size(), prefix) == 0) found.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return found;
}

// The provider named by the upgrade line in text; empty without one.
std::string provider_in(const std::string& text, bool server_end) {
  const std::string prefix = upgrade_line(server_end);
  const std::size_t at = text.find(prefix);
  if (at == std::string::npos) return {};
  const std::size_t from = at + prefix.size();
  return text.substr(from, text.find('\n', from) - from);
}

// A cvt_peer child on loopback owning kSize bytes of kPeerSeed, this
// process's connection to it and the region it published; its log lines
// are in its transcript.
using LocalPeer = cvt_multiprocess::Peer;

::testing::AssertionResult start_local_peer(LocalPeer& peer, bool serves, const std::string& provider_setting,
                                            bool refuse_cross_memory = false) {
  cvt_multiprocess::PeerSpec spec;
  spec.program = CVT_PEER_PATH;
  spec.size = kSize;
  spec.seed = kPeerSeed;
  spec.environment = child_environment(provider_setting, refuse_cross_memory);
  spec.merge_stderr = true;
  spec.start_limit = kStartLimit;
  return cvt_test::succeeded(cvt_multiprocess::start_peer(peer, serves, spec));
}

// Reads the peer's whole region into local, writes other bytes over it and
// has the peer report them: both directions, byte for byte. local stays
// registered, so it must outlive the connection.
void expect_exchange(LocalPeer& peer, TestBuffer& local) {
  ASSERT_TRUE(local.ok());
  MemoryRegion* region = peer.connection->register_region(local.data(), kSize);
  ASSERT_NE(region, nullptr);
  ASSERT_EQ(peer.connection->read(local.data(), kSize, region, peer.region.addr, peer.region.rkey), 0);
  EXPECT_TRUE(local.contents() == seeded_bytes(kSize, kPeerSeed)) << "the read delivered other bytes";
  const std::vector<std::uint8_t> fresh = seeded_bytes(kSize, kLocalSeed);
  local.store(fresh);
  ASSERT_EQ(peer.connection->write(local.data(), kSize, region, peer.region.addr, peer.region.rkey), 0);
  std::vector<std::uint8_t> reported;
  ASSERT_EQ(cvt_multiprocess::request_report(*peer.connection, kSize, reported), 0);
  EXPECT_TRUE(reported == fresh) << "the peer's region does not hold the written bytes";
}

void expect_clean_quit(LocalPeer& peer) {
  EXPECT_EQ(cvt_multiprocess::request_quit(*peer.connection), 0);
  ProcessEnd end = peer.child.finish(kExitLimit);
  EXPECT_TRUE(end.exited_with(cvt_multiprocess::kExitQuit)) << "peer: " << end.describe() << "\n"
                                                            << peer.child.transcript;
}

// ---- two processes on loopback ----

struct LocalCase {
  const char* name;
  const char* child_setting;  // the child's CVT_FABRIC_PROVIDER; empty: its own choice
  bool peer_serves;
  const char* expected;  // the link the connection must use
  // The child runs under a seccomp filter that refuses cross-memory attach.
  bool child_refuses_cross_memory = false;
};

void PrintTo(const LocalCase& c, std::ostream* out) { *out << c.name; }

class LocalProcesses : public ::testing::TestWithParam<LocalCase> {};

TEST_P(LocalProcesses, UseTheExpectedLink) {
  const LocalCase c = GetParam();
  const std::string own_setting = own_provider_setting();
  if (!own_setting.empty() && own_setting != c.expected) {
    GTEST_SKIP() << "this process runs with CVT_FABRIC_PROVIDER=" << own_setting << ", which rules out "
                 << c.expected << " for its own end";
  }
  TestBuffer local(kSize, false);
  LocalPeer peer;
  ASSERT_TRUE(start_local_peer(peer, c.peer_serves, c.child_setting, c.child_refuses_cross_memory));
  std::optional<std::string> used = peer.child.await_line(upgrade_line(c.peer_serves), kStartLimit);
  ASSERT_TRUE(used) << "the peer did not log its upgrade:\n" << peer.child.transcript;
  EXPECT_EQ(*used, c.expected);
  EXPECT_EQ(peer.connection->link_name(), c.expected);
  if (c.child_refuses_cross_memory) {
    EXPECT_NE(peer.child.transcript.find("cross-memory attach is not usable here"), std::string::npos)
        << "the peer did not say why it went without cross-memory attach:\n"
        << peer.child.transcript;
  }
  expect_exchange(peer, local);
  expect_clean_quit(peer);
}

const LocalCase kLocalCases[] = {
    {"PeerServes", "", true, "cma"},
    {"PeerConnects", "", false, "cma"},
    {"PeerServesWithTcpNamed", "tcp", true, "tcp"},
    {"PeerConnectsWithTcpNamed", "tcp", false, "tcp"},
    {"PeerServesWithoutCrossMemory", "", true, "tcp", true},
    {"PeerConnectsWithoutCrossMemory", "", false, "tcp", true},
};

INSTANTIATE_TEST_SUITE_P(Loopback, LocalProcesses, ::testing::ValuesIn(kLocalCases),
                         [](const ::testing::TestParamInfo<LocalCase>& param) { return param.param.name; });

// ---- a named provider that cannot serve ----

// An end whose CVT_FABRIC_PROVIDER names a provider that cannot serve a
// connection fails its upgrade with one error line that names the provider;
// its peer, left without a link, fails its own. Neither waits past its limits.
struct UnservedCase {
  const char* name;
  const char* server_setting;  // CVT_FABRIC_PROVIDER of each child; empty: its own choice
  const char* client_setting;
  const char* also_says = nullptr;  // besides the provider's name, the line says this
};

void PrintTo(const UnservedCase& c, std::ostream* out) { *out << c.name; }

class ProviderNamed : public ::testing::TestWithParam<UnservedCase> {};

TEST_P(ProviderNamed, CannotServeAndTheUpgradeFailsWithOneLineNamingIt) {
  const UnservedCase c = GetParam();
  Child server = start_child(peer_argv(CVT_PEER_PATH, "serve", "127.0.0.1", 0, kSize, kPeerSeed), c.server_setting);
  ASSERT_TRUE(server.process->started()) << server.process->error();
  const std::uint16_t port = cvt_multiprocess::announced_port(server, kStartLimit);
  ASSERT_NE(port, 0) << "the server announced no port: " << server.transcript;
  Child client = start_child(peer_argv(CVT_PEER_PATH, "check", "127.0.0.1", port, kSize, kPeerSeed), c.client_setting);
  ASSERT_TRUE(client.process->started()) << client.process->error();
  ProcessEnd client_end = client.finish(kExitLimit);
  ProcessEnd server_end = server.finish(kExitLimit);
  const std::string both = "server:\n" + server.transcript + "client:\n" + client.transcript;
  EXPECT_TRUE(client_end.exited_with(cvt_multiprocess::kExitSetUp)) << client_end.describe() << "\n" << both;
  EXPECT_TRUE(server_end.exited_with(cvt_multiprocess::kExitSetUp)) << server_end.describe() << "\n" << both;
  const bool server_names = c.server_setting[0] != '\0';
  const std::string named = server_names ? c.server_setting : c.client_setting;
  const std::vector<std::string> errors =
      lines_starting(server_names ? server.transcript : client.transcript, "cvt: error: ");
  ASSERT_EQ(errors.size(), 1u) << both;
  EXPECT_NE(errors[0].find("'" + named + "'"), std::string::npos) << "the line does not name the provider: " << both;
  if (c.also_says != nullptr) {
    EXPECT_NE(errors[0].find(c.also_says), std::string::npos) << both;
  }
  EXPECT_TRUE(provider_in(both, true).empty() && provider_in(both, false).empty()) << both;
}

const UnservedCase kUnservedCases[] = {
    {"UnknownByTheServer", "cvt-no-such-provider", ""},
    {"UnknownByTheClient", "", "cvt-no-such-provider"},
    // libfabric's shm, a link of its own between two processes of a host
    // before the intra-host link, has no connected endpoints.
    {"ShmByTheServer", "shm", "", "intra-host link"},
    {"ShmByTheClient", "", "shm", "intra-host link"},
};

INSTANTIATE_TEST_SUITE_P(Loopback, ProviderNamed, ::testing::ValuesIn(kUnservedCases),
                         [](const ::testing::TestParamInfo<UnservedCase>& param) { return param.param.name; });

// Two ends in one process take the connected provider, as a program that
// talks to itself over loopback expects, not the intra-host link.
TEST(OneProcess, BothEndsUseTheConnectedProvider) {
  cvt_test::Pair pair = cvt_test::make_pair();
  ASSERT_TRUE(pair.server && pair.client);
  for (Connection* end : {pair.server.get(), pair.client.get()}) {
    EXPECT_FALSE(end->link_name().empty());
    EXPECT_NE(end->link_name(), "cma");
  }

  const std::vector<std::uint8_t> bytes = seeded_bytes(4096, kPeerSeed);
  TestBuffer source(bytes.size(), false);
  TestBuffer target(bytes.size(), false);
  ASSERT_TRUE(source.ok() && target.ok());
  source.store(bytes);
  MemoryRegion* source_region = pair.server->register_region(source.data(), source.size());
  MemoryRegion* target_region = pair.client->register_region(target.data(), target.size());
  ASSERT_NE(source_region, nullptr);
  ASSERT_NE(target_region, nullptr);
  EXPECT_EQ(pair.client->read(target.data(), target.size(), target_region,
                              reinterpret_cast<std::uintptr_t>(source.data()),
                              pair.server->get_remote_key(source_region)),
            0);
  EXPECT_TRUE(target.contents() == bytes);
}

// ---- two hosts ----

// Ends on two hosts, each making its own choice, take one connected provider:
// never the intra-host link, whatever their identities say.
TEST(AcrossHosts, EachEndsOwnChoiceIsTheConnectedProvider) {
  cvt_multiprocess::TwoHosts hosts;
  if (!hosts.problem().empty()) GTEST_SKIP() << hosts.problem();
  const std::string server_address = cvt_multiprocess::TwoHosts::kAddress[0];

  Child server = start_child(hosts.on_host(0, peer_argv(CVT_PEER_PATH, "serve", server_address, 0, kSize, kPeerSeed)), "");
  ASSERT_TRUE(server.process->started()) << server.process->error();
  const std::uint16_t port = cvt_multiprocess::announced_port(server, kStartLimit);
  ASSERT_NE(port, 0) << "the server announced no port: " << server.transcript;
  Child client =
      start_child(hosts.on_host(1, peer_argv(CVT_PEER_PATH, "check", server_address, port, kSize, kPeerSeed)), "");
  ASSERT_TRUE(client.process->started()) << client.process->error();

  ProcessEnd client_end = client.finish(kExitLimit);
  ProcessEnd server_end = server.finish(kExitLimit);
  const std::string both = "server:\n" + server.transcript + "client:\n" + client.transcript;
  EXPECT_TRUE(client_end.exited_with(cvt_multiprocess::kExitQuit)) << client_end.describe() << "\n" << both;
  EXPECT_TRUE(server_end.exited_with(cvt_multiprocess::kExitQuit)) << server_end.describe() << "\n" << both;
  EXPECT_EQ(lines_starting(client.transcript, "checked " + std::to_string(kSize) + " bytes").size(), 1u) << both;
  const std::string server_provider = provider_in(server.transcript, true);
  const std::string client_provider = provider_in(client.transcript, false);
  EXPECT_FALSE(server_provider.empty()) << both;
  EXPECT_NE(server_provider, "cma") << both;
  EXPECT_EQ(client_provider, server_provider) << both;
}

}  // namespace
