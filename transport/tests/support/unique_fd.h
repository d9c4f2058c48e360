// The tests and the programs they run own descriptors with the library's own
// class rather than a copy of it: it is header-only and needs nothing else of
// the library's internals, and one class cannot drift from another.
#pragma once

#include "src/os/unique_fd.h"

namespace cvt_test {

using corvane::transport::UniqueFd;

}  // namespace cvt_test
