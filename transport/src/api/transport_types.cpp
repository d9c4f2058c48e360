/*
 * Builds the bit mask of transports a context can use: TCP is always in it, InfiniBand only when
 * RDMA is not disabled and rdma_available() agrees.
 */
#include <corvane/transport/transport.h>

#include "setup/handshake.h"

namespace corvane {
namespace transport {

std::uint32_t supported_transport_types(const Context& context) {
  const Settings& settings = context.settings();
  std::uint32_t types = kTransportTcp;
  if (!settings.disable_rdma && rdma_available(settings)) types |= kTransportInfiniBand;
  return types;
}

std::uint32_t supported_transport_types() { return supported_transport_types(Context::process_default()); }

}  // namespace transport
}  // namespace corvane
