// Links between two processes on one host: which pairs of ends get
// cross-memory attach and which libfabric's shared memory, the segments the
// latter keeps in /dev/shm while they are connected, and who
// removes those segments: the owner when it closes, or, after the owner was
// killed, the next process that opens a shared-memory endpoint; and a peer
// killed while it holds one of the provider's locks in a segment.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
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
#include "support/unique_fd.h"
#include "link/fabric/segment_lock.h"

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

constexpr const char* kSegmentDirectory = "/dev/shm";
constexpr const char* kShm = "shm";
constexpr std::size_t kSize = 1u << 20;
constexpr std::uint64_t kPeerSeed = 11;
constexpr std::uint64_t kLocalSeed = 12;

// ---- what /dev/shm holds ----

// The inode number of this process's pid namespace, which segment names carry.
std::string pid_namespace() {
  char target[64] = {};
  ssize_t length = ::readlink("/proc/self/ns/pid", target, sizeof target - 1);
  const std::string text(target, length > 0 ? static_cast<std::size_t>(length) : 0);  // "pid:[4026531836]"
  const std::size_t open = text.find('[');
  const std::size_t close = text.find(']');
  if (open == std::string::npos || close == std::string::npos || close <= open + 1) return {};
  return text.substr(open + 1, close - open - 1);
}

std::string segment_prefix(pid_t pid) { return "cvt-" + pid_namespace() + "-" + std::to_string(pid) + "-"; }

// Paths of the segments that endpoints of process pid keep in /dev/shm.
std::vector<std::string> segments_of(pid_t pid) {
  std::vector<std::string> found;
  std::unique_ptr<DIR, int (*)(DIR*)> directory(::opendir(kSegmentDirectory), ::closedir);
  if (!directory) return found;
  const std::string prefix = segment_prefix(pid);
  while (const dirent* entry = ::readdir(directory.get())) {
    const std::string name = entry->d_name;
    if (name.compare(0, prefix.size(), prefix) == 0) found.push_back(std::string(kSegmentDirectory) + "/" + name);
  }
  return found;
}

bool exists(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0;
}

std::string listed(const std::vector<std::string>& paths) {
  std::string text;
  for (const std::string& path : paths) text += (text.empty() ? "" : ", ") + path;
  return text.empty() ? "none" : text;
}

// Looks for segments of the given processes until it goes, and remembers any
// it saw: a shared-memory endpoint lives as long as its connection, which a
// short-lived child may close before the test could look once.
class SegmentWatch {
 public:
  explicit SegmentWatch(std::vector<pid_t> pids)
      : thread_([this, pids] {
          while (!stop_.load(std::memory_order_acquire)) {
            for (pid_t pid : pids) {
              std::vector<std::string> found = segments_of(pid);
              std::lock_guard<std::mutex> lock(mutex_);
              seen_.insert(found.begin(), found.end());
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
        }) {}
  ~SegmentWatch() { stop(); }
  SegmentWatch(const SegmentWatch&) = delete;
  SegmentWatch& operator=(const SegmentWatch&) = delete;

  // Stops looking; returns every segment seen.
  std::vector<std::string> stop() {
    stop_.store(true, std::memory_order_release);
    if (thread_.joinable()) thread_.join();
    std::lock_guard<std::mutex> lock(mutex_);
    return std::vector<std::string>(seen_.begin(), seen_.end());
  }

 private:
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::set<std::string> seen_;
  std::thread thread_;
};

// A file in /dev/shm that only looks like a segment, removed when the test leaves.
class PlantedFile {
 public:
  explicit PlantedFile(const std::string& name) : path_(std::string(kSegmentDirectory) + "/" + name) {
    cvt_test::UniqueFd fd(::open(path_.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600));
    created_ = static_cast<bool>(fd);
  }
  ~PlantedFile() {
    if (created_) ::unlink(path_.c_str());
  }
  PlantedFile(const PlantedFile&) = delete;
  PlantedFile& operator=(const PlantedFile&) = delete;

  bool created() const { return created_; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  bool created_ = false;
};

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

TEST_P(LocalProcesses, UseTheExpectedProviderAndLeaveNoSegmentBehind) {
  const LocalCase c = GetParam();
  const std::string own_setting = own_provider_setting();
  if (!own_setting.empty() && own_setting != c.expected) {
    GTEST_SKIP() << "this process runs with CVT_FABRIC_PROVIDER=" << own_setting << ", which rules out "
                 << c.expected << " for its own end";
  }
  const bool shared = std::string(c.expected) == kShm;
  TestBuffer local(kSize, false);
  LocalPeer peer;
  ASSERT_TRUE(start_local_peer(peer, c.peer_serves, c.child_setting, c.child_refuses_cross_memory));
  const pid_t child = peer.process().pid();

  std::optional<std::string> used = peer.child.await_line(upgrade_line(c.peer_serves), kStartLimit);
  ASSERT_TRUE(used) << "the peer did not log its upgrade:\n" << peer.child.transcript;
  EXPECT_EQ(*used, c.expected);
  EXPECT_EQ(peer.connection->link_name(), c.expected);
  if (c.child_refuses_cross_memory) {
    EXPECT_NE(peer.child.transcript.find("cross-memory attach is not usable here"), std::string::npos)
        << "the peer did not say why it went without cross-memory attach:\n"
        << peer.child.transcript;
  }
  // One connection, one endpoint on each end: one segment each, or none.
  const std::size_t segments = shared ? 1 : 0;
  EXPECT_EQ(segments_of(child).size(), segments) << "the peer's: " << listed(segments_of(child));
  EXPECT_EQ(segments_of(::getpid()).size(), segments) << "this process's: " << listed(segments_of(::getpid()));
  // The provider maps 16 MiB per endpoint and zero-fills the end of it;
  // what nothing reads must not stay resident, or every connection end holds
  // megabytes of /dev/shm.
  std::vector<std::string> both = segments_of(child);
  for (const std::string& own : segments_of(::getpid())) both.push_back(own);
  for (const std::string& segment : both) {
    struct stat status {};
    ASSERT_EQ(::stat(segment.c_str(), &status), 0) << segment;
    const auto allocated = static_cast<long long>(status.st_blocks) * 512;
    EXPECT_LT(allocated, static_cast<long long>(status.st_size) / 8)
        << segment << ": " << allocated << " of " << status.st_size << " bytes allocated";
  }

  expect_exchange(peer, local);
  expect_clean_quit(peer);
  peer.connection.reset();
  EXPECT_TRUE(segments_of(child).empty()) << "the peer left " << listed(segments_of(child));
  EXPECT_TRUE(segments_of(::getpid()).empty()) << "this process left " << listed(segments_of(::getpid()));
}

const LocalCase kLocalCases[] = {
    {"PeerServes", "", true, "cma"},
    {"PeerConnects", "", false, "cma"},
    {"PeerServesWithShmNamed", "shm", true, "shm"},
    {"PeerConnectsWithShmNamed", "shm", false, "shm"},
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
  EXPECT_TRUE(provider_in(both, true).empty() && provider_in(both, false).empty()) << both;
}

const UnservedCase kUnservedCases[] = {
    {"UnknownByTheServer", "cvt-no-such-provider", ""},
    {"UnknownByTheClient", "", "cvt-no-such-provider"},
};

INSTANTIATE_TEST_SUITE_P(Loopback, ProviderNamed, ::testing::ValuesIn(kUnservedCases),
                         [](const ::testing::TestParamInfo<UnservedCase>& param) { return param.param.name; });

// Shared memory is never used between two ends of one process: the first to
// close would unmap what the other still uses.
TEST(OneProcess, BothEndsUseTheConnectedProvider) {
  if (own_provider_setting() == kShm) GTEST_SKIP() << "CVT_FABRIC_PROVIDER=shm leaves one process no provider";
  cvt_test::Pair pair = cvt_test::make_pair();
  ASSERT_TRUE(pair.server && pair.client);
  EXPECT_TRUE(segments_of(::getpid()).empty()) << listed(segments_of(::getpid()));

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

// ---- a process short of address space ----

// Each shared-memory end maps its own 16 MiB segment and the peer's. A peer
// capped at 24 MiB above what it maps before the set-up has room for its own
// segment, not for this process's: its set-up must fail with -ENOMEM and the
// line naming the limit, and the process live on to exit by itself (the
// provider takes a failed mapping of a peer's segment for the segment, and
// crashes when it closes). The address-space cap leaves the sanitizers no
// room for their shadow memory, so the case runs in plain builds only.
TEST(ShortOfAddressSpace, ASharedMemorySetUpFailsWithENOMEMAndTheProcessLivesOn) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "an address-space limit leaves a sanitizer no room";
#endif
  const std::string own_setting = own_provider_setting();
  if (!own_setting.empty() && own_setting != kShm) {
    GTEST_SKIP() << "this process runs with CVT_FABRIC_PROVIDER=" << own_setting << ", so it shares no memory";
  }
  const std::vector<std::string> argv =
      peer_argv(CVT_PEER_PATH, "serve", "127.0.0.1", 0, kSize, kPeerSeed);
  // Caller progress: no progress thread, whose stack the cap would refuse.
  Child peer(argv,
             cvt_test::inherited_environment({"CVT_LOG_LEVEL=error", "CVT_FABRIC_PROVIDER=", "CVT_PROGRESS=caller",
                                              "CVT_PEER_ADDRESS_SPACE_MB=24"}),
             /*merge_stderr=*/true);
  ASSERT_TRUE(peer.process->started()) << peer.process->error();
  const std::uint16_t port = cvt_multiprocess::announced_port(peer, kStartLimit);
  ASSERT_NE(port, 0) << peer.transcript;
  std::unique_ptr<Connection> connection = cvt_test::connect_client("127.0.0.1", port);
  ProcessEnd end = peer.finish(kExitLimit);
  EXPECT_TRUE(end.exited_with(cvt_multiprocess::kExitSetUp)) << "peer: " << end.describe() << "\n" << peer.transcript;
  EXPECT_NE(peer.transcript.find("has run out of memory (RLIMIT_AS is"), std::string::npos) << peer.transcript;
  if (connection) {
    // This end may have seen its set-up through before the peer gave up:
    // it hears of the end at its next call.
    std::uint8_t byte = 0;
    EXPECT_NE(connection->recv_all(&byte, 1), 0);
  }
}

// ---- a peer killed inside the provider ----

// The provider spins on a lock in a shared segment for as long as anyone
// holds it: its own end's, to serve requests; the peer's, to queue them
// there. A process killed while it holds one leaves it held. This process
// takes the lock in the peer's stead and then kills the peer: every transfer
// must end with the peer's end within a second, not spin in the provider,
// and the library must let go of the lock once it knows the peer dead.
enum class HeldLock { kPeers, kOwn };

struct StrandedLockCase {
  const char* name;
  HeldLock lock;
  corvane::transport::ProgressMode progress;
};

void PrintTo(const StrandedLockCase& c, std::ostream* out) { *out << c.name; }

class PeerKilledHoldingALock : public ::testing::TestWithParam<StrandedLockCase> {};

TEST_P(PeerKilledHoldingALock, EveryTransferEndsAtOnceAndTheLockIsLetGo) {
  const StrandedLockCase c = GetParam();
  const std::string own_setting = own_provider_setting();
  if (!own_setting.empty() && own_setting != kShm) {
    GTEST_SKIP() << "this process runs with CVT_FABRIC_PROVIDER=" << own_setting << ", so it shares no memory";
  }
  constexpr std::size_t kRequests = 256;
  constexpr std::size_t kBytes = 1024;
  constexpr auto kHandlesEndWithin = std::chrono::milliseconds(1000);
  corvane::transport::Settings settings = corvane::transport::settings_from_environment();
  settings.progress = c.progress;
  std::unique_ptr<corvane::transport::Context> context = corvane::transport::Context::create(settings);
  ASSERT_NE(context, nullptr);

  cvt_multiprocess::PeerSpec spec;
  spec.program = CVT_PEER_PATH;
  spec.size = kRequests * kBytes;
  spec.seed = kPeerSeed;
  spec.environment = child_environment("");
  spec.merge_stderr = true;
  spec.start_limit = kStartLimit;
  spec.context = context.get();
  LocalPeer peer;
  ASSERT_TRUE(cvt_test::succeeded(cvt_multiprocess::start_peer(peer, true, spec)));
  const pid_t child = peer.process().pid();
  const pid_t holder = c.lock == HeldLock::kPeers ? child : ::getpid();
  const std::vector<std::string> segments = segments_of(holder);
  ASSERT_EQ(segments.size(), 1u) << listed(segments);
  corvane::transport::SegmentLock lock = corvane::transport::SegmentLock::open(segments[0], holder);
  ASSERT_TRUE(lock.active()) << "the provider's segment header is not laid out as known: " << segments[0];

  TestBuffer local(kRequests * kBytes, false);
  ASSERT_TRUE(local.ok());
  MemoryRegion* region = peer.connection->register_region(local.data(), local.size());
  ASSERT_NE(region, nullptr);
  // The provider's own holds last microseconds.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  bool taken = false;
  while (!taken && std::chrono::steady_clock::now() < until) taken = lock.try_take();
  ASSERT_TRUE(taken) << "the lock stayed held for a second";

  std::vector<corvane::transport::TransferHandle> handles(kRequests);
  for (std::size_t i = 0; i < kRequests; ++i) {
    const std::size_t at = i * kBytes;
    const std::int32_t status =
        i % 2 == 0 ? peer.connection->post_write(local.at(at), kBytes, region, peer.region.addr + at,
                                                 peer.region.rkey, &handles[i])
                   : peer.connection->post_read(local.at(at), kBytes, region, peer.region.addr + at,
                                                peer.region.rkey, &handles[i]);
    if (status != 0) lock.release();
    ASSERT_EQ(status, 0) << "posting request " << i;
  }
  peer.process().kill();
  const auto killed = std::chrono::steady_clock::now();
  std::size_t other_ends = 0;
  for (corvane::transport::TransferHandle handle : handles) {
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - killed);
    const auto left = std::max<std::chrono::milliseconds::rep>(0, (kHandlesEndWithin - spent).count());
    if (peer.connection->wait(handle, static_cast<std::uint32_t>(left)) != -ECONNRESET) ++other_ends;
  }
  const auto took = std::chrono::steady_clock::now() - killed;
  const bool still_held = lock.held();
  // Whatever the outcome, nothing of this process spins on it from here.
  lock.release();
  EXPECT_EQ(other_ends, 0u) << "transfers that did not end with the peer's death";
  EXPECT_LE(took, kHandlesEndWithin + std::chrono::milliseconds(100)) << "transfers outlived the peer this long";
  EXPECT_FALSE(still_held) << "the library did not let go of the lock the dead peer held";
  for (corvane::transport::TransferHandle handle : handles) EXPECT_EQ(peer.connection->release(handle), 0);
  ProcessEnd end = peer.process().wait(kExitLimit);
  EXPECT_TRUE(!end.exited && end.signal == SIGKILL) << "peer: " << end.describe() << "\n" << peer.child.transcript;
}

using corvane::transport::ProgressMode;
const StrandedLockCase kStrandedLockCases[] = {
    {"PeersLockProgressThread", HeldLock::kPeers, ProgressMode::kThread},
    {"PeersLockCallerProgress", HeldLock::kPeers, ProgressMode::kCaller},
    {"OwnLockProgressThread", HeldLock::kOwn, ProgressMode::kThread},
    {"OwnLockCallerProgress", HeldLock::kOwn, ProgressMode::kCaller},
};

INSTANTIATE_TEST_SUITE_P(Locks, PeerKilledHoldingALock, ::testing::ValuesIn(kStrandedLockCases),
                         [](const ::testing::TestParamInfo<StrandedLockCase>& param) { return param.param.name; });

// A lock is only ever touched in a header laid out as the provider's: a
// word at the wrong place in some other file is never written.
struct HeaderCase {
  const char* name;
  std::uint8_t version;
  bool owner_pid;  // the header carries the owner's pid
  std::size_t size;
  bool watched;
};

void PrintTo(const HeaderCase& c, std::ostream* out) { *out << c.name; }

class SegmentHeader : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(SegmentHeader, OnlyAKnownLayoutOfTheOwnersSegmentIsWatched) {
  const HeaderCase c = GetParam();
  constexpr std::size_t kVersionAt = 0;
  constexpr std::size_t kPidAt = 4;
  constexpr std::size_t kLockAt = 24;
  const pid_t owner = ::getpid();
  std::vector<std::uint8_t> header(c.size, 0);
  if (c.size > kLockAt + sizeof(int)) {
    header[kVersionAt] = c.version;
    const std::int32_t pid = c.owner_pid ? owner : owner + 1;
    std::memcpy(header.data() + kPidAt, &pid, sizeof pid);
    pthread_spinlock_t free_lock;
    pthread_spin_init(&free_lock, PTHREAD_PROCESS_SHARED);
    const int free_word = free_lock;
    pthread_spin_destroy(&free_lock);
    std::memcpy(header.data() + kLockAt, &free_word, sizeof free_word);
  }
  const std::string path = ::testing::TempDir() + "cvt-header-" + std::to_string(owner) + "-" + c.name;
  {
    cvt_test::UniqueFd fd(::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600));
    ASSERT_TRUE(static_cast<bool>(fd)) << path;
    ASSERT_EQ(::write(fd.get(), header.data(), header.size()), static_cast<ssize_t>(header.size()));
  }
  corvane::transport::SegmentLock lock = corvane::transport::SegmentLock::open(path, owner);
  ::unlink(path.c_str());
  EXPECT_EQ(lock.active(), c.watched);
  if (!lock.active()) {
    EXPECT_FALSE(lock.held()) << "an unwatched lock reads as held";
    EXPECT_FALSE(lock.try_take());
    return;
  }
  EXPECT_FALSE(lock.held());
  ASSERT_TRUE(lock.try_take());
  EXPECT_TRUE(lock.held(16));
  EXPECT_FALSE(lock.try_take()) << "taken twice";
  lock.release();
  EXPECT_FALSE(lock.held());
}

const HeaderCase kHeaderCases[] = {
    {"Version4", 4, true, 4096, true},
    {"OldestKnownVersion", 2, true, 4096, true},
    {"NewestKnownVersion", 5, true, 4096, true},
    {"OlderVersion", 1, true, 4096, false},
    {"NewerVersion", 6, true, 4096, false},
    {"AnotherProcesssPid", 4, false, 4096, false},
    {"ShorterThanAPage", 4, true, 64, false},
    {"Empty", 4, true, 0, false},
};

INSTANTIATE_TEST_SUITE_P(Headers, SegmentHeader, ::testing::ValuesIn(kHeaderCases),
                         [](const ::testing::TestParamInfo<HeaderCase>& param) { return param.param.name; });

// ---- segments of a killed process ----

TEST(StaleSegments, TheNextProcessToShareMemoryRemovesOnlyThoseOfDeadProcesses) {
  const std::string own_setting = own_provider_setting();
  if (!own_setting.empty() && own_setting != kShm) {
    GTEST_SKIP() << "this process runs with CVT_FABRIC_PROVIDER=" << own_setting << ", so it shares no memory";
  }
  LocalPeer doomed;
  ASSERT_TRUE(start_local_peer(doomed, true, ""));
  const pid_t dead = doomed.process().pid();
  const std::vector<std::string> left = segments_of(dead);
  const std::vector<std::string> own = segments_of(::getpid());
  ASSERT_EQ(left.size(), 1u) << listed(left);
  ASSERT_EQ(own.size(), 1u) << listed(own);

  doomed.process().kill();
  ProcessEnd end = doomed.child.finish(kExitLimit);
  ASSERT_TRUE(!end.exited && end.signal == SIGKILL) << "the peer was to die by SIGKILL, not " << end.describe();
  EXPECT_TRUE(exists(left[0])) << "a killed process cannot remove its segment, yet it is gone";

  // Named like a dead process's segment, but of another pid namespace, where
  // that pid may well be alive; and, where this process may give a file away,
  // one of another user, whose files are not ours to remove.
  PlantedFile other_namespace("cvt-1-" + std::to_string(dead) + "-0");
  ASSERT_TRUE(other_namespace.created()) << other_namespace.path();
  PlantedFile other_user(segment_prefix(dead) + "1000000");
  ASSERT_TRUE(other_user.created()) << other_user.path();
  const bool given_away = ::chown(other_user.path().c_str(), 65534, 65534) == 0;

  // This process swept /dev/shm with its first endpoint, before the kill; a
  // new process sweeps with its own first endpoint.
  TestBuffer local(kSize, false);
  LocalPeer sweeper;
  ASSERT_TRUE(start_local_peer(sweeper, false, ""));
  EXPECT_EQ(sweeper.child.await_line(upgrade_line(false), kStartLimit), std::optional<std::string>(kShm))
      << sweeper.child.transcript;
  EXPECT_FALSE(exists(left[0])) << "the killed process's segment outlived the next process's first endpoint";
  EXPECT_TRUE(exists(own[0])) << "the segment of a live process (this one) was removed";
  EXPECT_EQ(segments_of(sweeper.process().pid()).size(), 1u);
  EXPECT_TRUE(exists(other_namespace.path())) << "a segment of another pid namespace was removed";
  if (given_away) {
    EXPECT_TRUE(exists(other_user.path())) << "another user's segment was removed";
  }

  // The link to the live peer is unharmed by the sweep.
  expect_exchange(sweeper, local);
  expect_clean_quit(sweeper);
  sweeper.connection.reset();
  doomed.connection.reset();
  EXPECT_TRUE(segments_of(::getpid()).empty()) << listed(segments_of(::getpid()));
}

// ---- two hosts ----

struct HostsCase {
  const char* name;
  const char* server_setting;  // CVT_FABRIC_PROVIDER of each child; empty: its own choice
  const char* client_setting;
  bool connects;
};

void PrintTo(const HostsCase& c, std::ostream* out) { *out << c.name; }

class AcrossHosts : public ::testing::TestWithParam<HostsCase> {};

TEST_P(AcrossHosts, NeverShareMemory) {
  const HostsCase c = GetParam();
  cvt_multiprocess::TwoHosts hosts;
  if (!hosts.problem().empty()) GTEST_SKIP() << hosts.problem();
  const std::string server_address = cvt_multiprocess::TwoHosts::kAddress[0];

  Child server =
      start_child(hosts.on_host(0, peer_argv(CVT_PEER_PATH, "serve", server_address, 0, kSize, kPeerSeed)),
                  c.server_setting);
  ASSERT_TRUE(server.process->started()) << server.process->error();
  const std::uint16_t port = cvt_multiprocess::announced_port(server, kStartLimit);
  ASSERT_NE(port, 0) << "the server announced no port: " << server.transcript;
  Child client =
      start_child(hosts.on_host(1, peer_argv(CVT_PEER_PATH, "check", server_address, port, kSize, kPeerSeed)),
                  c.client_setting);
  ASSERT_TRUE(client.process->started()) << client.process->error();

  // Neither end opens a shared-memory endpoint before the client starts.
  SegmentWatch watch({server.process->pid(), client.process->pid()});
  ProcessEnd client_end = client.finish(kExitLimit);
  ProcessEnd server_end = server.finish(kExitLimit);
  const std::vector<std::string> seen = watch.stop();
  EXPECT_TRUE(seen.empty()) << "segments of the two hosts' processes: " << listed(seen);
  const std::string both = "server:\n" + server.transcript + "client:\n" + client.transcript;
  if (c.connects) {
    EXPECT_TRUE(client_end.exited_with(cvt_multiprocess::kExitQuit)) << client_end.describe() << "\n" << both;
    EXPECT_TRUE(server_end.exited_with(cvt_multiprocess::kExitQuit)) << server_end.describe() << "\n" << both;
    EXPECT_EQ(lines_starting(client.transcript, "checked " + std::to_string(kSize) + " bytes").size(), 1u) << both;
    const std::string server_provider = provider_in(server.transcript, true);
    const std::string client_provider = provider_in(client.transcript, false);
    EXPECT_FALSE(server_provider.empty()) << both;
    EXPECT_NE(server_provider, kShm) << both;
    EXPECT_EQ(client_provider, server_provider) << both;
  } else {
    // The end that insists on shared memory fails its upgrade with one error
    // line; the other sees the set-up fail. Neither waits past its limits.
    EXPECT_TRUE(client_end.exited_with(cvt_multiprocess::kExitSetUp)) << client_end.describe() << "\n" << both;
    EXPECT_TRUE(server_end.exited_with(cvt_multiprocess::kExitSetUp)) << server_end.describe() << "\n" << both;
    const bool server_insists = std::string(c.server_setting) == kShm;
    const std::string& insisting = server_insists ? server.transcript : client.transcript;
    EXPECT_EQ(lines_starting(insisting, "cvt: error: ").size(), 1u) << both;
    EXPECT_TRUE(provider_in(both, true).empty() && provider_in(both, false).empty()) << both;
  }
}

const HostsCase kHostsCases[] = {
    {"EachEndsOwnChoice", "", "", true},
    {"ServerNamesShm", "shm", "", false},
    {"ClientNamesShm", "", "shm", false},
};

INSTANTIATE_TEST_SUITE_P(Namespaces, AcrossHosts, ::testing::ValuesIn(kHostsCases),
                         [](const ::testing::TestParamInfo<HostsCase>& param) { return param.param.name; });

}  // namespace
