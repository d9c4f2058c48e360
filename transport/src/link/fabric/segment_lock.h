// The lock in the header of a shared-memory endpoint's segment, seen from
// outside the provider.
//
// libfabric's shm provider guards each segment with a spin lock that lives
// in the segment itself: an end takes its peer's to queue a request there,
// and its own to serve its queue. It spins for as long as the lock is held,
// with no limit. A process killed while it holds one leaves it held for good,
// and the next call into the provider on the other end would spin for ever.
// This lets an end keep its calls off a held lock and let go of one that only
// an ended process can hold. The tests use it to leave a lock held.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

namespace corvane {
namespace transport {

class SegmentLock {
 public:
  // Inert: never held, nothing to release.
  SegmentLock() = default;

  // Maps the head of the segment at path, which process owner made. Inert
  // when the segment is not there or shorter than a page, or when its header
  // does not look as the provider versions known here lay it out (segment
  // versions 2 to 5, libfabric 1.15 to 1.19), with owner's pid in it.
  static SegmentLock open(const std::string& path, pid_t owner);

  bool active() const { return head_ != nullptr; }
  pid_t owner() const { return owner_; }

  // Whether the lock stays held while looked at `tries` times in a row.
  bool held(unsigned tries = 1);
  // Takes the lock if it is free; true when taken. For the tests, which
  // leave it held to stand for a process killed inside the provider.
  bool try_take();
  // Lets go of the lock, whoever holds it: only once its holder has ended.
  void release();

 private:
  struct Unmap {
    void operator()(void* head) const;
  };
  std::unique_ptr<void, Unmap> head_;
  pid_t owner_ = 0;
};

// True when process pid has ended: it is gone, or a zombie not reaped yet.
bool process_ended(pid_t pid);

}  // namespace transport
}  // namespace corvane
