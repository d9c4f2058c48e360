// Whether this process has (nearly) run out of file descriptors: a fabric
// connection takes several, and the provider's own failure then names only
// the call that did not get one.
#pragma once

#include <cstdint>

namespace corvane {
namespace transport {

// True when fewer than `needed` descriptors are left under RLIMIT_NOFILE;
// *limit is then the soft limit.
bool descriptors_exhausted(std::uint64_t needed, std::uint64_t* limit);

}  // namespace transport
}  // namespace corvane
