#include "perf_scale_report.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>

namespace cvt_perf {
namespace {

bool known(const ProcessFigures& f) { return f.threads >= 0 && f.descriptors >= 0 && f.rss_kib >= 0; }

bool settled(const ProcessRound& p) {
  return known(p.before) && known(p.after) && p.after.threads == p.before.threads &&
         p.after.descriptors == p.before.descriptors;
}

// "-" for a figure that could not be had.
std::string number(double value, int decimals) {
  if (std::isnan(value)) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

std::string library_threads(const ProcessFigures& f) {
  return f.threads < 0 ? "-" : std::to_string(f.threads - kOwnThreads);
}

// Of the count's connections, what each end costs in descriptors or KiB.
double per_end(const ScaleRow& row, std::int64_t ProcessFigures::*field, const ProcessRound& p) {
  if (row.up == 0 || p.up.*field < 0 || p.before.*field < 0) return kUnknown;
  return static_cast<double>(p.up.*field - p.before.*field) / static_cast<double>(row.up);
}

std::string both(const std::string& client, const std::string& server) { return client + "/" + server; }

// "short": fewer connections than asked for were set up.
std::string status_text(const ScaleRow& row) { return row.error.empty() ? "ok" : "short"; }

}  // namespace

bool ScaleRow::back_at_baseline() const { return settled(client) && settled(server); }

void print_scale_header(const Options& options) {
  if (options.csv) {
    std::puts(
        "test,connections,up,setup_s,client_threads,server_threads,client_fds_per_end,server_fds_per_end,"
        "client_kib_per_end,server_kib_per_end,idle_cpu_percent,at_baseline,client_threads_before,"
        "client_threads_after,server_threads_before,server_threads_after,client_fds_before,client_fds_after,"
        "server_fds_before,server_fds_after,status,error");
    return;
  }
  std::printf("# many connections to %s, two processes; figures client/server; threads are the library's\n",
              options.host.c_str());
  std::printf("%11s %8s %9s %8s %13s %15s %11s %9s\n", "connections", "up", "setup_s", "threads", "fds_per_end",
              "KiB_per_end", "idle_cpu_%", "baseline");
}

void print_scale_row(const Options& options, const ScaleRow& row) {
  const std::string setup = number(row.setup_s, 3);
  const std::string threads = both(library_threads(row.client.up), library_threads(row.server.up));
  const std::string fds_client = number(per_end(row, &ProcessFigures::descriptors, row.client), 1);
  const std::string fds_server = number(per_end(row, &ProcessFigures::descriptors, row.server), 1);
  const std::string kib_client = number(per_end(row, &ProcessFigures::rss_kib, row.client), 1);
  const std::string kib_server = number(per_end(row, &ProcessFigures::rss_kib, row.server), 1);
  const std::string idle = number(row.idle_cpu_percent, 4);
  const char* baseline = row.back_at_baseline() ? "yes" : "no";
  if (options.csv) {
    // The error is the last field: its text may hold commas.
    std::printf("scale,%u,%" PRIu64 ",%s,%s,%s,%s,%s,%s,%s,%s,%s,%s,%s,%s,%s,%" PRId64 ",%" PRId64 ",%" PRId64
                ",%" PRId64 ",%s,%s\n",
                row.connections, row.up, setup.c_str(), library_threads(row.client.up).c_str(),
                library_threads(row.server.up).c_str(), fds_client.c_str(), fds_server.c_str(), kib_client.c_str(),
                kib_server.c_str(), idle.c_str(), baseline, library_threads(row.client.before).c_str(),
                library_threads(row.client.after).c_str(), library_threads(row.server.before).c_str(),
                library_threads(row.server.after).c_str(), row.client.before.descriptors,
                row.client.after.descriptors, row.server.before.descriptors, row.server.after.descriptors,
                status_text(row).c_str(), row.error.c_str());
  } else {
    std::printf("%11u %8" PRIu64 " %9s %8s %13s %15s %11s %9s\n", row.connections, row.up, setup.c_str(),
                threads.c_str(), both(fds_client, fds_server).c_str(), both(kib_client, kib_server).c_str(),
                idle.c_str(), baseline);
    if (!row.back_at_baseline()) {
      std::printf("%11s after: client %s threads, %" PRId64 " fds (before %s, %" PRId64 "); server %s, %" PRId64
                  " (before %s, %" PRId64 ")\n",
                  "", library_threads(row.client.after).c_str(), row.client.after.descriptors,
                  library_threads(row.client.before).c_str(), row.client.before.descriptors,
                  library_threads(row.server.after).c_str(), row.server.after.descriptors,
                  library_threads(row.server.before).c_str(), row.server.before.descriptors);
    }
    if (!row.error.empty()) std::printf("%11s %s\n", "", row.error.c_str());
  }
  std::fflush(stdout);
}

}  // namespace cvt_perf
