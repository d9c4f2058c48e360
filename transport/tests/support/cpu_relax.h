// The library's own spin hint, as with UniqueFd (support/unique_fd.h).
#pragma once

#include "src/os/cpu_relax.h"

namespace cvt_test {

using corvane::transport::cpu_relax;

}  // namespace cvt_test
