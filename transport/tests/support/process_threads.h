// How many threads this process runs, for checks that a library adds no
// more than it should and gives back what it started.
#pragma once

#include <cstddef>

namespace cvt_test {

// The entries of /proc/self/task; 0 when it cannot be read (a process has at
// least one thread).
std::size_t thread_count();

}  // namespace cvt_test
