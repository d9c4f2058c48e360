// A program that the application execs while connections are open inherits
// none of the descriptors the library opened for them: a child holding a
// connection's fabric socket would keep the peer from learning that this end
// has gone. Checked with a real exec after set-up and transfers, for both ends
// of an in-process pair (the connected provider) and for this process's end of
// an intra-host pair with a cvt_peer child, whichever end serves.
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/assertions.h"
#include "support/child_process.h"
#include "support/loopback_pair.h"
#include "support/open_fds.h"
#include "support/peer_process.h"
#include "support/peer_protocol.h"
#include "support/seeded_bytes.h"
#include "support/test_buffer.h"
#include "support/unique_fd.h"

namespace {

using corvane::transport::Connection;
using corvane::transport::MemoryRegion;
using cvt_multiprocess::own_provider_setting;
using cvt_test::Descriptors;
using cvt_test::link_target;
using cvt_test::listed;
using cvt_test::open_descriptors;
using cvt_test::TestBuffer;

constexpr std::chrono::seconds kChildLimit(20);
constexpr std::size_t kSize = 1u << 16;
constexpr std::uint64_t kPeerSeed = 21;

// The descriptors of after that before did not hold.
Descriptors opened_between(const Descriptors& before, const Descriptors& after) {
  Descriptors opened;
  for (const auto& [fd, target] : after) {
    const auto held = before.find(fd);
    if (held == before.end() || held->second != target) opened.emplace(fd, target);
  }
  return opened;
}

// What cvt_inherited_fds holds once this process has exec'd it.
::testing::AssertionResult inherited_by_exec(Descriptors& inherited) {
  const cvt_test::RunResult run =
      cvt_test::run_to_end({CVT_INHERITED_FDS_PATH}, cvt_test::inherited_environment(), kChildLimit);
  if (!run.started) return ::testing::AssertionFailure() << run.error;
  if (!run.end.exited_with(0)) {
    return ::testing::AssertionFailure() << "cvt_inherited_fds: " << run.end.describe() << "\n" << run.err;
  }
  // A target may hold spaces (a path, " (deleted)"): it is the rest of the line.
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t space = line.find(' ');
    if (space == std::string::npos) return ::testing::AssertionFailure() << "cvt_inherited_fds said: " << line;
    inherited.emplace(std::stoi(line.substr(0, space)), line.substr(space + 1));
  }
  return ::testing::AssertionSuccess();
}

// Execs a child and expects it to hold none of opened. A pipe left open
// across exec on purpose shows that the child does report what it inherits.
void expect_exec_inherits_none_of(const Descriptors& opened) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  const cvt_test::UniqueFd kept(ends[0]);
  const cvt_test::UniqueFd other_end(ends[1]);
  Descriptors inherited;
  ASSERT_TRUE(inherited_by_exec(inherited));
  const auto shown = inherited.find(kept.get());
  ASSERT_TRUE(shown != inherited.end() && shown->second == link_target(kept.get()))
      << "the child does not report the pipe " << kept.get() << " it was meant to inherit; it reports "
      << listed(inherited);

  Descriptors leaked;
  for (const auto& [fd, target] : opened) {
    const auto found = inherited.find(fd);
    if (found != inherited.end() && found->second == target) leaked.emplace(fd, target);
  }
  EXPECT_TRUE(leaked.empty()) << "the exec'd child inherited " << leaked.size() << " of the " << opened.size()
                              << " descriptors opened for the connection: " << listed(leaked);
}

TEST(ExecdChild, InheritsNothingOfAnInProcessPair) {
  const Descriptors before = open_descriptors();
  cvt_test::Pair pair = cvt_test::make_pair();
  ASSERT_TRUE(pair.server && pair.client);

  // A read and a write, so that whatever the provider opens for transfers is
  // open too when the child is made.
  TestBuffer served(kSize, false);
  TestBuffer local(kSize, false);
  ASSERT_TRUE(served.ok() && local.ok());
  served.fill(1);
  MemoryRegion* served_region = pair.server->register_region(served.data(), kSize);
  MemoryRegion* local_region = pair.client->register_region(local.data(), kSize);
  ASSERT_TRUE(served_region != nullptr && local_region != nullptr);
  const std::uint64_t remote = reinterpret_cast<std::uintptr_t>(served.data());
  const std::uint32_t key = pair.server->get_remote_key(served_region);
  ASSERT_EQ(pair.client->read(local.data(), kSize, local_region, remote, key), 0);
  EXPECT_TRUE(local.contents() == served.contents());
  local.fill(2);
  ASSERT_EQ(pair.client->write(local.data(), kSize, local_region, remote, key), 0);
  EXPECT_TRUE(served.contents() == local.contents());

  const Descriptors opened = opened_between(before, open_descriptors());
  ASSERT_FALSE(opened.empty()) << "the pair opened no descriptor, so this case checks nothing";
  expect_exec_inherits_none_of(opened);
}

// ---- this process's end of a pair of processes on one host ----

struct PeerCase {
  const char* name;
  bool peer_serves;
  const char* child_setting;  // the child's CVT_FABRIC_PROVIDER
  const char* link;           // the link the pair takes
};

void PrintTo(const PeerCase& c, std::ostream* out) { *out << c.name; }

// A cvt_peer child that logs which provider it upgraded over, with its output
// read line by line, and this process's connection to it.
using Peer = cvt_multiprocess::Peer;

::testing::AssertionResult start_peer(Peer& peer, bool peer_serves, const std::string& provider_setting) {
  cvt_multiprocess::PeerSpec spec;
  spec.program = CVT_PEER_PATH;
  spec.size = kSize;
  spec.seed = kPeerSeed;
  spec.environment =
      cvt_test::inherited_environment({"CVT_LOG_LEVEL=info", "CVT_FABRIC_PROVIDER=" + provider_setting});
  spec.merge_stderr = true;
  spec.start_limit = kChildLimit;
  return cvt_test::succeeded(cvt_multiprocess::start_peer(peer, peer_serves, spec));
}

class ProcessPair : public ::testing::TestWithParam<PeerCase> {};

TEST_P(ProcessPair, ExecdChildInheritsNothingOfThisEnd) {
  const PeerCase c = GetParam();
  const std::string own_setting = own_provider_setting();
  if (!own_setting.empty() && own_setting != c.link) {
    GTEST_SKIP() << "this process runs with CVT_FABRIC_PROVIDER=" << own_setting << ", which rules out " << c.link;
  }
  const Descriptors before = open_descriptors();
  Peer peer;
  ASSERT_TRUE(start_peer(peer, c.peer_serves, c.child_setting));
  Connection& connection = *peer.connection;
  EXPECT_EQ(peer.child.await_line(cvt_multiprocess::upgrade_line(c.peer_serves), kChildLimit),
            std::optional<std::string>(c.link))
      << peer.child.transcript;

  TestBuffer local(kSize, false);
  ASSERT_TRUE(local.ok());
  MemoryRegion* region = connection.register_region(local.data(), kSize);
  ASSERT_NE(region, nullptr);
  ASSERT_EQ(connection.read(local.data(), kSize, region, peer.region.addr, peer.region.rkey), 0);
  EXPECT_TRUE(local.contents() == cvt_test::seeded_bytes(kSize, kPeerSeed));

  expect_exec_inherits_none_of(opened_between(before, open_descriptors()));

  EXPECT_EQ(cvt_multiprocess::request_quit(connection), 0);
  const cvt_test::ProcessEnd end = peer.child.finish(kChildLimit);
  EXPECT_TRUE(end.exited_with(cvt_multiprocess::kExitQuit)) << end.describe() << "\n" << peer.child.transcript;
}

const PeerCase kPeerCases[] = {
    {"PeerServes", true, "", "cma"},
    {"PeerConnects", false, "", "cma"},
};

INSTANTIATE_TEST_SUITE_P(Loopback, ProcessPair, ::testing::ValuesIn(kPeerCases),
                         [](const ::testing::TestParamInfo<PeerCase>& param) { return param.param.name; });

}  // namespace
