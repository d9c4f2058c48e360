// Owners of libfabric objects and the one place that chooses the provider.
#pragma once

#include <corvane/transport/transport.h>
#include <rdma/fabric.h>
#include <rdma/fi_cm.h>
#include <rdma/fi_domain.h>
#include <rdma/fi_endpoint.h>
#include <rdma/fi_eq.h>
#include <rdma/fi_errno.h>
#include <rdma/fi_rma.h>

#include "link/fabric/fabric_library.h"

#include <functional>
#include <memory>
#include <string>

namespace corvane {
namespace transport {

template <typename T>
struct FidCloser {
  void operator()(T* object) const {
    if (object != nullptr) fi_close(&object->fid);
  }
};
template <typename T>
using FidPtr = std::unique_ptr<T, FidCloser<T>>;

struct InfoDeleter {
  void operator()(fi_info* info) const { fabric_freeinfo(info); }
};
using InfoPtr = std::unique_ptr<fi_info, InfoDeleter>;
// An info that several endpoints are made from.
using SharedInfo = std::shared_ptr<fi_info>;
inline SharedInfo shared(InfoPtr info) { return SharedInfo(info.release(), InfoDeleter()); }

constexpr std::uint32_t kFabricApiVersion = FI_VERSION(1, 17);

// The provider connections to other hosts use under settings: the one its
// fabric_provider names when set, otherwise the best one here that offers
// one-sided RMA on connected endpoints (verbs before tcp).
// Empty when none can be used. Probed once per provider named; a failed probe
// logs at the level of the settings that asked first.
const std::string& fabric_provider(const Settings& settings);
// fabric_provider() for a set-up, which cannot go on without one: null when
// there is none, with one error line that says why (the provider named
// cannot serve, or the host has none).
const std::string* setup_provider(const Settings& settings);

// Hints asking `provider` for a thread-safe connected endpoint with RMA, and
// with registration of GPU memory when device_memory is set.
InfoPtr rma_hints(const std::string& provider, bool device_memory = false);

// Call these, like anything else that opens libfabric objects, inside a
// CloexecScope (cloexec_scope.h): libfabric marks none of the descriptors it
// opens close-on-exec.

// fi_getinfo on `provider` (setup_provider()'s choice); `adjust` completes
// the hints (an address, say) and returns false when it cannot. Where the
// real CUDA runtime is linked, a provider that registers GPU memory is asked
// for first.
InfoPtr query_fabric(const std::string& provider, const char* node, const char* service, std::uint64_t flags,
                     const std::function<bool(fi_info*)>& adjust);

// fi_getinfo for an endpoint bound to (source) or aimed at (dest) node:service.
InfoPtr fabric_info(const std::string& provider, const std::string& node, const std::string& service, bool source);

// What `query` answers, kept under key for the next asker where the provider
// (tcp) makes any number of endpoints from one info: a query costs about a
// millisecond, as the provider lists the host's interfaces each time, and
// set-up costs little else. Elsewhere each call queries afresh. A key is
// forgotten when a set-up on its info fails, in case the host has changed.
SharedInfo reusable_info(const std::string& provider, const std::string& key,
                         const std::function<InfoPtr()>& query);
void forget_reusable_info(const std::string& provider, const std::string& key);

// Opens the fabric info names; null (logged) when it cannot.
FidPtr<fid_fabric> open_fabric(const fi_info* info);

// libfabric's text for a negative return code.
const char* fabric_error(long code);

}  // namespace transport
}  // namespace corvane
