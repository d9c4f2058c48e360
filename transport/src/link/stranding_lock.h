// Taking a mutex whose holder may be stuck in the provider.
//
// Over shared memory the provider spins, without limit, on a lock in a
// segment that a killed peer may have left held. A thread stuck there can
// hold one of the library's mutexes, and only another thread can let go of
// the provider's lock for it: a thread that waits for such a mutex must not
// block for good, but look for a dead peer's lock now and then.
#pragma once

#include <mutex>
#include <thread>

#include "os/cpu_relax.h"

namespace corvane {
namespace transport {

// Takes `mutex`; while another thread holds it, calls `free_stranded` every
// so often. Where nothing can strand a holder, it simply blocks.
template <typename FreeStranded>
std::unique_lock<std::mutex> lock_freeing_stranded(std::mutex& mutex, bool may_strand, FreeStranded&& free_stranded) {
  constexpr unsigned kSpinsPerLook = 64;
  if (!may_strand) return std::unique_lock<std::mutex>(mutex);
  std::unique_lock<std::mutex> lock(mutex, std::try_to_lock);
  for (unsigned tries = 1; !lock.owns_lock() && !lock.try_lock(); ++tries) {
    if (tries % kSpinsPerLook == 0) {
      free_stranded();
      std::this_thread::yield();
    } else {
      cpu_relax();
    }
  }
  return lock;
}

}  // namespace transport
}  // namespace corvane
