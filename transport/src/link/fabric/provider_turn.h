// The progress thread's side of the handshake that keeps it and a polling
// caller from driving a provider at once: the thread raises its flag, then
// looks whether a caller polls; a caller counts itself in, then waits while
// the flag is up. Both sides use sequentially consistent order, so at least
// one of them sees the other.
#pragma once

#include <atomic>

namespace corvane {
namespace transport {

class ProviderTurn {
 public:
  explicit ProviderTurn(std::atomic<bool>& in_provider) : in_provider_(in_provider) {
    in_provider_.store(true, std::memory_order_seq_cst);
  }
  ~ProviderTurn() { in_provider_.store(false, std::memory_order_seq_cst); }
  ProviderTurn(const ProviderTurn&) = delete;
  ProviderTurn& operator=(const ProviderTurn&) = delete;

 private:
  std::atomic<bool>& in_provider_;
};

}  // namespace transport
}  // namespace corvane
