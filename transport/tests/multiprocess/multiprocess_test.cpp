// The two ends of a connection in two processes: this one, and a cvt_peer
// child that owns a region. A peer that dies, accesses the peer never allowed,
// the bytes that cross, and two ends on two hosts (network namespaces).
//
// Every case runs over each provider: the library's own choice, which is
// the intra-host link between two processes of one host, and the connected
// tcp provider, which peers on other hosts use. Both ends are told the same: this
// process's end in a context of the case, the peer by its environment.
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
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
using corvane::transport::ProgressMode;
using corvane::transport::Settings;
using corvane::transport::TransferHandle;
using corvane::transport::TransferRequest;
using cvt_multiprocess::Descriptor;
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

std::int32_t transfer(bool is_read, Connection& connection, void* local, std::size_t size, MemoryRegion* region,
                      std::uint64_t remote, std::uint32_t rkey) {
  return is_read ? connection.read(local, size, region, remote, rkey)
                 : connection.write(local, size, region, remote, rkey);
}

// The fabric provider both ends of a case use.
struct Provider {
  const char* name;
  const char* setting;  // CVT_FABRIC_PROVIDER's value; empty: the library's choice
};

void PrintTo(const Provider& provider, std::ostream* out) { *out << provider.name; }

// Case names end in "Over" and the provider's name, so that a run can pick
// the cases of one provider (--gtest_filter=*OverTcp). Between two processes
// of a host the default is the intra-host link; on two hosts, the connected
// provider.
const Provider kProviders[] = {{"DefaultProvider", ""}, {"Tcp", "tcp"}};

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

  ::testing::AssertionResult start_peer(bool peer_serves, Peer& peer, std::size_t size, std::uint64_t seed,
                                        bool gpu) {
    return launch_peer(peer, peer_serves, size, seed, memory_kind(gpu));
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

// ---- a peer that dies ----

// Kills a child from another thread after a pause, so that the kill lands
// while this thread waits inside a call; joined on every way out.
class KillLater {
 public:
  KillLater(ChildProcess& process, std::chrono::milliseconds pause)
      : thread_([&process, pause] {
          std::this_thread::sleep_for(pause);
          process.kill();
        }) {}
  ~KillLater() { thread_.join(); }
  KillLater(const KillLater&) = delete;
  KillLater& operator=(const KillLater&) = delete;

 private:
  std::thread thread_;
};

enum class Pending { kReceive, kSend, kRead, kWrite };

struct CrashCase {
  const char* name;
  bool peer_serves;  // otherwise the peer is the client and this process serves
  Pending pending;
  // The peer is stopped before the first transfer, so that a transfer the
  // target's progress serves (tcp) waits on it from the start.
  bool peer_stopped_first = false;
};

void PrintTo(const CrashCase& c, std::ostream* out) { *out << c.name; }

class PeerKilled : public OverProvider<std::tuple<Provider, CrashCase>> {};

// Large enough that a transfer takes a while, so the kill finds one under way.
constexpr std::size_t kCrashRegion = 64u << 20;
constexpr int kMostTransfers = 100;

TEST_P(PeerKilled, CallInProgressFailsThenEveryCallFailsAtOnce) {
  const CrashCase c = std::get<1>(GetParam());
  const std::size_t size = c.pending == Pending::kReceive ? 4096 : kCrashRegion;
  TestBuffer local(size, false);
  ASSERT_TRUE(local.ok());
  Peer peer;
  ASSERT_TRUE(start_peer(c.peer_serves, peer, size, 1, false));
  MemoryRegion* region = peer.connection->register_region(local.data(), size);
  ASSERT_NE(region, nullptr);
  Connection& connection = *peer.connection;

  std::int32_t status = 0;
  int transfers = 0;
  {
    if (c.peer_stopped_first) ::kill(peer.process().pid(), SIGSTOP);
    KillLater killer(peer.process(), std::chrono::milliseconds(150));
    if (c.pending == Pending::kReceive) {
      std::uint8_t byte = 0;
      status = connection.recv_all(&byte, 1);
    } else if (c.pending == Pending::kSend) {
      // More than the socket buffers hold, to a peer that no longer reads.
      std::uint8_t stall = cvt_multiprocess::kStall;
      status = connection.send_all(&stall, 1);
      if (status == 0) status = connection.send_all(local.data(), size);
    } else {
      for (; status == 0 && transfers < kMostTransfers; ++transfers) {
        status = transfer(c.pending == Pending::kRead, connection, local.data(), size, region, peer.region.addr,
                          peer.region.rkey);
      }
    }
  }
  ProcessEnd end = peer.process().wait(kExitLimit);
  ASSERT_TRUE(!end.exited && end.signal == SIGKILL) << "the peer was to die by SIGKILL, not " << end.describe();

  // The peer's death ends the call, not one of this end's time limits
  // (-ETIMEDOUT), and every call reports it alike, whatever the provider and
  // however the transfer learnt of it: its operation failing, the link going
  // down while it waits, or the link found down as it starts.
  EXPECT_EQ(status, -ECONNRESET) << "after " << transfers << " transfers";

  // Once the end is known, nothing waits on the dead peer again.
  std::uint8_t byte = 0;
  const struct {
    const char* call;
    std::int32_t status;
    std::int32_t expected;
  } later[] = {
      {"read", connection.read(local.data(), 16, region, peer.region.addr, peer.region.rkey), -ENOTCONN},
      {"write", connection.write(local.data(), 16, region, peer.region.addr, peer.region.rkey), -ENOTCONN},
      {"send_all", connection.send_all(&byte, 1), -ECONNRESET},
      {"recv_all", connection.recv_all(&byte, 1), -ECONNRESET},
  };
  for (const auto& call : later) EXPECT_EQ(call.status, call.expected) << call.call << " after the peer died";
}

const CrashCase kCrashCases[] = {
    {"ClientInRecvAll", true, Pending::kReceive},
    {"ClientInSendAll", true, Pending::kSend},
    {"ClientReading", true, Pending::kRead},
    {"ClientWriting", true, Pending::kWrite},
    {"ServerInRecvAll", false, Pending::kReceive},
    {"ServerInSendAll", false, Pending::kSend},
    {"ServerReading", false, Pending::kRead},
    {"ServerWriting", false, Pending::kWrite},
    {"ClientWritingToAStoppedPeer", true, Pending::kWrite, true},
    {"ServerReadingFromAStoppedPeer", false, Pending::kRead, true},
};

std::string crash_case_name(const ::testing::TestParamInfo<std::tuple<Provider, CrashCase>>& param) {
  return std::get<1>(param.param).name + over(std::get<0>(param.param));
}

INSTANTIATE_TEST_SUITE_P(Crashes, PeerKilled,
                         ::testing::Combine(::testing::ValuesIn(kProviders), ::testing::ValuesIn(kCrashCases)),
                         crash_case_name);

// ---- transfers an application only tests ----

// With the progress thread, a posted transfer completes with nothing but
// test() from the application: the thread must collect the completions of an
// end that no caller drives, which over tcp's shared wait set is woken only
// for completions it went to sleep awaiting.
class PostedTransfers : public OverProvider<Provider> {
 protected:
  void adjust(Settings& settings) const override { settings.progress = ProgressMode::kThread; }
};

TEST_P(PostedTransfers, CompleteWhileTheApplicationOnlyTests) {
  constexpr std::size_t kRequests = 64;
  constexpr std::size_t kBytes = 1000;
  TestBuffer local(kRequests * kBytes, false);
  ASSERT_TRUE(local.ok());
  Peer peer;
  ASSERT_TRUE(start_peer(true, peer, local.size(), 1, false));
  MemoryRegion* region = peer.connection->register_region(local.data(), local.size());
  ASSERT_NE(region, nullptr);
  local.fill(42);
  std::vector<TransferHandle> handles(kRequests);
  for (std::size_t i = 0; i < kRequests; ++i) {
    ASSERT_EQ(peer.connection->post_write(local.at(i * kBytes), kBytes, region, peer.region.addr + i * kBytes,
                                          peer.region.rkey, &handles[i]),
              0);
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  std::size_t done = 0;
  while (done < kRequests && std::chrono::steady_clock::now() < until) {
    done = 0;
    for (TransferHandle handle : handles) done += peer.connection->test(handle) == 0;
  }
  EXPECT_EQ(done, kRequests) << "requests done after 5 s of test() alone";
  for (TransferHandle handle : handles) EXPECT_EQ(peer.connection->release(handle), 0);
  // What was written is what the peer holds.
  TestBuffer back(local.size(), false);
  MemoryRegion* back_region = peer.connection->register_region(back.data(), back.size());
  ASSERT_NE(back_region, nullptr);
  ASSERT_EQ(peer.connection->read(back.data(), back.size(), back_region, peer.region.addr, peer.region.rkey), 0);
  EXPECT_TRUE(back.contents() == local.contents());
  peer.connection->deregister_region(back_region);
  peer.connection->deregister_region(region);
  expect_clean_quit(peer);
}

INSTANTIATE_TEST_SUITE_P(Providers, PostedTransfers, ::testing::ValuesIn(kProviders), provider_name);

// ---- a peer that dies with many transfers outstanding ----

constexpr std::size_t kOutstandingRequests = 1000;
constexpr std::size_t kOutstandingBytes = 64 * 1024;
// The peer's death, not a time limit, ends every handle, and soon.
constexpr auto kHandlesEndWithin = std::chrono::milliseconds(1000);

// Returns once the kernel has stopped the process, so that it serves nothing
// from then on; false if it did not stop within the limit.
bool stopped(pid_t pid, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  do {
    std::ifstream stat(path);
    std::string line;
    std::getline(stat, line);
    // The state follows the command name, which is in parentheses.
    const std::size_t close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'T') return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  } while (std::chrono::steady_clock::now() < until);
  return false;
}

struct OutstandingCase {
  bool peer_serves;
  bool peer_stopped_first;  // so that nothing completes before the kill
};

void PrintTo(const OutstandingCase& c, std::ostream* out) {
  *out << (c.peer_serves ? "peer serves" : "peer connects") << (c.peer_stopped_first ? ", stopped first" : "");
}

class PeerKilledWithTransfersOutstanding : public OverProvider<std::tuple<Provider, OutstandingCase>> {};

TEST_P(PeerKilledWithTransfersOutstanding, EveryHandleEndsAtOnceThenEveryCallFails) {
  const OutstandingCase c = std::get<1>(GetParam());
  const std::size_t size = kOutstandingRequests * kOutstandingBytes;
  TestBuffer local(size, false);
  ASSERT_TRUE(local.ok());
  Peer peer;
  ASSERT_TRUE(start_peer(c.peer_serves, peer, size, 1, false));
  MemoryRegion* region = peer.connection->register_region(local.data(), size);
  ASSERT_NE(region, nullptr);
  Connection& connection = *peer.connection;
  if (c.peer_stopped_first) {
    ASSERT_EQ(::kill(peer.process().pid(), SIGSTOP), 0);
    ASSERT_TRUE(stopped(peer.process().pid(), kStartLimit)) << "the peer did not stop";
  }

  std::vector<TransferHandle> handles(kOutstandingRequests);
  for (std::size_t i = 0; i < handles.size(); ++i) {
    const std::size_t at = i * kOutstandingBytes;
    const std::int32_t status =
        i % 2 == 0 ? connection.post_write(local.at(at), kOutstandingBytes, region, peer.region.addr + at,
                                           peer.region.rkey, &handles[i])
                   : connection.post_read(local.at(at), kOutstandingBytes, region, peer.region.addr + at,
                                          peer.region.rkey, &handles[i]);
    ASSERT_EQ(status, 0) << "posting request " << i;
  }
  peer.process().kill();
  const auto killed = std::chrono::steady_clock::now();
  std::vector<std::int32_t> statuses;
  for (TransferHandle handle : handles) {
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - killed);
    const auto left = std::max<std::chrono::milliseconds::rep>(0, (kHandlesEndWithin - spent).count());
    statuses.push_back(connection.wait(handle, static_cast<std::uint32_t>(left)));
  }
  const auto took = std::chrono::steady_clock::now() - killed;
  ProcessEnd end = peer.process().wait(kExitLimit);
  ASSERT_TRUE(!end.exited && end.signal == SIGKILL) << "the peer was to die by SIGKILL, not " << end.describe();

  EXPECT_LE(took, kHandlesEndWithin + std::chrono::milliseconds(100)) << "handles outlived the peer this long";
  std::size_t failed = 0;
  for (std::size_t i = 0; i < statuses.size(); ++i) {
    if (statuses[i] == 0) continue;
    ++failed;
    // Just the first of a kind, or a thousand lines say one thing.
    if (statuses[i] != -ECONNRESET) {
      ADD_FAILURE() << "request " << i << " ended with " << statuses[i] << ", not the peer's death";
      break;
    }
  }
  // Cross-memory attach needs nothing of the target's CPU: a stopped peer
  // is served all the same. Elsewhere the target's progress moves the bytes.
  const bool target_takes_part = connection.link_name() != "cma";
  if (c.peer_stopped_first && target_takes_part) {
    EXPECT_EQ(failed, statuses.size()) << "requests to a stopped peer that completed";
  } else if (c.peer_stopped_first) {
    EXPECT_EQ(failed, 0u) << "requests to a stopped peer that its link should have served";
  }

  // Once the end is known, nothing waits on the dead peer again; the failed
  // handles keep their outcome until released.
  TransferHandle untouched{0x0123456789abcdefull};
  if (failed == 0) {
    // Every request completed before the kill, so no handle told of it, and
    // this end may not have seen the peer go yet: a later call tells, soon.
    std::int32_t status = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (status == 0 && std::chrono::steady_clock::now() < until) {
      status = connection.write(local.data(), 16, region, peer.region.addr, peer.region.rkey);
    }
    EXPECT_TRUE(status == -ECONNRESET || status == -ENOTCONN) << status;
  }
  EXPECT_EQ(connection.post_write(local.data(), 16, region, peer.region.addr, peer.region.rkey, &untouched),
            -ENOTCONN);
  EXPECT_EQ(connection.post_read(local.data(), 16, region, peer.region.addr, peer.region.rkey, &untouched),
            -ENOTCONN);
  EXPECT_EQ(untouched.id, 0x0123456789abcdefull);
  EXPECT_EQ(connection.read(local.data(), 16, region, peer.region.addr, peer.region.rkey), -ENOTCONN);
  std::size_t changed = 0;
  std::size_t unreleased = 0;
  for (std::size_t i = 0; i < handles.size(); ++i) {
    if (connection.test(handles[i]) != statuses[i]) ++changed;
    if (connection.release(handles[i]) != 0) ++unreleased;
  }
  EXPECT_EQ(changed, 0u) << "handles whose outcome changed";
  EXPECT_EQ(unreleased, 0u) << "ended handles that could not be released";
}

const OutstandingCase kOutstandingCases[] = {{true, false}, {true, true}, {false, false}, {false, true}};

std::string outstanding_case_name(const ::testing::TestParamInfo<std::tuple<Provider, OutstandingCase>>& param) {
  const auto& [provider, c] = param.param;
  return std::string(c.peer_serves ? "PeerServes" : "PeerConnects") + (c.peer_stopped_first ? "Stopped" : "Running") +
         over(provider);
}

INSTANTIATE_TEST_SUITE_P(Outstanding, PeerKilledWithTransfersOutstanding,
                         ::testing::Combine(::testing::ValuesIn(kProviders), ::testing::ValuesIn(kOutstandingCases)),
                         outstanding_case_name);

// ---- accesses the peer never allowed ----

constexpr std::size_t kRefusedRegion = 4096;
constexpr std::uint64_t kTargetSeed = 2;
constexpr std::uint64_t kBystanderSeed = 3;
constexpr std::uint64_t kLocalSeed = 4;
constexpr std::uint64_t kPeerSeedOfExposed = 6;

enum class Aim {
  kTarget,    // the region the target peer published on this connection
  kReleased,  // the same, after the target released it
  kOtherPeer,  // a region another peer published on another connection
};

struct RefusedCase {
  const char* name;
  Aim aim;
  std::int64_t shift;      // added to the region's address
  std::uint32_t key_flip;  // xored into its key
  std::size_t size;
};

void PrintTo(const RefusedCase& c, std::ostream* out) { *out << c.name; }

using RefusedParam = std::tuple<Provider, bool, RefusedCase>;  // provider, read, case

class RefusedAcrossProcesses : public OverProvider<RefusedParam> {};

TEST_P(RefusedAcrossProcesses, FailsAndNoPeerByteChanges) {
  const auto [provider, is_read, c] = GetParam();
  // Room for the largest refused size, so the local side never is the reason.
  TestBuffer local(2 * kRefusedRegion, false);
  ASSERT_TRUE(local.ok());
  const std::vector<std::uint8_t> local_bytes = seeded_bytes(local.size(), kLocalSeed);
  local.store(local_bytes);
  Peer target;
  Peer bystander;
  ASSERT_TRUE(start_serving_peer(target, kRefusedRegion, kTargetSeed, ""));
  ASSERT_TRUE(start_serving_peer(bystander, kRefusedRegion, kBystanderSeed, ""));
  MemoryRegion* target_local = target.connection->register_region(local.data(), local.size());
  MemoryRegion* bystander_local = bystander.connection->register_region(local.data(), local.size());
  ASSERT_NE(target_local, nullptr);
  ASSERT_NE(bystander_local, nullptr);
  if (c.aim == Aim::kReleased) {
    ASSERT_EQ(cvt_multiprocess::request_deregister(*target.connection), 0);
  }

  const Descriptor aim = c.aim == Aim::kOtherPeer ? bystander.region : target.region;
  EXPECT_EQ(transfer(is_read, *target.connection, local.data(), c.size, target_local,
                     aim.addr + static_cast<std::uint64_t>(c.shift), aim.rkey ^ c.key_flip),
            -EACCES);

  EXPECT_TRUE(local.contents() == local_bytes) << "a refused read wrote local memory";
  EXPECT_TRUE(peer_bytes(target, kRefusedRegion) == seeded_bytes(kRefusedRegion, kTargetSeed))
      << "the target's region changed";
  EXPECT_TRUE(peer_bytes(bystander, kRefusedRegion) == seeded_bytes(kRefusedRegion, kBystanderSeed))
      << "the other peer's region changed";
  // A refusal ends nothing: both descriptors are good on their own connections.
  if (c.aim != Aim::kReleased) {
    EXPECT_EQ(target.connection->read(local.data(), 16, target_local, target.region.addr, target.region.rkey), 0);
  }
  EXPECT_EQ(bystander.connection->read(local.data(), 16, bystander_local, bystander.region.addr,
                                       bystander.region.rkey),
            0);
  expect_clean_quit(target);
  expect_clean_quit(bystander);
}

const RefusedCase kRefusedCases[] = {
    {"WrongKey", Aim::kTarget, 0, 0x5a5a5a5a, 16},
    {"PastTheEnd", Aim::kTarget, kRefusedRegion - 8, 0, 16},
    {"BeforeTheStart", Aim::kTarget, -8, 0, 16},
    {"LongerThanTheRegion", Aim::kTarget, 0, 0, kRefusedRegion + 1},
    {"ReleasedRegion", Aim::kReleased, 0, 0, 16},
    {"RegionOfAnotherConnection", Aim::kOtherPeer, 0, 0, 16},
};

// The name of a (provider, read or write, case) parameter.
template <typename Param>
std::string direction_case_name(const ::testing::TestParamInfo<Param>& param) {
  const auto& [provider, is_read, c] = param.param;
  return std::string(is_read ? "Read" : "Write") + c.name + over(provider);
}

INSTANTIATE_TEST_SUITE_P(KeysAndBounds, RefusedAcrossProcesses,
                         ::testing::Combine(::testing::ValuesIn(kProviders), ::testing::Bool(),
                                            ::testing::ValuesIn(kRefusedCases)),
                         direction_case_name<RefusedParam>);

// ---- memory of every kind the peer may register ----

constexpr std::size_t kExposedRegion = 3 * 4096 + 100;

struct ExposedCase {
  const char* name;
  const char* kind;        // of the peer's memory, as cvt_peer names it
  bool writable;           // the peer's region takes writes
};

void PrintTo(const ExposedCase& c, std::ostream* out) { *out << c.name; }

using ExposedParam = std::tuple<Provider, bool, ExposedCase>;  // provider, read, case

class ExposedMemory : public OverProvider<ExposedParam> {};

// Whatever the peer registered, an access either moves the bytes or is
// refused before anything is sent; the peer lives on and its connection
// stays usable.
TEST_P(ExposedMemory, AccessMovesTheBytesOrIsRefusedAndThePeerLives) {
  const auto [provider, is_read, c] = GetParam();
  TestBuffer local(kExposedRegion, false);
  ASSERT_TRUE(local.ok());
  const std::vector<std::uint8_t> local_bytes = seeded_bytes(kExposedRegion, kLocalSeed);
  const std::vector<std::uint8_t> peer_seeded = seeded_bytes(kExposedRegion, kPeerSeedOfExposed);
  local.store(local_bytes);
  Peer peer;
  ASSERT_TRUE(start_serving_peer(peer, kExposedRegion, kPeerSeedOfExposed, c.kind));
  MemoryRegion* region = peer.connection->register_region(local.data(), kExposedRegion);
  ASSERT_NE(region, nullptr);

  const std::int32_t expected = is_read || c.writable ? 0 : -EACCES;
  EXPECT_EQ(transfer(is_read, *peer.connection, local.data(), kExposedRegion, region, peer.region.addr,
                     peer.region.rkey),
            expected);
  const bool moved = expected == 0;
  EXPECT_TRUE(local.contents() == (is_read && moved ? peer_seeded : local_bytes));
  EXPECT_TRUE(peer_bytes(peer, kExposedRegion) == (!is_read && moved ? local_bytes : peer_seeded));
  // The connection carries on: a read of what the peer holds now.
  EXPECT_EQ(peer.connection->read(local.data(), 16, region, peer.region.addr, peer.region.rkey), 0);
  expect_clean_quit(peer);
}

const ExposedCase kExposedCases[] = {
    {"Heap", "", true},
    {"Gpu", "gpu", true},
    {"SharedFileMapping", "sharedfile", true},
    {"ReadOnlyMapping", "readonly", false},
    {"LibraryShared", "shared", true},
};

INSTANTIATE_TEST_SUITE_P(Kinds, ExposedMemory,
                         ::testing::Combine(::testing::ValuesIn(kProviders), ::testing::Bool(),
                                            ::testing::ValuesIn(kExposedCases)),
                         direction_case_name<ExposedParam>);

// ---- deregistration racing the peer's writes ----

constexpr std::size_t kChurnRegion = 64 * 1024;
constexpr std::uint32_t kChurnRounds = 200;
// Far above a healthy write, far below the operation limit a lost access
// would wait out.
constexpr auto kStall = std::chrono::milliseconds(250);

// The peer deregisters each region while this end writes to it: every write
// lands before deregistration returns or is refused at once, nothing lands
// after, and the connection survives every round.
class DeregistrationRace : public OverProvider<Provider> {};

TEST_P(DeregistrationRace, WritesLandBeforeOrAreRefusedAndTheConnectionLives) {
  TestBuffer local(kChurnRegion, false);
  ASSERT_TRUE(local.ok());
  local.store(std::vector<std::uint8_t>(kChurnRegion, 0xab));
  Peer peer;
  ASSERT_TRUE(start_serving_peer(peer, kChurnRegion, kPeerSeedOfExposed, ""));
  MemoryRegion* region = peer.connection->register_region(local.data(), kChurnRegion);
  ASSERT_NE(region, nullptr);
  const std::uint8_t command = cvt_multiprocess::kChurn;
  ASSERT_EQ(peer.connection->send_all(&command, 1), 0);
  ASSERT_EQ(peer.connection->send_all(&kChurnRounds, sizeof kChurnRounds), 0);

  auto slowest = std::chrono::steady_clock::duration::zero();
  int landed = 0;
  for (std::uint32_t round = 0; round < kChurnRounds; ++round) {
    Descriptor published{};
    ASSERT_EQ(peer.connection->recv_all(&published, sizeof published), 0) << "round " << round;
    for (;;) {
      const auto start = std::chrono::steady_clock::now();
      const std::int32_t status = peer.connection->write(local.data(), kChurnRegion, region, published.addr,
                                                         published.rkey);
      slowest = std::max(slowest, std::chrono::steady_clock::now() - start);
      if (status != 0) {
        ASSERT_EQ(status, -EACCES) << "round " << round;
        break;
      }
      ++landed;
    }
  }
  std::uint8_t stayed_clear = 0;
  ASSERT_EQ(peer.connection->recv_all(&stayed_clear, 1), 0);
  EXPECT_EQ(stayed_clear, 1) << "a write landed after deregistration returned";
  EXPECT_LT(slowest, kStall) << "a write stalled";
  EXPECT_GT(landed, 0);
  expect_clean_quit(peer);
}

INSTANTIATE_TEST_SUITE_P(Providers, DeregistrationRace, ::testing::ValuesIn(kProviders), provider_name);

// ---- withdrawal needs nothing of the peer ----

// This end's memory of each kind, as the peer's writes reach it: by
// cross-memory attach, through the runtime's handle, or mapped.
enum class TargetMemory { kHeap, kGpu, kShared };

void PrintTo(TargetMemory kind, std::ostream* out) {
  *out << (kind == TargetMemory::kHeap ? "Heap" : kind == TargetMemory::kGpu ? "Gpu" : "Shared");
}

class TargetBuffer {
 public:
  TargetBuffer(TargetMemory kind, std::size_t size) : size_(size) {
    if (kind == TargetMemory::kShared) {
      shared_ = corvane::transport::SharedBuffer::allocate(size);
    } else {
      buffer_ = std::make_unique<TestBuffer>(size, kind == TargetMemory::kGpu);
    }
  }
  bool ok() const { return shared_ != nullptr || (buffer_ && buffer_->ok()); }
  void* data() const { return shared_ ? shared_->data() : buffer_->data(); }
  void fill(std::uint8_t value) {
    if (shared_) {
      std::fill_n(static_cast<std::uint8_t*>(shared_->data()), size_, value);
    } else {
      buffer_->store(std::vector<std::uint8_t>(size_, value));
    }
  }
  std::vector<std::uint8_t> contents() const {
    if (buffer_) return buffer_->contents();
    const auto* first = static_cast<const std::uint8_t*>(shared_->data());
    return std::vector<std::uint8_t>(first, first + size_);
  }

 private:
  std::size_t size_;
  std::unique_ptr<TestBuffer> buffer_;
  std::unique_ptr<corvane::transport::SharedBuffer> shared_;
};

using WithdrawalParam = std::tuple<Provider, TargetMemory>;

std::string withdrawal_name(const ::testing::TestParamInfo<WithdrawalParam>& param) {
  std::ostringstream name;
  PrintTo(std::get<1>(param.param), &name);
  return name.str() + over(std::get<0>(param.param));
}

// Over the intra-host link this end withdraws its region by itself, whatever
// the peer does meanwhile: the peer calls nothing of the library, or dies
// in the middle of a copy, or this end's connection goes.
class WithdrawnByTheTarget : public OverProvider<WithdrawalParam> {
 protected:
  // The peer drives progress only inside its own calls.
  std::vector<std::string> peer_settings() const override { return {"CVT_PROGRESS=caller"}; }

  // A peer whose region, of `size` bytes, it writes into this end's; skipped
  // where the link needs the peer to release a region.
  ::testing::AssertionResult start_writer(Peer& peer, std::size_t size, TargetBuffer& target,
                                          MemoryRegion** region) {
    if (!target.ok()) return ::testing::AssertionFailure() << "no target memory";
    target.fill(0);
    ::testing::AssertionResult started = start_serving_peer(peer, size, kPeerSeedOfExposed, "");
    if (!started) return started;
    *region = peer.connection->register_region(target.data(), size);
    if (*region == nullptr) return ::testing::AssertionFailure() << "registering the target failed";
    published_ = Descriptor{reinterpret_cast<std::uintptr_t>(target.data()), peer.connection->get_remote_key(*region), 0};
    return ::testing::AssertionSuccess();
  }
  // Has the peer write into the target over and over (kWriteOn); returns
  // once it has begun.
  ::testing::AssertionResult start_writing_on(Peer& peer) {
    const std::uint8_t command = cvt_multiprocess::kWriteOn;
    std::uint8_t started = 0;
    if (peer.connection->send_all(&command, 1) != 0 || peer.connection->send_all(&published_, sizeof published_) != 0 ||
        peer.connection->recv_all(&started, 1) != 0) {
      return ::testing::AssertionFailure() << "the peer did not begin writing";
    }
    return ::testing::AssertionSuccess();
  }
  Descriptor published_{};
};

TEST_P(WithdrawnByTheTarget, WhilePeerCallsNothingItsNextWriteIsRefused) {
  constexpr std::size_t kSize = 64 * 1024;
  // Far longer than a withdrawal; a withdrawal that waits for the peer
  // takes all of it.
  constexpr std::uint32_t kIdleMs = 800;
  TargetBuffer target(std::get<1>(GetParam()), kSize);
  Peer peer;
  MemoryRegion* region = nullptr;
  ASSERT_TRUE(start_writer(peer, kSize, target, &region));
  Connection& connection = *peer.connection;
  if (connection.link_name() != "cma") GTEST_SKIP() << "over libfabric only the peer's progress releases a region";
  const std::uint8_t command = cvt_multiprocess::kWriteTwice;
  const cvt_multiprocess::WriteOrder order{published_, kIdleMs, 0};
  ASSERT_EQ(connection.send_all(&command, 1), 0);
  ASSERT_EQ(connection.send_all(&order, sizeof order), 0);
  std::int32_t status = -1;
  ASSERT_EQ(connection.recv_all(&status, sizeof status), 0);
  ASSERT_EQ(status, 0) << "the peer's first write failed";
  EXPECT_TRUE(target.contents() == seeded_bytes(kSize, kPeerSeedOfExposed)) << "the first write did not land";

  const auto start = std::chrono::steady_clock::now();
  connection.deregister_region(region);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::milliseconds(kIdleMs / 2)) << "the withdrawal waited for the peer";
  target.fill(0xee);

  ASSERT_EQ(connection.recv_all(&status, sizeof status), 0);
  EXPECT_EQ(status, -EACCES) << "the peer's write after the withdrawal";
  const std::vector<std::uint8_t> after = target.contents();
  EXPECT_TRUE(std::all_of(after.begin(), after.end(), [](std::uint8_t b) { return b == 0xee; }))
      << "a byte landed after deregistration returned";
  // Nothing ended: the connection serves the peer's commands.
  EXPECT_TRUE(peer_bytes(peer, kSize) == seeded_bytes(kSize, kPeerSeedOfExposed));
  expect_clean_quit(peer);
}

TEST_P(WithdrawnByTheTarget, PeerKilledMidCopyDoesNotHoldDeregistrationUp) {
  // Large enough that the writes are copies nearly all the time, so the
  // kill finds one under way, counted on the region.
  constexpr std::size_t kSize = 64u << 20;
  TargetBuffer target(std::get<1>(GetParam()), kSize);
  Peer peer;
  MemoryRegion* region = nullptr;
  ASSERT_TRUE(start_writer(peer, kSize, target, &region));
  Connection& connection = *peer.connection;
  if (connection.link_name() != "cma") GTEST_SKIP() << "over libfabric only the peer's progress releases a region";
  ASSERT_TRUE(start_writing_on(peer));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  peer.process().kill();
  ProcessEnd end = peer.process().wait(kExitLimit);
  ASSERT_TRUE(!end.exited && end.signal == SIGKILL) << end.describe();

  const auto start = std::chrono::steady_clock::now();
  connection.deregister_region(region);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500))
      << "deregistration waited on a dead peer's copy";
}

TEST_P(WithdrawnByTheTarget, DestroyedConnectionLetsNothingLandAfter) {
  constexpr std::size_t kSize = 1u << 20;
  TargetBuffer target(std::get<1>(GetParam()), kSize);
  Peer peer;
  MemoryRegion* region = nullptr;
  ASSERT_TRUE(start_writer(peer, kSize, target, &region));
  if (peer.connection->link_name() != "cma") GTEST_SKIP() << "over libfabric the target's provider cuts the copies";
  ASSERT_TRUE(start_writing_on(peer));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  peer.connection.reset();
  target.fill(0xee);
  // The peer's next write, or its own end, comes well within this.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const std::vector<std::uint8_t> after = target.contents();
  EXPECT_TRUE(std::all_of(after.begin(), after.end(), [](std::uint8_t b) { return b == 0xee; }))
      << "a byte landed after the connection was destroyed";
  ProcessEnd end = peer.process().wait(kExitLimit);
  EXPECT_TRUE(end.exited_with(cvt_multiprocess::kExitCheckFailed)) << "the peer's writes did not fail: " << end.describe();
}

INSTANTIATE_TEST_SUITE_P(CrossMemory, WithdrawnByTheTarget,
                         ::testing::Combine(::testing::Values(kProviders[0]),
                                            ::testing::Values(TargetMemory::kHeap, TargetMemory::kGpu,
                                                              TargetMemory::kShared)),
                         withdrawal_name);

// ---- notifications after the data ----

struct NoteCase {
  const char* name;
  std::uint32_t blocks;  // per post
  std::uint32_t block_bytes;
  const char* peer_memory;  // cvt_peer's kind
};
void PrintTo(const NoteCase& c, std::ostream* out) { *out << c.name; }

class NotificationsAcrossProcesses : public OverProvider<std::tuple<Provider, NoteCase>> {};

// Posts of scattered blocks into the peer's region, several in flight, each
// with a notification naming its blocks: the peer checks them the moment the
// notification arrives, and that the notifications come in post order.
TEST_P(NotificationsAcrossProcesses, EachFindsItsPostsBlocksInPlace) {
  const NoteCase c = std::get<1>(GetParam());
  constexpr std::uint32_t kPosts = 16;
  constexpr std::size_t kInFlight = 4;
  const std::size_t post_bytes = std::size_t{c.blocks} * c.block_bytes;
  const std::size_t size = kPosts * post_bytes;
  TestBuffer local(size, false);
  ASSERT_TRUE(local.ok());
  Peer peer;
  ASSERT_TRUE(start_serving_peer(peer, size, kPeerSeedOfExposed, c.peer_memory));
  Connection& connection = *peer.connection;
  MemoryRegion* region = connection.register_region(local.data(), size);
  ASSERT_NE(region, nullptr);
  // Post p's block b lands in slot b * kPosts + p, so a post's blocks are
  // scattered and no two posts share a slot.
  std::vector<std::uint8_t> source(size);
  std::vector<std::vector<cvt_multiprocess::NotedBlock>> blocks(kPosts);
  for (std::uint32_t p = 0; p < kPosts; ++p) {
    for (std::uint32_t b = 0; b < c.blocks; ++b) {
      const std::uint64_t slot = std::uint64_t{b} * kPosts + p;
      const std::uint32_t seed = 100 + p * c.blocks + b;
      const std::vector<std::uint8_t> bytes = seeded_bytes(c.block_bytes, seed);
      std::copy(bytes.begin(), bytes.end(), source.begin() + static_cast<std::ptrdiff_t>(slot * c.block_bytes));
      blocks[p].push_back({slot * c.block_bytes, c.block_bytes, seed});
    }
  }
  local.store(source);
  const std::uint8_t command = cvt_multiprocess::kCheckNotes;
  ASSERT_EQ(connection.send_all(&command, 1), 0);
  ASSERT_EQ(connection.send_all(&kPosts, sizeof kPosts), 0);

  std::vector<TransferHandle> in_flight;
  for (std::uint32_t p = 0; p < kPosts; ++p) {
    std::vector<TransferRequest> requests;
    for (const cvt_multiprocess::NotedBlock& block : blocks[p]) {
      const std::uint8_t* from = local.at(block.offset);
      requests.push_back(TransferRequest::write(from, block.length, region, peer.region.addr + block.offset,
                                                peer.region.rkey));
    }
    std::vector<std::uint8_t> note(sizeof(cvt_multiprocess::NoteHeader) +
                                   blocks[p].size() * sizeof(cvt_multiprocess::NotedBlock));
    const cvt_multiprocess::NoteHeader header{p, c.blocks};
    std::memcpy(note.data(), &header, sizeof header);
    std::memcpy(note.data() + sizeof header, blocks[p].data(), blocks[p].size() * sizeof(cvt_multiprocess::NotedBlock));
    TransferHandle handle{};
    ASSERT_EQ(connection.post(requests.data(), requests.size(), &handle, note.data(),
                              static_cast<std::uint32_t>(note.size())),
              0)
        << "post " << p;
    in_flight.push_back(handle);
    if (in_flight.size() == kInFlight || p + 1 == kPosts) {
      for (TransferHandle done : in_flight) {
        EXPECT_EQ(connection.wait(done, 20000), 0);
        EXPECT_EQ(connection.release(done), 0);
      }
      in_flight.clear();
    }
  }
  cvt_multiprocess::NoteReport report{};
  ASSERT_EQ(connection.recv_all(&report, sizeof report), 0);
  EXPECT_EQ(report.received, kPosts);
  EXPECT_EQ(report.misordered, 0u) << "notifications out of post order";
  EXPECT_EQ(report.early, 0u) << "notifications that came before their data";
  expect_clean_quit(peer);
}

const NoteCase kNoteCases[] = {{"OneLargeBlockHeap", 1, 256 * 1024, ""},
                               {"ManySmallBlocksHeap", 64, 4096, ""},
                               {"ManyBlocksGpu", 32, 16 * 1024, "gpu"},
                               {"ManyBlocksShared", 32, 16 * 1024, "shared"}};
static_assert(64 <= cvt_multiprocess::kMostNotedBlocks, "a notification names every block of its post");

INSTANTIATE_TEST_SUITE_P(Notes, NotificationsAcrossProcesses,
                         ::testing::Combine(::testing::ValuesIn(kProviders), ::testing::ValuesIn(kNoteCases)),
                         [](const ::testing::TestParamInfo<std::tuple<Provider, NoteCase>>& param) {
                           return std::string(std::get<1>(param.param).name) + over(std::get<0>(param.param));
                         });

// ---- memory the peer unmapped while it was registered ----

// The application's error, which must harm neither process: over
// cross-memory attach the initiator's copy fails with -EFAULT, and the
// connection stays up. Elsewhere the target's provider would touch the
// memory itself, the application's error as on any adapter: not tried there.
// So would the target's own copies from the intra-host link's request ring,
// which the target turns off (CVT_INTRA_HOST_RING=0) when it may do this.
class UnmappedTarget : public OverProvider<Provider> {
  std::vector<std::string> peer_settings() const override { return {"CVT_INTRA_HOST_RING=0"}; }
};

TEST_P(UnmappedTarget, TransfersFailWithEfaultAndBothProcessesLiveOn) {
  constexpr std::size_t kSize = 64 * 1024;
  TestBuffer local(kSize, false);
  ASSERT_TRUE(local.ok());
  Peer peer;
  ASSERT_TRUE(start_serving_peer(peer, kSize, kPeerSeedOfExposed, "anonymous"));
  Connection& connection = *peer.connection;
  if (connection.link_name() != "cma") GTEST_SKIP() << "the target's provider would touch the unmapped memory";
  MemoryRegion* region = connection.register_region(local.data(), kSize);
  ASSERT_NE(region, nullptr);
  ASSERT_EQ(connection.read(local.data(), kSize, region, peer.region.addr, peer.region.rkey), 0);

  std::uint8_t command = cvt_multiprocess::kUnmap;
  ASSERT_EQ(connection.send_all(&command, 1), 0);
  ASSERT_EQ(connection.recv_all(&command, 1), 0);
  ASSERT_EQ(command, 1) << "the peer did not unmap its memory";
  for (bool is_read : {true, false}) {
    EXPECT_EQ(transfer(is_read, connection, local.data(), kSize, region, peer.region.addr, peer.region.rkey), -EFAULT)
        << (is_read ? "read" : "write");
    TransferHandle handle{};
    const std::int32_t posted =
        is_read ? connection.post_read(local.data(), 16, region, peer.region.addr, peer.region.rkey, &handle)
                : connection.post_write(local.data(), 16, region, peer.region.addr, peer.region.rkey, &handle);
    ASSERT_EQ(posted, 0) << "the connection ended";
    EXPECT_EQ(connection.wait(handle, 1000), -EFAULT);
    EXPECT_EQ(connection.release(handle), 0);
  }
  // A failed post's notification never goes; the next one does.
  const TransferRequest failing{TransferRequest::kWrite, local.data(), 16, region, peer.region.addr, peer.region.rkey};
  TransferHandle noted{};
  ASSERT_EQ(connection.post(&failing, 1, &noted, "failed", 6), 0);
  EXPECT_EQ(connection.wait(noted, 1000), -EFAULT);
  EXPECT_EQ(connection.release(noted), 0);
  ASSERT_EQ(connection.notify("after", 5), 0);
  EXPECT_EQ(connection.counters().failed_bad_address, 5u) << "two blocking transfers and three posts failed";
  command = cvt_multiprocess::kNextNote;
  ASSERT_EQ(connection.send_all(&command, 1), 0);
  std::uint32_t size = 0;
  ASSERT_EQ(connection.recv_all(&size, sizeof size), 0);
  ASSERT_EQ(size, 5u) << "the peer's first notification";
  char text[5];
  ASSERT_EQ(connection.recv_all(text, sizeof text), 0);
  EXPECT_EQ(std::string(text, sizeof text), "after");
  expect_clean_quit(peer);
}

INSTANTIATE_TEST_SUITE_P(CrossMemory, UnmappedTarget, ::testing::Values(kProviders[0]), provider_name);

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

INSTANTIATE_TEST_SUITE_P(CrossMemory, LibrarySharedMemory, ::testing::Values(kProviders[0]), provider_name);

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

INSTANTIATE_TEST_SUITE_P(CrossMemory, PeerGpuMemory, ::testing::Values(kProviders[0]), provider_name);

// ---- the bytes that cross ----

constexpr std::size_t kGuard = 64;
constexpr std::uint64_t kPeerSeed = 5;

struct Span {
  std::size_t bytes;
  std::size_t offset;  // past the guard, on both ends
};

void PrintTo(const Span& span, std::ostream* out) { *out << span.bytes << " bytes at " << span.offset; }

// provider, read, peer serves, peer's region on the GPU, span
using DataCase = std::tuple<Provider, bool, bool, bool, Span>;

class DataAcrossProcesses : public OverProvider<DataCase> {
 protected:
  // Filling, registering, moving and checking hundreds of MiB outlasts the
  // suite's short limit on a wait for the stream, which the peer's wait for
  // its next command and this end's receipt of the peer's report are.
  static constexpr std::size_t kLongStreamWaitBytes = 64u << 20;
  static constexpr std::chrono::seconds kLongStreamWait{60};
  bool large() const { return std::get<Span>(GetParam()).bytes >= kLongStreamWaitBytes; }
  void adjust(Settings& settings) const override {
    if (large()) settings.io_timeout = kLongStreamWait;
  }
  std::vector<std::string> peer_settings() const override {
    if (!large()) return {};
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(kLongStreamWait).count();
    return {"CVT_IO_TIMEOUT_MS=" + std::to_string(ms)};
  }
};

TEST_P(DataAcrossProcesses, ArrivesByteForByteAndNothingElseChanges) {
  const auto [provider, is_read, peer_serves, gpu, span] = GetParam();
  const std::size_t size = kGuard + span.offset + span.bytes + kGuard;
  const std::size_t at = kGuard + span.offset;
  TestBuffer local(size, false);
  ASSERT_TRUE(local.ok());
  const std::vector<std::uint8_t> local_bytes = seeded_bytes(size, kLocalSeed);
  const std::vector<std::uint8_t> remote_bytes = seeded_bytes(size, kPeerSeed);
  local.store(local_bytes);
  Peer peer;
  ASSERT_TRUE(start_peer(peer_serves, peer, size, kPeerSeed, gpu));
  MemoryRegion* region = peer.connection->register_region(local.data(), size);
  ASSERT_NE(region, nullptr);

  ASSERT_EQ(transfer(is_read, *peer.connection, local.at(at), span.bytes, region, peer.region.addr + at,
                     peer.region.rkey),
            0);

  const std::vector<std::uint8_t>& source = is_read ? remote_bytes : local_bytes;
  std::vector<std::uint8_t> expected = is_read ? local_bytes : remote_bytes;
  std::copy_n(source.begin() + static_cast<std::ptrdiff_t>(at), span.bytes,
              expected.begin() + static_cast<std::ptrdiff_t>(at));
  const std::vector<std::uint8_t> local_now = local.contents();
  const std::vector<std::uint8_t> remote_now = peer_bytes(peer, size);
  EXPECT_TRUE((is_read ? local_now : remote_now) == expected)
      << "the destination differs from the source range, or bytes around it changed";
  EXPECT_TRUE((is_read ? remote_now : local_now) == source) << "the source changed";
  expect_clean_quit(peer);
}

std::string data_case_name(const ::testing::TestParamInfo<DataCase>& info) {
  const auto [provider, is_read, peer_serves, gpu, span] = info.param;
  return std::string(is_read ? "Read" : "Write") + (peer_serves ? "FromServer" : "FromClient") +
         (gpu ? "Gpu" : "Host") + std::to_string(span.bytes) + "At" + std::to_string(span.offset) + over(provider);
}

INSTANTIATE_TEST_SUITE_P(Sizes, DataAcrossProcesses,
                         ::testing::Combine(::testing::ValuesIn(kProviders), ::testing::Bool(), ::testing::Bool(),
                                            ::testing::Bool(),
                                            ::testing::Values(Span{1, 0}, Span{1000, 3}, Span{1u << 20, 0})),
                         data_case_name);

// Writes large enough that a provider moves them in many steps, each of which
// needs the target: a target asleep between two of them stalls the write.
const Span kLargeWrites[] = {
    {8u << 20, 0},
    {64u << 20, 0},
#ifndef __SANITIZE_THREAD__
    // About a minute under ThreadSanitizer, for this case alone.
    {256u << 20, 0},
#endif
};

INSTANTIATE_TEST_SUITE_P(LargeWrites, DataAcrossProcesses,
                         ::testing::Combine(::testing::ValuesIn(kProviders), ::testing::Values(false),
                                            ::testing::Values(true), ::testing::Values(false),
                                            ::testing::ValuesIn(kLargeWrites)),
                         data_case_name);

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
                         ::testing::Combine(::testing::ValuesIn(kProviders), ::testing::ValuesIn(kTwoHostCases)),
                         two_host_case_name);

}  // namespace
