// The shared-memory fabric (libfabric's shm provider) for two ends on one
// host: reliable datagram endpoints addressed by name, no connection.
#pragma once

#include <sys/types.h>

#include <string>

#include "link/fabric/fabric.h"

namespace corvane {
namespace transport {

// True when the shm provider offers RMA here and the settings' fabric_provider
// is unset or names it. Probed once per process.
bool host_local_fabric_usable(const Settings& settings);

// True when the fabric_provider names shm: peers elsewhere cannot be reached.
bool host_local_fabric_required(const Settings& settings);


// A name for a new endpoint, unique on this host: "cvt-<pid namespace>-<pid>-<n>".
// The provider names its shared segment after it.
std::string next_host_local_name();

// Where the provider keeps the shared segment of the endpoint called `name`.
std::string segment_path(const std::string& name);

// The process that made the endpoint called `name`, from the name; 0 for a
// name not made by next_host_local_name() in this pid namespace.
pid_t segment_owner(const std::string& name);

// fi_getinfo for an shm endpoint that will be called `name`.
InfoPtr host_local_info(const std::string& name);

// Gives back the memory of the zero-filled pages at the end of the segment
// of the endpoint just made under `name`. The provider (libfabric 1.17) rounds
// a segment up to a power of two and zero-fills what lies past its last
// field, which makes about 3.6 MiB of every 16 MiB segment resident, in /dev/shm
// and in both processes, though nothing ever reads it. The pages read as
// zeros again afterwards, and one written later is simply allocated again.
// Call it before the peer learns the name: nobody but this thread touches
// the segment then.
void release_segment_padding(const std::string& name);

// Whether this process has the address space to map the segment of the
// endpoint called `name` now: true when it has, or when the segment is not
// there to measure. The provider takes a failed mapping of a peer's segment
// for the segment itself, and crashes when it lets go of it.
bool room_to_map_segment(const std::string& name);

// Removes shared segments that endpoints of this user left behind in /dev/shm
// when their process was killed. Runs once per process; segments of live
// processes and of other pid namespaces are left alone.
void sweep_stale_host_local_segments();

}  // namespace transport
}  // namespace corvane
