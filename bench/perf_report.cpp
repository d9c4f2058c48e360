#include "perf_report.h"

#include <cinttypes>
#include <cstdio>

namespace cvt_perf {
namespace {

const char* op_name(const Options& options) { return options.op == Op::kRead ? "read" : "write"; }

const char* kind_name(Kind kind) {
  switch (kind) {
    case Kind::kLatency:
      return "latency";
    case Kind::kBandwidth:
      return "bandwidth";
    case Kind::kRate:
      return "message rate";
    default:
      return "?";
  }
}

}  // namespace

void print_header(const Options& options) {
  const bool rate = options.kind == Kind::kRate;
  if (options.csv) {
    std::puts(rate ? "test,size,window,batch,messages,seconds,msg_per_s,mb_per_s,data"
                   : "test,size,iterations,median_us,p99_us,mb_per_s,half_rtt_us,data");
    return;
  }
  std::printf("# %s %s, local %s, remote %s\n", op_name(options), kind_name(options.kind),
              options.local_gpu ? "gpu" : "host", options.remote_gpu ? "gpu" : "host");
  if (rate) {
    std::printf("%12s %8s %6s %10s %10s %14s %12s %6s\n", "size", "window", "batch", "messages", "seconds", "msg/s",
                "MB/s", "data");
  } else {
    std::printf("%12s %10s %12s %12s %12s %12s %6s\n", "size", "iterations", "median_us", "p99_us", "MB/s",
                "half_rtt_us", "data");
  }
}

void print_row(const Options& options, const Row& row) {
  if (options.csv) {
    std::printf("%s,%" PRIu64 ",%u,%.3f,%.3f,%.1f,%.3f,%s\n", op_name(options), row.size, row.iterations,
                row.median_us, row.p99_us, row.mb_per_s, row.half_rtt_us, row.data_ok ? "ok" : "BAD");
  } else {
    char rtt[32] = "-";
    if (row.half_rtt_us >= 0) std::snprintf(rtt, sizeof rtt, "%.3f", row.half_rtt_us);
    std::printf("%12" PRIu64 " %10u %12.3f %12.3f %12.1f %12s %6s\n", row.size, row.iterations, row.median_us,
                row.p99_us, row.mb_per_s, rtt, row.data_ok ? "ok" : "BAD");
  }
  std::fflush(stdout);
}

void print_row(const Options& options, const RateRow& row) {
  if (options.csv) {
    std::printf("%s,%" PRIu64 ",%u,%u,%u,%.6f,%.0f,%.1f,%s\n", op_name(options), row.size, row.window, row.batch,
                row.messages, row.seconds, row.messages_per_s(), row.mb_per_s(), row.data_ok ? "ok" : "BAD");
  } else {
    std::printf("%12" PRIu64 " %8u %6u %10u %10.3f %14.0f %12.1f %6s\n", row.size, row.window, row.batch,
                row.messages, row.seconds, row.messages_per_s(), row.mb_per_s(), row.data_ok ? "ok" : "BAD");
  }
  std::fflush(stdout);
}

}  // namespace cvt_perf
