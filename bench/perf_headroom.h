// Whether this host has room for one more connection. A run of thousands
// must stop short of the machine's memory: a shared-memory segment that
// tmpfs cannot back any more is not a failed call but a SIGBUS when its
// page is first touched, and running out of memory takes the host's other
// processes down with the benchmark.
#pragma once

#include <string>

namespace cvt_perf {

// Empty while memory available and /dev/shm's free space are both above
// their floors; otherwise which one is not, with the figures.
std::string memory_shortage();

}  // namespace cvt_perf
