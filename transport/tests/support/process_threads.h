// How many threads this process runs, for checks that a library adds no
// more than it should and gives back what it started.
#pragma once

#include <chrono>
#include <cstddef>

namespace cvt_test {

// The entries of /proc/self/task; 0 when it cannot be read (a process has at
// least one thread).
std::size_t thread_count();

// thread_count() as soon as it is `expected`, or whatever it is once `limit`
// has passed: a thread just joined may stay listed a moment longer, as the
// kernel releases it after the joiner was woken.
std::size_t thread_count_settled(std::size_t expected,
                                 std::chrono::milliseconds limit = std::chrono::milliseconds(1000));

}  // namespace cvt_test
