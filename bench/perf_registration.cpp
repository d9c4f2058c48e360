#include "perf_registration.h"

#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "perf_buffers.h"
#include "perf_client.h"
#include "perf_clock.h"
#include "perf_connect.h"
#include "perf_polling.h"

namespace cvt_perf {
namespace {

// One phase of the registration run: its whole time and the mean cost of an
// operation at its start and at its end, where a cost that grows with the
// number of live regions shows as a difference.
struct Phase {
  double total_s = 0;
  double first_us = 0;
  double last_us = 0;
};

Phase summarize(const std::vector<double>& samples_us, double total_s, std::size_t window) {
  Phase phase;
  phase.total_s = total_s;
  const std::size_t n = std::min(window, samples_us.size());
  if (n == 0) return phase;
  for (std::size_t i = 0; i < n; ++i) {
    phase.first_us += samples_us[i];
    phase.last_us += samples_us[samples_us.size() - n + i];
  }
  phase.first_us /= static_cast<double>(n);
  phase.last_us /= static_cast<double>(n);
  return phase;
}

// Times each call of step(i) for i in [0, count); false once one fails or
// tick(), called about once a second between two calls, does.
template <typename Step, typename Tick>
bool time_each(const char* what, const Options& options, std::uint32_t count, std::vector<double>* samples_us,
               double* total_s, Step step, Tick tick) {
  samples_us->clear();
  samples_us->reserve(count);
  auto tick_at = Clock::now() + std::chrono::seconds(1);
  const auto started = Clock::now();
  for (std::uint32_t i = 0; i < count; ++i) {
    auto t0 = Clock::now();
    bool ok = step(i);
    auto t1 = Clock::now();
    if (!ok) {
      std::fprintf(stderr, "cvt_perf: %s %u of %u failed\n", what, i + 1, count);
      return false;
    }
    samples_us->push_back(micros(t1 - t0));
    if (t1 >= tick_at) {
      if (!options.quiet && isatty(2)) std::fprintf(stderr, "\r%s: %u/%u", what, i + 1, count);
      if (!tick()) {
        std::fprintf(stderr, "cvt_perf: lost the peer after %s %u of %u\n", what, i + 1, count);
        return false;
      }
      tick_at = Clock::now() + std::chrono::seconds(1);
    }
  }
  *total_s = seconds(Clock::now() - started);
  if (!options.quiet && isatty(2)) std::fprintf(stderr, "\r\033[K");
  return true;
}

void print_registration(const Options& options, const Phase& reg, const Phase& dereg, std::size_t window) {
  const std::uint32_t count = options.iterations;
  const std::uint64_t size = options.sizes.front();
  if (options.csv) {
    std::printf("test,regions,region_bytes,total_s,first_us,last_us,window\n");
    std::printf("register,%u,%" PRIu64 ",%.3f,%.3f,%.3f,%zu\n", count, size, reg.total_s, reg.first_us,
                reg.last_us, window);
    std::printf("deregister,%u,%" PRIu64 ",%.3f,%.3f,%.3f,%zu\n", count, size, dereg.total_s, dereg.first_us,
                dereg.last_us, window);
    return;
  }
  const std::string where = options.host.empty() ? "in process" : "against " + options.host;
  std::printf("# %u regions of %" PRIu64 " B of %s memory on one connection, %s\n", count, size,
              options.local_gpu ? "gpu" : "host", where.c_str());
  std::printf("%12s %10s %14s %14s\n", "phase", "total_s", "first_us", "last_us");
  std::printf("%12s %10.3f %14.3f %14.3f\n", "register", reg.total_s, reg.first_us, reg.last_us);
  std::printf("%12s %10.3f %14.3f %14.3f\n", "deregister", dereg.total_s, dereg.first_us, dereg.last_us);
  std::printf("(first_us, last_us: mean of the first and of the last %zu operations)\n", window);
}

// alive() proves the connection still up: it keeps a waiting peer from
// giving up during a long phase, and a connection that ended would make
// every deregistration after it return at once, so no figure is printed
// without it.
template <typename Alive>
int register_and_release(const Options& options, Connection& c, const TestBuffer& buffer, Alive alive) {
  const std::uint32_t count = options.iterations;
  const std::uint64_t size = options.sizes.front();
  std::vector<MemoryRegion*> regions;
  regions.reserve(count);
  std::vector<double> samples;
  double reg_s = 0;
  double dereg_s = 0;
  auto register_one = [&](std::uint32_t i) {
    regions.push_back(c.register_region(buffer.at(std::size_t{i} * size), size));
    return regions.back() != nullptr;
  };
  // On failure the connection's end releases what is left.
  if (!time_each("registration", options, count, &samples, &reg_s, register_one, alive)) return 1;
  constexpr std::size_t kWindow = 1000;
  const Phase reg = summarize(samples, reg_s, kWindow);
  auto deregister_one = [&](std::uint32_t i) {
    c.deregister_region(regions[i]);
    return true;
  };
  if (!time_each("deregistration", options, count, &samples, &dereg_s, deregister_one, alive)) return 1;
  if (!alive()) {
    std::fprintf(stderr, "cvt_perf: the connection ended during the run\n");
    return 1;
  }
  print_registration(options, reg, summarize(samples, dereg_s, kWindow), std::min<std::size_t>(kWindow, count));
  return 0;
}

}  // namespace

int run_registration(const Options& options) {
  // Declared before the connections, so that it outlives every region on them.
  TestBuffer buffer(std::size_t{options.iterations} * options.sizes.front(), options.local_gpu, options.huge_pages);
  if (!buffer.ok()) {
    std::fprintf(stderr, "cvt_perf: cannot allocate %u regions of %" PRIu64 " bytes\n", options.iterations,
                 options.sizes.front());
    return 1;
  }
  // Memory an application registers is memory it already uses.
  if (!options.local_gpu) std::memset(buffer.data(), 0, buffer.size());
  if (!options.host.empty()) {
    std::unique_ptr<Connection> c = cvt_test::connect_client(options.host, options.port);
    if (!c) return 1;
    Client client(options, *c);
    if (!client.start()) return 1;
    int status = register_and_release(options, *c, buffer, [&] { return client.server_cpu() >= 0; });
    return client.finish() ? status : 1;
  }
  cvt_test::Pair pair = cvt_test::make_pair();
  std::unique_ptr<Connection>& server = pair.server;
  std::unique_ptr<Connection>& client = pair.client;
  if (!client || !server) return 1;
  // Each deregistration waits for the server's end to answer; in caller mode
  // nothing else drives that end.
  std::unique_ptr<ProgressPump> pump;
  if (caller_progress()) pump = std::make_unique<ProgressPump>(*server);
  // Nothing waits on the server's end here; a byte over the stream is enough.
  auto alive = [&] {
    std::uint8_t byte = 1;
    return send(*server, byte) && recv(*client, &byte);
  };
  return register_and_release(options, *client, buffer, alive);
}

}  // namespace cvt_perf
