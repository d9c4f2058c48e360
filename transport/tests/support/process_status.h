// Sizes this process's kernel status reports, for the benchmark's figures
// and for a child that limits its own address space.
#pragma once

#include <cstdint>

namespace cvt_test {

// The value in KiB of a "Name: N kB" line of /proc/self/status, such as
// "VmRSS" or "VmSize"; -1 when it cannot be read.
std::int64_t status_kib(const char* name);

}  // namespace cvt_test
