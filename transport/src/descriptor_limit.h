// Whether this process has (nearly) run out of file descriptors: a fabric
// connection takes several, and the provider's own failure then names only
// the call that did not get one.
#pragma once

#include <cstdint>

namespace corvane {
namespace transport {

// Remembers, for the calling thread, that a call failed for want of a
// descriptor (error is EMFILE or ENFILE, of either sign; others are ignored):
// by the time a set-up reports its failure, what it had opened is closed
// again and the count alone no longer shows it.
void note_open_failure(long error);
// Forgets what the calling thread noted, before a new attempt.
void forget_open_failures();

// True when the calling thread noted such a failure since it last forgot
// them, or fewer than `needed` descriptors are left under RLIMIT_NOFILE;
// *limit is then the soft limit.
bool ran_out_of_descriptors(std::uint64_t needed, std::uint64_t* limit);

}  // namespace transport
}  // namespace corvane
