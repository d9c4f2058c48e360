// The shared-memory fabric (libfabric's shm provider) for two ends on one
// host: reliable datagram endpoints addressed by name, no connection.
#pragma once

#include <string>

#include "fabric.h"

namespace corvane {
namespace transport {

// True when the shm provider offers RMA here and CVT_FABRIC_PROVIDER is unset
// or names it. Probed once per process.
bool host_local_fabric_usable();

// True when CVT_FABRIC_PROVIDER names shm: peers elsewhere cannot be reached.
bool host_local_fabric_required();

// A name for a new endpoint, unique on this host: "cvt-<pid namespace>-<pid>-<n>".
// The provider names its shared segment after it.
std::string next_host_local_name();

// fi_getinfo for an shm endpoint that will be called `name`.
InfoPtr host_local_info(const std::string& name);

// Removes shared segments that endpoints of this user left behind in /dev/shm
// when their process was killed. Runs once per process; segments of live
// processes and of other pid namespaces are left alone.
void sweep_stale_host_local_segments();

}  // namespace transport
}  // namespace corvane
