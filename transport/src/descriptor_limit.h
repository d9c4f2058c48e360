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

// Remembers, for the calling thread, that a call failed for want of a
// descriptor (error is EMFILE or ENFILE, of either sign; others are ignored):
// by the time a set-up reports its failure, what it had opened is closed
// again and the count alone no longer shows it.
void note_open_failure(long error);
// True once since the last call when such a failure was noted.
bool take_open_failure();
// The soft RLIMIT_NOFILE, 0 when unknown or unlimited.
std::uint64_t descriptor_limit();

}  // namespace transport
}  // namespace corvane
