/*
 * Keeps two independent sets of keys under one mutex: each method is a single locked step, and
 * released() settles a key in both at once.
 */
#include "core/pending_releases.h"

namespace corvane {
namespace transport {

void PendingReleases::await(std::uint32_t key) {
  std::lock_guard<std::mutex> lock(mutex_);
  awaiting_.insert(key);
}

void PendingReleases::stop_awaiting(std::uint32_t key) {
  std::lock_guard<std::mutex> lock(mutex_);
  awaiting_.erase(key);
}

bool PendingReleases::awaited(std::uint32_t key) {
  std::lock_guard<std::mutex> lock(mutex_);
  return awaiting_.count(key) != 0;
}

void PendingReleases::note_withdrawn(std::uint32_t key) {
  std::lock_guard<std::mutex> lock(mutex_);
  withdrawn_.insert(key);
}

void PendingReleases::unnote_withdrawn(std::uint32_t key) {
  std::lock_guard<std::mutex> lock(mutex_);
  withdrawn_.erase(key);
}

bool PendingReleases::released(std::uint32_t key) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Ends the wait whatever the other set says; the result tells only whether the link had
  // withdrawn the key.
  awaiting_.erase(key);
  return withdrawn_.erase(key) != 0;
}

}  // namespace transport
}  // namespace corvane
