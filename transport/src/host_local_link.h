// A shared-memory endpoint's link to its one peer process on this host: the
// provider has no wait object, so each end has a doorbell (a datagram socket)
// that the other rings to wake its progress.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "deadline.h"
#include "doorbell.h"
#include "endpoint_link.h"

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
  bool stream_close_ends_link() const override { return true; }
  fi_addr_t peer() const override { return peer_; }

 private:
  HostLocalLink() = default;
  Doorbell bell_;
  std::string peer_bell_;
  fi_addr_t peer_ = FI_ADDR_UNSPEC;
  Pacer rings_;
};

}  // namespace transport
}  // namespace corvane
