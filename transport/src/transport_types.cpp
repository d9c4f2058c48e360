#include <corvane/transport/transport.h>

#include "fabric.h"
#include "settings.h"

namespace corvane {
namespace transport {

std::uint32_t supported_transport_types() {
  std::uint32_t types = kTransportTcp;
  if (!settings().disable_rdma && rdma_available()) types |= kTransportInfiniBand;
  return types;
}

}  // namespace transport
}  // namespace corvane
