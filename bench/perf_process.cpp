#include "perf_process.h"

#include <fcntl.h>

#include <thread>

#include "support/open_fds.h"
#include "support/process_status.h"
#include "support/process_threads.h"

namespace cvt_perf {
namespace {

// Open descriptors, less the listing's own; -1 when unreadable.
std::int64_t descriptor_count() {
  // Two entries are "." and "..", one is the listing's own descriptor.
  const std::size_t listed = cvt_test::open_fd_count();
  return listed >= 3 ? static_cast<std::int64_t>(listed - 3) : -1;
}

cvt_test::UniqueFd reserve_descriptor() { return cvt_test::UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC)); }

}  // namespace

ProcessProbe::ProcessProbe() : reserve_(reserve_descriptor()) {}

ProcessFigures ProcessProbe::sample() {
  reserve_.reset();
  const std::size_t threads = cvt_test::thread_count();
  ProcessFigures figures{threads > 0 ? static_cast<std::int64_t>(threads) : -1, descriptor_count(),
                         cvt_test::status_kib("VmRSS")};
  reserve_ = reserve_descriptor();
  return figures;
}

ProcessFigures ProcessProbe::settle(const ProcessFigures& baseline, std::chrono::milliseconds limit) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const ProcessFigures now = sample();
    const bool back = now.threads == baseline.threads && now.descriptors == baseline.descriptors;
    if (back || std::chrono::steady_clock::now() >= give_up) return now;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace cvt_perf
