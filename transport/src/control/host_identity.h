// Whether two ends of a connection are processes of one host, which the
// intra-host link can join.
#pragma once

#include <cstdint>
#include <vector>

namespace corvane {
namespace transport {

// This process's host (boot id), the namespaces and user that the
// intra-host link depends on, and its pid. Two processes whose identities
// differ in the pid only can address each other's pids and files; whether
// cross-memory attach is allowed between them is probed apart. Empty when
// the system does not tell.
const std::vector<std::uint8_t>& process_identity();

enum class PeerPlace { kElsewhere, kThisHost, kThisProcess };
// Where the process that sent `identity` runs, as far as the intra-host link cares.
PeerPlace place_of(const std::vector<std::uint8_t>& identity);

// True when both addresses of the connected socket fd are loopback addresses,
// which also puts both ends in one network namespace.
bool is_loopback_stream(int fd);

}  // namespace transport
}  // namespace corvane
