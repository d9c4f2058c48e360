#include "perf_scale_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "perf_clock.h"
#include "perf_connect.h"
#include "perf_log_capture.h"
#include "perf_process.h"
#include "perf_scale_limits.h"
#include "perf_wire.h"

namespace cvt_perf {
namespace {

using corvane::transport::ConnectionManager;

// One count's connections. They get a listener of their own, so that nothing
// a failed count left in a backlog reaches the next one, and a thread that
// accepts and upgrades them while the main thread waits on the client: only
// the client knows when it has stopped, and accept() would otherwise wait
// out CVT_ACCEPT_TIMEOUT_MS for a connection that is not coming.
class Round {
 public:
  Round(std::uint32_t count, ProcessProbe& probe) : count_(count), probe_(probe) {}
  ~Round() { stop_accepting(); }
  Round(const Round&) = delete;
  Round& operator=(const Round&) = delete;

  // Listens and starts accepting; the port, or 0 with *failure filled.
  std::uint16_t open(SetUpFailure* failure) {
    // The client connects one at a time; the waker may come on top.
    constexpr std::uint16_t kBacklog = 16;
    listener_ = Connection::listen("", 0, kBacklog);
    if (!listener_) {
      *failure = set_up_failure("server: listen returned null", log_.library_lines());
      return 0;
    }
    waker_ = cvt_test::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    // The listener and the waker are there for the whole round: the
    // baseline holds them, and the figures count the connections alone.
    before_ = probe_.sample();
    thread_ = std::thread([this] { accept_all(); });
    return listener_->local_port();
  }

  // Once the client holds `client_up` ends: waits for this side's to be up
  // too (or for accepting to end), stops accepting and reports.
  ScaleReport finish(std::uint64_t client_up) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait_for(lock, kServerCatchUpLimit, [&] { return done_ || ends_.size() >= client_up; });
    }
    stop_accepting();
    ScaleReport report{};
    report.before = before_;
    report.up = probe_.sample();
    std::lock_guard<std::mutex> lock(mutex_);
    report.upgraded = ends_.size();
    report.last_up_ns = ends_.empty() ? 0 : steady_ns(last_up_);
    report.failure = failure_;
    return report;
  }

  // Destroys this side's ends and reports once the process is back at its
  // baseline (or has not come back within the limit).
  ScaleClosed close() {
    stop_accepting();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ends_.clear();
    }
    return ScaleClosed{probe_.settle(before_, kSettleLimit)};
  }

 private:
  void accept_all() {
    ConnectionManager manager("", listener_->local_port());
    manager.add_interface_pair(cvt_test::rdma_interface(), 0, cvt_test::rdma_interface(), 0);
    for (std::uint32_t i = 0; i < count_; ++i) {
      const std::size_t mark = log_.mark();
      std::unique_ptr<Connection> end = listener_->accept();
      // The waker, or a connection whose client has given up on it.
      if (stop_.load()) break;
      if (!end) {
        fail("server: accept returned null", mark);
        break;
      }
      const std::int32_t status = manager.upgrade_connection(*end, corvane::transport::SERVER);
      if (status != 0) {
        // Told even when the client has stopped meanwhile: the client may
        // have stopped because of it.
        fail("server: upgrade_connection returned " + std::to_string(status), mark);
        break;
      }
      std::lock_guard<std::mutex> lock(mutex_);
      ends_.push_back(std::move(end));
      last_up_ = Clock::now();
      changed_.notify_all();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    done_ = true;
    changed_.notify_all();
  }

  // `mark`: where the log stood when the failed call began.
  void fail(const std::string& what, std::size_t mark) {
    SetUpFailure failure = set_up_failure(what, log_.library_lines(mark));
    std::lock_guard<std::mutex> lock(mutex_);
    failure_ = failure;
  }

  // Ends a wait in accept() at once: a connection from the waker.
  void wake() {
    if (!waker_) return;
    sockaddr_in loopback{};
    loopback.sin_family = AF_INET;
    loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    loopback.sin_port = htons(listener_->local_port());
    // Non-blocking: a full backlog leaves accept() connections to take anyway.
    ::connect(waker_.get(), reinterpret_cast<const sockaddr*>(&loopback), sizeof loopback);
  }

  void stop_accepting() {
    if (!thread_.joinable()) return;
    stop_.store(true);
    bool done = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done = done_;
    }
    if (!done) wake();
    thread_.join();
  }

  const std::uint32_t count_;
  ProcessProbe& probe_;
  // First: it is to hold every line of the round, the last ones included.
  StderrCapture log_;
  std::unique_ptr<Connection> listener_;
  cvt_test::UniqueFd waker_;
  ProcessFigures before_{-1, -1, -1};
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::unique_ptr<Connection>> ends_;
  bool done_ = false;
  Clock::time_point last_up_{};
  SetUpFailure failure_{};
  std::thread thread_;
};

}  // namespace

int serve_scale(Connection& c) {
  ProcessProbe probe;
  std::unique_ptr<Round> round;
  for (;;) {
    Command command{};
    if (!recv(c, &command)) return 1;
    if (command.what == kEnd) return 0;
    if (command.what == kScaleAlive) continue;
    if (command.what == kCpu) {
      if (!send(c, cpu_seconds())) return 1;
    } else if (command.what == kScaleOpen && command.count > 0) {
      round.reset();
      round = std::make_unique<Round>(command.count, probe);
      ScaleOpened opened{};
      opened.port = round->open(&opened.failure);
      if (opened.port == 0) round.reset();
      if (!send(c, opened)) return 1;
    } else if (command.what == kScaleSetUp && round) {
      if (!send(c, round->finish(command.count))) return 1;
    } else if (command.what == kScaleClose && round) {
      const ScaleClosed closed = round->close();
      round.reset();
      if (!send(c, closed)) return 1;
    } else {
      return 1;
    }
  }
}

}  // namespace cvt_perf
