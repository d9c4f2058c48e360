/*
 * Runs the other side of a test connection, either as a child process or as a thread, behind one
 * interface. start_far_end picks the kind, starts it, connects and checks the link; after that the
 * shared requests (bytes, quit, linger) travel over the connection itself, while halting, killing
 * and waiting for the end depend on the kind. A child reports its end through its process status,
 * a thread through the atomic exit_, using the same status values. The region descriptor must have
 * arrived before region() means anything.
 */
#include "conformance/far_end.h"

#include <signal.h>

#include <fstream>
#include <utility>

#include "conformance/far_end_kinds.h"
#include "support/assertions.h"
#include "support/child_process.h"
#include "support/loopback_pair.h"
#include "support/peer_commands.h"
#include "support/peer_memory.h"
#include "support/seeded_bytes.h"

namespace cvt_conformance {

using corvane::transport::Settings;
using cvt_test::ProcessEnd;

namespace {

constexpr const char* kLoopback = "127.0.0.1";

// Returns once the kernel has stopped the process, so that it serves nothing
// from then on; false if it did not stop within the limit.
bool stopped(pid_t pid, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  // The state is read at least once, even with a zero limit. If the file cannot be read, the line
  // stays empty and the loop goes on until the limit.
  do {
    std::ifstream stat(path);
    std::string line;
    std::getline(stat, line);
    // The state follows the command name, which is in parentheses.
    const std::size_t close = line.rfind(')');
    // In "1234 (cvt_peer) T 1" the state is two characters past the last ')'. The search runs from
    // the end because a command name may itself contain parentheses.
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'T') return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  } while (std::chrono::steady_clock::now() < until);
  return false;
}

}  // namespace

// take_far_end_ahead matches far ends by this, so a field added to FarEndPlan must be compared
// here too, or a case could be handed a far end started with another plan.
bool operator==(const FarEndPlan& a, const FarEndPlan& b) {
  return a.size == b.size && a.seed == b.seed && a.kind == b.kind && a.far_serves == b.far_serves;
}

// ---- a child ----

::testing::AssertionResult ChildFarEnd::launch(const FarEndPlan& plan, std::unique_ptr<Context> near_context,
                                               const Settings& far_settings) {
  // The context is stored before it is used because peer_spec_ keeps its address for connect().
  // own_context_ is declared ahead of peer_, so it outlives the connection made in it.
  own_context_ = std::move(near_context);
  return launch(plan, *own_context_, far_settings);
}

::testing::AssertionResult ChildFarEnd::launch(const FarEndPlan& plan, Context& near_context,
                                               const Settings& far_settings) {
  plan_ = plan;
  size_ = plan.size;
  peer_spec_.program = CVT_PEER_PATH;
  peer_spec_.size = plan.size;
  peer_spec_.seed = plan.seed;
  peer_spec_.kind = plan.kind;
  // The child gets far_settings as environment variables, so a setting that environment_for does
  // not write is not passed on here.
  peer_spec_.environment = cvt_test::inherited_environment(environment_for(far_settings));
  peer_spec_.context = &near_context;
  peer_spec_.start_limit = kStartLimit;
  return cvt_test::succeeded(cvt_multiprocess::launch_peer(peer_, plan.far_serves, peer_spec_));
}

::testing::AssertionResult ChildFarEnd::connect() {
  ::testing::AssertionResult connected =
      cvt_test::succeeded(cvt_multiprocess::connect_peer(peer_, plan_.far_serves, peer_spec_));
  // Copied whether or not connecting succeeded, so region() counts only after a successful result.
  region_ = peer_.region;
  return connected;
}

::testing::AssertionResult ChildFarEnd::halt() {
  // kill() returning 0 means only that the signal was sent. Waiting for the stopped state keeps
  // the child from serving anything after halt() has succeeded.
  if (::kill(peer_.process().pid(), SIGSTOP) != 0 || !stopped(peer_.process().pid(), kStartLimit)) {
    return ::testing::AssertionFailure() << "the far process did not stop";
  }
  return ::testing::AssertionSuccess();
}

// True means the signal was sent; it does not wait for the child to run again.
bool ChildFarEnd::resume() { return ::kill(peer_.process().pid(), SIGCONT) == 0; }

void ChildFarEnd::kill() { peer_.process().kill(); }

::testing::AssertionResult ChildFarEnd::ended_by_kill() {
  const ProcessEnd end = peer_.process().wait(kEndLimit);
  // A child that exited by itself, outlasted the limit or died by another signal, such as an
  // abort, fails the check.
  if (!end.exited && !end.hit_limit && end.signal == SIGKILL) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "the far process was to die by SIGKILL, not " << end.describe();
}

::testing::AssertionResult ChildFarEnd::ended_with(int status) {
  const ProcessEnd end = peer_.process().wait(kEndLimit);
  if (end.exited_with(status)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "the far process was to exit " << status << ", not " << end.describe();
}

// ---- a thread ----

ThreadFarEnd::~ThreadFarEnd() {
  // The far end's own calls fail once this end is gone, and it ends.
  ended_.store(true, std::memory_order_release);
  // The connection goes before the join: a far thread blocked in a call on it would otherwise keep
  // join() waiting. The join itself is needed because destroying a joinable std::thread terminates
  // the program.
  near_.reset();
  if (thread_.joinable()) thread_.join();
}

::testing::AssertionResult ThreadFarEnd::start(const FarEndPlan& plan, Context& near_context,
                                               const Settings& far_settings) {
  far_context_ = Context::create(far_settings);
  if (!far_context_) return ::testing::AssertionFailure() << "the far end's settings were refused";
  size_ = plan.size;
  // This thread listens whichever end serves, so the port is known before the far thread starts
  // and neither end can try to connect too early. Port 0 asks for a free one, which local_port()
  // then tells. The listener belongs to the context of the end that will serve.
  std::unique_ptr<Connection> listener =
      Connection::listen(kLoopback, 0, 1, plan.far_serves ? *far_context_ : near_context);
  if (!listener) return ::testing::AssertionFailure() << "cannot listen";
  const std::uint16_t port = listener->local_port();
  // When the far end serves, listener is null from here on; the last use of it below is in the
  // other branch.
  std::unique_ptr<Connection> far_listener = plan.far_serves ? std::move(listener) : nullptr;
  // The plan is captured by value because the thread runs on after start() returns. Through this
  // it uses far_context_, ended_ and exit_, which the destructor keeps alive by joining.
  thread_ = std::thread([this, plan, port, listening = std::move(far_listener)] {
    cvt_multiprocess::PeerMemory memory(plan.size, plan.kind);
    if (!memory.ok() || !memory.store(cvt_test::seeded_bytes(plan.size, plan.seed))) {
      exit_.store(cvt_multiprocess::kExitSetUp);
      return;
    }
    // Declared after the memory, which it covers, so that it goes first.
    std::unique_ptr<Connection> far =
        listening ? cvt_test::serve_one(*listening) : cvt_test::connect_client(kLoopback, port, *far_context_);
    // The command loop's result takes the place of a process exit status. It is stored before far
    // and memory are destroyed, so seeing it means the loop is over, not yet the thread.
    exit_.store(far ? cvt_multiprocess::publish_and_obey(*far, memory, ended_) : cvt_multiprocess::kExitSetUp);
  });
  near_ = plan.far_serves ? cvt_test::connect_client(kLoopback, port, near_context) : cvt_test::serve_one(*listener);
  if (!near_) return ::testing::AssertionFailure() << "no connection to the far thread";
  // The first bytes on the connection are the far region's descriptor; a status other than zero
  // means it did not arrive.
  if (std::int32_t status = near_->recv_all(&region_, sizeof region_)) {
    return ::testing::AssertionFailure() << "no descriptor from the far thread: status " << status;
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult ThreadFarEnd::halt() {
  // The false sets this apart from linger(), which passes true and leaves the far end serving.
  if (std::int32_t status = cvt_multiprocess::request_linger(*near_, false)) {
    return ::testing::AssertionFailure() << "the far thread was not told to halt: status " << status;
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult ThreadFarEnd::ended_by_kill() { return ended_with(cvt_multiprocess::kExitEnded); }

::testing::AssertionResult ThreadFarEnd::ended_with(int status) {
  const auto until = std::chrono::steady_clock::now() + kEndLimit;
  // exit_ starts at -1 and a negative value means still running, so the statuses a thread stores
  // must be zero or more.
  while (exit_.load() < 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const int exit = exit_.load();
  if (exit == status) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "the far thread was to end with " << status << ", not "
                                       << (exit < 0 ? "still running" : std::to_string(exit));
}

// ---- either ----

std::vector<std::uint8_t> FarEnd::bytes() {
  std::vector<std::uint8_t> bytes;
  // A failed request marks the test as failed but does not stop it; the caller goes on with
  // whatever bytes then holds.
  EXPECT_EQ(cvt_multiprocess::request_report(connection(), size_, bytes), 0) << "the far end's report";
  return bytes;
}

::testing::AssertionResult FarEnd::quit() {
  if (std::int32_t status = cvt_multiprocess::request_quit(connection())) {
    return ::testing::AssertionFailure() << "the far end was not told to quit: status " << status;
  }
  // Sending the request is not enough: the far end must also end with kExitQuit within kEndLimit.
  return ended_with(cvt_multiprocess::kExitQuit);
}

::testing::AssertionResult FarEnd::linger() {
  if (std::int32_t status = cvt_multiprocess::request_linger(connection(), true)) {
    return ::testing::AssertionFailure() << "the far end was not told to linger: status " << status;
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult takes_its_link(const LinkSetup& setup, FarEnd& far) {
  // Asks the connection which link it really took, so that a case named for one link cannot pass
  // while running over another.
  const std::string link = far.connection().link_name();
  if (link == setup.link_name()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "the connection took " << link << ", not " << setup.link_name();
}

::testing::AssertionResult start_far_end(const LinkSetup& setup, const FarEndPlan& plan, Context& near_context,
                                         const Settings& far_settings, std::unique_ptr<FarEnd>* out) {
  ::testing::AssertionResult started = ::testing::AssertionSuccess();
  if (setup.in_process()) {
    auto far = std::make_unique<ThreadFarEnd>();
    started = far->start(plan, near_context, far_settings);
    *out = std::move(far);
  } else {
    auto far = std::make_unique<ChildFarEnd>();
    started = far->launch(plan, near_context, far_settings);
    if (started) started = far->connect();
    *out = std::move(far);
  }
  // *out is set even after a failure, so the caller owns a partly started far end and must look at
  // the result before using it. The link is checked only after success, since connection() needs a
  // connection to exist.
  return started ? takes_its_link(setup, **out) : started;
}

}  // namespace cvt_conformance
