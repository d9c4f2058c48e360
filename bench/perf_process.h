// What this process holds while its connections sit idle: threads,
// descriptors and resident memory, read from /proc/self.
#pragma once

#include <chrono>
#include <cstdint>

#include "support/unique_fd.h"

namespace cvt_perf {

// Travels over the control stream as it is (perf_wire.h). -1: unreadable.
struct ProcessFigures {
  std::int64_t threads;
  std::int64_t descriptors;
  std::int64_t rss_kib;
};

// Reads the figures even when the process has used up its descriptors, as a
// run that finds the library's limit does: it keeps one descriptor in
// reserve and frees it for the moment of reading. The reserve is counted in
// no figure.
class ProcessProbe {
 public:
  ProcessProbe();
  ProcessProbe(const ProcessProbe&) = delete;
  ProcessProbe& operator=(const ProcessProbe&) = delete;

  ProcessFigures sample();

  // Samples until threads and descriptors are back at `baseline` or `limit`
  // has passed: a connection's end may let go of some of what it holds on
  // the progress thread, after its destructor has returned. The last sample.
  ProcessFigures settle(const ProcessFigures& baseline, std::chrono::milliseconds limit);

 private:
  cvt_test::UniqueFd reserve_;
};

}  // namespace cvt_perf
