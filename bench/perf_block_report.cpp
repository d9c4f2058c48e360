#include "perf_block_report.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace cvt_perf {
namespace {

// The op column fits the run's op, and is as wide as the short ops' always were.
int op_width(const BlockRun& run) { return std::max(6, static_cast<int>(std::strlen(run.op))); }

}  // namespace

double BlockRow::gb_per_s() const {
  return seconds > 0 ? static_cast<double>(block) * per_request * static_cast<double>(requests) / seconds / 1e9 : 0;
}

double BlockRow::mtransfers_per_s() const {
  return seconds > 0 ? static_cast<double>(per_request) * static_cast<double>(requests) / seconds / 1e6 : 0;
}

void print_block_header(const Options& options, const BlockRun& run) {
  if (options.csv) {
    std::puts(
        "test,link,local_mem,remote_mem,block_size,blocks,in_flight,slots,requests,seconds,gb_per_s,"
        "mtransfers_per_s,lat_p50_us,lat_p99_us,post_avg_us,post_p99_us,prep_ms,data");
    return;
  }
  std::printf("# %s of scattered blocks over %s, local %s, remote %s\n", run.op, run.link.c_str(), run.local_memory,
              run.remote_memory);
  std::printf("# each end's pool: at most %" PRIu64 " MiB and %u slots, reused; slots paired by a permutation of seed %"
              PRIu64 "; %u ms of requests per row\n",
              run.pool_bytes >> 20, run.max_slots, run.seed, run.row_ms);
  if (run.latency_at_target) {
    std::printf("# each request carries a notification: its sequence number and where its last bytes land, both "
                "checked at the server as it arrives, and the steady clock as its post began\n");
    std::printf("# latency: a request's post here to its notification's arrival at the server, on this host's "
                "steady clock; post: time in post() per block; prep: registering this end's pool and building the "
                "requests\n");
  } else {
    std::printf("# latency: a request's post to its completion here; post: time in post() per block; prep: "
                "registering this end's pool and building the requests\n");
  }
  std::printf("%-*s %-5s %-6s %-6s %10s %6s %5s %6s %9s %8s %9s %10s %10s %10s %9s %9s %9s %5s\n", op_width(run),
              "op", "link", "local", "remote", "block", "blocks", "infl", "slots", "requests", "seconds", "GB/s",
              "Mxfer/s", "p50_us", "p99_us", "post_avg", "post_p99", "prep_ms", "data");
}

void print_block_row(const Options& options, const BlockRun& run, const BlockRow& row) {
  const char* data = row.data_ok ? "ok" : "BAD";
  if (options.csv) {
    std::printf("%s,%s,%s,%s,%" PRIu64 ",%u,%u,%u,%" PRIu64 ",%.6f,%.3f,%.4f,%.3f,%.3f,%.4f,%.4f,%.3f,%s\n", run.op,
                run.link.c_str(), run.local_memory, run.remote_memory, row.block, row.per_request, row.in_flight,
                row.slots, row.requests, row.seconds, row.gb_per_s(), row.mtransfers_per_s(), row.latency_p50_us,
                row.latency_p99_us, row.post_avg_us, row.post_p99_us, row.prep_ms, data);
  } else {
    std::printf("%-*s %-5s %-6s %-6s %10" PRIu64 " %6u %5u %6u %9" PRIu64
                " %8.3f %9.3f %10.4f %10.1f %10.1f %9.3f %9.3f %9.2f %5s\n",
                op_width(run), run.op, run.link.c_str(), run.local_memory, run.remote_memory, row.block,
                row.per_request, row.in_flight, row.slots, row.requests, row.seconds, row.gb_per_s(),
                row.mtransfers_per_s(), row.latency_p50_us, row.latency_p99_us, row.post_avg_us, row.post_p99_us,
                row.prep_ms, data);
  }
  std::fflush(stdout);
}

}  // namespace cvt_perf
