// Whether two ends of a connection can reach each other through shared memory.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace corvane {
namespace transport {

// This process's host (boot id), the namespaces and user that shared memory
// depends on, and its pid. Two processes whose identities differ in the pid
// only see the same /dev/shm, can address each other's pids and may open each
// other's segments. Empty when the system does not tell.
const std::vector<std::uint8_t>& process_identity();

// The inode number of this process's pid namespace, as text ("0" when the
// system does not tell).
const std::string& pid_namespace();

enum class PeerPlace { kElsewhere, kThisHost, kThisProcess };
// Where the process that sent `identity` runs, as far as shared memory cares.
PeerPlace place_of(const std::vector<std::uint8_t>& identity);

// True when both addresses of the connected socket fd are loopback addresses,
// which also puts both ends in one network namespace.
bool is_loopback_stream(int fd);

}  // namespace transport
}  // namespace corvane
