// cvt_perf: latency, bandwidth and message rate of one-sided reads and writes
// through the public transport interface, in the manner of perftest and
// ucx_perftest, and the costs around them: connection set-up, idle CPU,
// registration, many connections at once, and batches of scattered blocks
// shaped like a KV cache's. The server only registers memory,
// serves the client's transfers and, for the write ping-pong, answers (or,
// for many connections, accepts them); every timed operation is the
// client's.
#include <cstdio>
#include <memory>
#include <optional>
#include <thread>

#include <corvane/transport/transport.h>

#include "perf_blocks.h"
#include "perf_client.h"
#include "perf_connect.h"
#include "perf_costs.h"
#include "perf_options.h"
#include "perf_rate.h"
#include "perf_registration.h"
#include "perf_report.h"
#include "perf_scale.h"
#include "perf_counters.h"
#include "perf_server.h"

namespace cvt_perf {
namespace {

// Every size (and, for the rate, every window) of a transfer run; 2 when a
// run's data check failed.
int run_transfers(const Options& options, Connection& c) {
  if (options.kind == Kind::kBlocks) return run_blocks(options, c);
  Client client(options, c);
  if (!client.start()) {
    std::fprintf(stderr, "cvt_perf: cannot set up the buffers\n");
    return 1;
  }
  print_header(options);
  bool all_ok = true;
  std::uint32_t run = 0;
  for (std::uint64_t size : options.sizes) {
    if (options.kind == Kind::kRate) {
      for (std::uint32_t window : options.windows) {
        RateRow row{};
        if (!measure_rate(client, size, window, ++run, &row)) return 1;
        print_row(options, row);
        all_ok = all_ok && row.data_ok;
      }
    } else {
      Row row{};
      if (!client.measure(size, &row)) return 1;
      print_row(options, row);
      all_ok = all_ok && row.data_ok;
    }
  }
  if (!client.finish()) return 1;
  return all_ok ? 0 : 2;
}

int run_client(const Options& options, Connection& c) {
  const int status = run_transfers(options, c);
  if (options.counters) print_counters(c.counters());
  return status;
}

int run_in_process(const Options& options) {
  std::unique_ptr<Connection> listener = Connection::listen("", 0, 1);
  if (!listener) return 1;
  int server_status = 1;
  std::thread server([&] { server_status = serve(*listener); });
  std::unique_ptr<Connection> c = cvt_test::connect_client(listener->local_port());
  const int status = c ? run_client(options, *c) : 1;
  // Closed before the join: a server still waiting on this end learns now
  // that it has gone.
  c.reset();
  server.join();
  return status != 0 ? status : server_status;
}

}  // namespace
}  // namespace cvt_perf

int main(int argc, char** argv) {
  using namespace cvt_perf;
  std::optional<Options> parsed = parse_options(argc, argv);
  if (!parsed) return 2;
  const Options& options = *parsed;
  if ((corvane::transport::supported_transport_types() & corvane::transport::kTransportInfiniBand) == 0) {
    std::fprintf(stderr, "cvt_perf: no RDMA transport on this host\n");
    return 1;
  }
  if (options.kind == Kind::kSetup) return run_setup(options);
  if (options.kind == Kind::kIdle) return run_idle(options);
  if (options.kind == Kind::kRegistration) return run_registration(options);
  if (options.kind == Kind::kScale) return run_scale(options);
  if (options.in_process) return run_in_process(options);
  if (options.host.empty()) {
    std::unique_ptr<Connection> listener = Connection::listen("", options.port, 1);
    if (!listener) return 1;
    return serve(*listener);
  }
  std::unique_ptr<Connection> c = cvt_test::connect_client(options.host, options.port);
  if (!c) return 1;
  return run_client(options, *c);
}
