/*
 * Opens a listening libfabric endpoint whose connection events go to a shared ConnectionEvents,
 * and records the address it listens on. A failure at any step drops the half-made object, whose
 * destructor closes whatever was opened.
 */
#include "link/fabric/passive_endpoint.h"

#include "control/wire.h"
#include "util/log.h"

namespace corvane {
namespace transport {

std::unique_ptr<PassiveEndpoint> PassiveEndpoint::open(fid_fabric* fabric, ConnectionEvents& events,
                                                       const fi_info* info, const std::string& node) {
  std::unique_ptr<PassiveEndpoint> passive(new PassiveEndpoint(events));
  fid_pep* pep = nullptr;
  int rc = fi_passive_ep(fabric, const_cast<fi_info*>(info), &pep, passive.get());
  if (rc == 0) {
    passive->pep_.reset(pep);
    // Told before fi_listen, so no connection request can arrive for an endpoint that events has
    // not heard of. Binding the queue must also precede listening.
    events.listen_on(pep);
    rc = fi_pep_bind(pep, &events.eq()->fid, 0);
  }
  if (rc == 0) rc = fi_listen(pep);
  if (rc != 0) {
    CVT_ERROR("fabric: cannot listen on %s: %s", node.c_str(), fabric_error(rc));
    return nullptr;
  }
  std::uint8_t address[wire::kMaxFabricAddress];
  std::size_t length = sizeof address;
  // Read after listening, when the address is settled.
  rc = fi_getname(&pep->fid, address, &length);
  if (rc != 0 || length == 0 || length > sizeof address) {
    CVT_ERROR("fabric: cannot read the listening address: %s", fabric_error(rc));
    return nullptr;
  }
  passive->address_format_ = info->addr_format;
  passive->address_.assign(address, address + length);
  return passive;
}

PassiveEndpoint::~PassiveEndpoint() {
  // Null when fi_passive_ep failed, which leaves nothing to close.
  if (!pep_) return;
  events_.close_passive(pep_.get(), [this] { pep_.reset(); });
}

}  // namespace transport
}  // namespace corvane
