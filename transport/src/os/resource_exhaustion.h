// Whether a set-up failed because this process ran out of something: file
// descriptors (a fabric connection takes several) or memory. The provider's
// own failure names only the call that did not get it, and often reads as an
// I/O error.
#pragma once

#include <cstdint>

namespace corvane {
namespace transport {

// Remembers, for the calling thread, that a call failed for want of a
// descriptor (EMFILE or ENFILE) or of memory (ENOMEM), error of either sign;
// others are ignored. By the time a set-up reports its failure, what it had
// opened is closed again and the count alone no longer shows it.
void note_failure(long error);
// Forgets what the calling thread noted, before a new attempt.
void forget_noted_failures();

// True when the calling thread noted a failure for want of a descriptor since
// it last forgot, or fewer than `needed` descriptors are left under RLIMIT_NOFILE;
// *limit is then the soft limit.
bool ran_out_of_descriptors(std::uint64_t needed, std::uint64_t* limit);

// True when the calling thread noted a failure for want of memory since it
// last forgot; *address_space_limit is then the soft RLIMIT_AS, 0 when
// unlimited.
bool ran_out_of_memory(std::uint64_t* address_space_limit);

}  // namespace transport
}  // namespace corvane
