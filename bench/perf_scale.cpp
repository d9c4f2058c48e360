#include "perf_scale.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "perf_clock.h"
#include "perf_connect.h"
#include "perf_headroom.h"
#include "perf_log_capture.h"
#include "perf_process.h"
#include "perf_scale_limits.h"
#include "perf_scale_report.h"
#include "perf_wire.h"

namespace cvt_perf {
namespace {

// What stopped each end. Both are told: when one end fails the other
// usually fails too, on the same connection, and neither end can tell from
// its own failure which came first.
std::string describe(const SetUpFailure& mine, const SetUpFailure& server) {
  std::string text;
  for (const SetUpFailure* failure : {&mine, &server}) {
    if (failure->failed == 0) continue;
    if (!text.empty()) text += "; ";
    text += std::string(failure->text, ::strnlen(failure->text, sizeof failure->text));
  }
  return text;
}

class ScaleClient {
 public:
  ScaleClient(const Options& options, Connection& control) : options_(options), control_(control) {}

  // One count's row; false once the control connection has failed.
  bool measure(std::uint32_t count, ScaleRow* row) {
    row->connections = count;
    // Held for the whole count, so that its descriptors are in every figure.
    StderrCapture log;
    row->client.before = probe_.sample();
    ScaleOpened opened{};
    if (!send(control_, Command{kScaleOpen, count, 0}) || !recv(control_, &opened)) return false;
    if (opened.port == 0) {
      row->error = describe(SetUpFailure{}, opened.failure);
      return true;
    }

    std::vector<std::unique_ptr<Connection>> ends;
    const Clock::time_point first = Clock::now();
    Clock::time_point last = first;
    const SetUpFailure mine = set_up(count, static_cast<std::uint16_t>(opened.port), log, &ends, &last);
    ScaleReport report{};
    if (!alive_ || !send(control_, Command{kScaleSetUp, static_cast<std::uint32_t>(ends.size()), 0}) ||
        !recv(control_, &report)) {
      return false;
    }
    row->client.up = probe_.sample();
    row->server.before = report.before;
    row->server.up = report.up;
    row->up = std::min<std::uint64_t>(ends.size(), report.upgraded);
    if (row->up > 0) {
      const std::int64_t done_ns = std::max(steady_ns(last), report.last_up_ns);
      row->setup_s = static_cast<double>(done_ns - steady_ns(first)) / 1e9;
    }
    row->error = describe(mine, report.failure);
    if (row->error.empty() && row->up < count) row->error = "the server upgraded fewer ends than the client holds";

    if (!measure_idle(row)) return false;

    while (!ends.empty()) {
      ends.pop_back();
      keep_alive();
    }
    ScaleClosed closed{};
    if (!alive_ || !send(control_, Command{kScaleClose, 0, 0}) || !recv(control_, &closed)) return false;
    row->server.after = closed.after;
    row->client.after = probe_.settle(row->client.before, kSettleLimit);
    return true;
  }

 private:
  // Opens up to `count` connections to the server's port one after the
  // other, until one fails or memory runs short; *last is when the last one
  // came up. What stopped it, if anything did.
  SetUpFailure set_up(std::uint32_t count, std::uint16_t port, const StderrCapture& log,
                      std::vector<std::unique_ptr<Connection>>* ends, Clock::time_point* last) {
    ends->reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::string shortage = memory_shortage();
      if (!shortage.empty()) {
        return set_up_failure("client: cvt_perf stopped before connection " + std::to_string(i + 1), shortage);
      }
      const std::size_t mark = log.mark();
      std::unique_ptr<Connection> end = cvt_test::connect_client(options_.host, port);
      if (!end) return set_up_failure("client: create_connection returned null", log.library_lines(mark));
      ends->push_back(std::move(end));
      *last = Clock::now();
      keep_alive();
    }
    return SetUpFailure{};
  }

  // CPU of both processes over the idle window, as -k idle measures it.
  bool measure_idle(ScaleRow* row) {
    double server_before = -1;
    double server_after = -1;
    if (!ask_cpu(&server_before)) return false;
    const double before = cpu_seconds();
    const auto started = Clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(options_.idle_ms));
    const double used = cpu_seconds() - before;
    const double wall = seconds(Clock::now() - started);
    if (!ask_cpu(&server_after)) return false;
    row->idle_cpu_percent = 100 * (used + server_after - server_before) / wall;
    return true;
  }

  bool ask_cpu(double* cpu) { return send(control_, Command{kCpu, 0, 0}) && recv(control_, cpu); }

  // Tells the server, about once a second, that this end is still at work.
  void keep_alive() {
    const Clock::time_point now = Clock::now();
    if (now < next_alive_) return;
    alive_ = alive_ && send(control_, Command{kScaleAlive, 0, 0});
    next_alive_ = now + std::chrono::seconds(1);
  }

  const Options& options_;
  Connection& control_;
  ProcessProbe probe_;
  Clock::time_point next_alive_ = Clock::now() + std::chrono::seconds(1);
  bool alive_ = true;  // false once a keep-alive could not be sent
};

}  // namespace

int run_scale(const Options& options) {
  std::unique_ptr<Connection> control = cvt_test::connect_client(options.host, options.port);
  if (!control) return 1;
  const Hello hello{static_cast<std::uint32_t>(Kind::kScale), 0, 0, 0, 0};
  if (!send(*control, hello)) return 1;
  ScaleClient client(options, *control);
  print_scale_header(options);
  for (std::uint32_t count : options.connections) {
    ScaleRow row;
    if (!client.measure(count, &row)) {
      std::fprintf(stderr, "cvt_perf: lost the server during the run of %u connections\n", count);
      return 1;
    }
    print_scale_row(options, row);
  }
  return send(*control, Command{kEnd, 0, 0}) ? 0 : 1;
}

}  // namespace cvt_perf
