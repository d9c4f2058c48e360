#include "perf_costs.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "perf_client.h"
#include "perf_clock.h"
#include "perf_connect.h"

namespace cvt_perf {
namespace {

void print_idle(const Options& options, double wall, double used) {
  if (options.csv) {
    std::printf("test,wall_s,cpu_s,cpu_percent\nidle,%.3f,%.6f,%.4f\n", wall, used, 100 * used / wall);
  } else {
    std::printf("# idle connected pair\n%10s %12s %12s\n%10.3f %12.6f %12.4f\n", "wall_s", "cpu_s", "cpu_%", wall,
                used, 100 * used / wall);
  }
}

}  // namespace

int run_setup(const Options& options) {
  std::unique_ptr<Connection> listener = Connection::listen("", 0, 16);
  if (!listener) return 1;
  std::uint16_t port = listener->local_port();
  const std::uint32_t total = options.warmup + options.iterations;
  std::thread server([&] {
    for (std::uint32_t i = 0; i < total; ++i) {
      if (!cvt_test::serve_one(*listener)) return;
    }
  });
  std::vector<double> samples;
  for (std::uint32_t i = 0; i < total; ++i) {
    auto t0 = Clock::now();
    std::unique_ptr<Connection> c = cvt_test::connect_client(port);
    auto t1 = Clock::now();
    if (!c) break;
    if (i >= options.warmup) samples.push_back(micros(t1 - t0));
  }
  server.join();
  if (samples.size() != options.iterations) return 1;
  if (options.csv) {
    std::printf("test,iterations,median_us,p99_us\nsetup,%zu,%.1f,%.1f\n", samples.size(), percentile(samples, 0.5),
                percentile(samples, 0.99));
  } else {
    std::printf("# connection set-up in process\n%10s %12s %12s\n%10zu %12.1f %12.1f\n", "iterations", "median_us",
                "p99_us", samples.size(), percentile(samples, 0.5), percentile(samples, 0.99));
  }
  return 0;
}

int run_idle(const Options& options) {
  const double wall = std::max<std::uint32_t>(options.iterations, 1) / 1000.0;  // -n in milliseconds
  const auto idle = std::chrono::duration<double>(wall);
  if (!options.host.empty()) {
    std::unique_ptr<Connection> c = cvt_test::connect_client(options.host, options.port);
    if (!c) return 1;
    Client client(options, *c);
    if (!client.start()) return 1;
    double server_before = client.server_cpu();
    double before = cpu_seconds();
    std::this_thread::sleep_for(idle);
    double used = cpu_seconds() - before;
    double server_used = client.server_cpu() - server_before;
    if (server_before < 0 || server_used < 0 || !client.finish()) return 1;
    print_idle(options, wall, used + server_used);
    return 0;
  }
  const cvt_test::Pair pair = cvt_test::make_pair();
  if (!pair.client || !pair.server) return 1;
  double before = cpu_seconds();
  std::this_thread::sleep_for(idle);
  print_idle(options, wall, cpu_seconds() - before);
  return 0;
}

}  // namespace cvt_perf
