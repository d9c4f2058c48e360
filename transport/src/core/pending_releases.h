// Keys of this end's regions that the peer has not released yet: those
// withdrawn over the stream, whose deregistration waits for the peer's
// answer, and those the link withdrew itself, whose keys stay taken until
// the peer has let go of what it made of them.
#pragma once

#include <cstdint>
#include <mutex>
#include <unordered_set>

namespace corvane {
namespace transport {

class PendingReleases {
 public:
  // A deregistration waits for the peer to release `key`...
  void await(std::uint32_t key);
  // ...until it stops waiting, released or not.
  void stop_awaiting(std::uint32_t key);
  bool awaited(std::uint32_t key);
  // The link withdrew `key`; the peer is being told...
  void note_withdrawn(std::uint32_t key);
  // ...or could not be.
  void unnote_withdrawn(std::uint32_t key);
  // The peer released `key`; true when the link had withdrawn it, so that
  // its key may be handed out again.
  bool released(std::uint32_t key);

 private:
  std::mutex mutex_;
  std::unordered_set<std::uint32_t> awaiting_;
  std::unordered_set<std::uint32_t> withdrawn_;
};

}  // namespace transport
}  // namespace corvane
