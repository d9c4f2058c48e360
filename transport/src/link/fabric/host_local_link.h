// A shared-memory endpoint's link to its one peer process on this host: the
// provider has no wait object, so each end has a doorbell (a datagram socket)
// that the other rings to wake its progress.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "util/deadline.h"
#include "link/fabric/doorbell.h"
#include "link/fabric/endpoint_link.h"
#include "link/fabric/segment_lock.h"

namespace corvane {
namespace transport {

class HostLocalLink final : public EndpointLink {
 public:
  // This end's doorbell, named after the endpoint; null (logged) when it
  // cannot be opened.
  static std::unique_ptr<HostLocalLink> open(const std::string& endpoint_name);

  // Checks the peer's address, that its doorbell answers, and enters it in
  // the endpoint's address vector; false (logged) otherwise.
  bool connect(fid_av* av, const std::vector<std::uint8_t>& peer_address);

  int wait_fd() const override { return bell_.fd(); }
  bool ready_to_sleep() override { return true; }
  bool take_wake() override { return bell_.drain(); }
  void notify_peer() override;
  bool polls_while_in_flight() const override { return true; }
  bool peer_paces_wakes() const override { return true; }
  bool stream_close_ends_link() const override { return true; }
  fi_addr_t peer() const override { return peer_; }
  bool can_post() override;
  bool can_poll() override;
  bool peer_ended_in_provider(PeerEndLook look) override;

 private:
  HostLocalLink() = default;
  // Whether the provider may be called into where it takes `lock`; notes a
  // refusal for peer_ended_in_provider().
  bool clear_to_enter(SegmentLock& lock);
  std::string name_;
  Doorbell bell_;
  // The provider's locks in this end's segment and in the peer's, which a
  // killed peer may leave held.
  SegmentLock own_lock_;
  SegmentLock peer_lock_;
  std::atomic<bool> abandoned_{false};
  std::atomic<bool> refused_{false};  // can_post() or can_poll() was false
  Pacer lock_looks_;
  std::string peer_bell_;
  fi_addr_t peer_ = FI_ADDR_UNSPEC;
  Pacer rings_;
};

}  // namespace transport
}  // namespace corvane
