// A fabric's listening endpoint on one address of this host, shared by every
// set-up that accepts there: each waits for the request presenting its own
// nonce. It closes only with its fabric, as a request the provider is still
// reading when its passive endpoint closes would reach freed memory.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "link/fabric/connection_events.h"
#include "link/fabric/fabric.h"

namespace corvane {
namespace transport {

class PassiveEndpoint {
 public:
  // Listens at a free port of the address info names; null (logged) when it
  // cannot.
  static std::unique_ptr<PassiveEndpoint> open(fid_fabric* fabric, ConnectionEvents& events, const fi_info* info,
                                               const std::string& node);
  ~PassiveEndpoint();
  PassiveEndpoint(const PassiveEndpoint&) = delete;
  PassiveEndpoint& operator=(const PassiveEndpoint&) = delete;

  fid_pep* pep() const { return pep_.get(); }
  std::uint32_t address_format() const { return address_format_; }
  const std::vector<std::uint8_t>& address() const { return address_; }

 private:
  explicit PassiveEndpoint(ConnectionEvents& events) : events_(events) {}
  ConnectionEvents& events_;
  FidPtr<fid_pep> pep_;
  std::uint32_t address_format_ = 0;
  std::vector<std::uint8_t> address_;
};

}  // namespace transport
}  // namespace corvane
