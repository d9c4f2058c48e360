// A peer obeying its driver's commands (peer_protocol.h) on the connection's
// own stream: cvt_peer does so in a process of its own, and a peer thread in
// the driver's process runs the same code, so that the two ends of a link in
// one process meet the very peer two processes do.
#pragma once

#include <atomic>
#include <cstddef>

#include <corvane/transport/transport.h>

#include "support/peer_memory.h"

namespace cvt_multiprocess {

// What a peer does once connected: registers its memory, publishes the
// region with a Descriptor and obeys commands (below). Returns the PeerExit
// status to end with.
int publish_and_obey(corvane::transport::Connection& connection, PeerMemory& memory, const std::atomic<bool>& ended);

// Obeys commands until kQuit, a command that ends the peer, or the stream's
// end; returns the PeerExit status to end with. A peer told to linger
// (kStall, kLinger) does so until `ended` is set, which for a process is
// never: it is killed.
int obey_commands(corvane::transport::Connection& connection, PeerMemory& memory,
                  corvane::transport::MemoryRegion* region, const std::atomic<bool>& ended);

}  // namespace cvt_multiprocess
