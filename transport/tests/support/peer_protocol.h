// What cvt_peer and the program driving it say to each other over the
// connection's own byte stream. A peer's region starts with
// cvt_test::seeded_bytes(SIZE, SEED). Both sides include this file, so they
// cannot drift apart.
#pragma once

#include <corvane/transport/transport.h>

#include <cstdint>
#include <vector>

#include "support/seeded_bytes.h"

namespace cvt_multiprocess {

// The peer publishes its region once registered, as an application would.
struct Descriptor {
  std::uint64_t addr;
  std::uint32_t rkey;
  std::uint32_t pad;
};

// One byte each, sent by the driver. The peer waits for the next one in
// recv_all, which is where a driver that goes away finds it.
enum Command : std::uint8_t {
  kReport = 'r',      // answered with the peer's whole region
  kDeregister = 'd',  // answered with one byte once the region is released
  kQuit = 'q',        // the peer closes its connection and exits 0
  kStall = 's',       // the peer stops reading and calls nothing until it is ended (killed)
  kChurn = 'c',       // followed by a u32 count of rounds: see cvt_peer's churn()
  kUnmap = 'u',       // the peer unmaps its region's memory, still registered; one byte: 1 if it did
  kWriteTwice = 'w',  // followed by a WriteOrder: see cvt_peer's write_twice()
  kWriteOn = 'W',     // followed by a Descriptor: see cvt_peer's write_on()
  kCheckNotes = 'n',  // followed by a u32 count: see cvt_peer's check_notes()
  kNextNote = 'N',    // answered with the next notification: a u32 size (0xffffffff: none came), its bytes
  kDriveProgress = 'P',  // followed by a u32 of milliseconds: see cvt_peer's drive_progress()
  kLinger = 'l',      // followed by a u8, 1 to drive progress: see request_linger()
};

// A block a post wrote into the peer's region: seeded_bytes(length, seed)
// at offset.
struct NotedBlock {
  std::uint64_t offset;
  std::uint32_t length;
  std::uint32_t seed;
};
// A notification of kCheckNotes: its number in post order, then its blocks.
struct NoteHeader {
  std::uint32_t number;
  std::uint32_t blocks;
};
constexpr std::uint32_t kMostNotedBlocks =
    (corvane::transport::kMaxNotificationBytes - sizeof(NoteHeader)) / sizeof(NotedBlock);
// What the peer saw of them.
struct NoteReport {
  std::uint32_t received;
  std::uint32_t early;       // a block not yet in place when its notification came
  std::uint32_t misordered;  // out of post order, or malformed
};

// Where the peer writes its region, and how long it then calls nothing of
// the library before it writes again.
struct WriteOrder {
  Descriptor target;
  std::uint32_t idle_ms;
  std::uint32_t pad;
};

// Exit statuses of cvt_peer, so a failure names the step that failed.
enum PeerExit : int {
  kExitQuit = 0,
  kExitUsage = 2,
  kExitSetUp = 3,        // connecting, upgrading, registering or publishing failed
  kExitStreamEnded = 4,  // waiting for a command failed: the driver went away
  kExitCheckFailed = 5,  // the check role saw a transfer fail or wrong bytes
  kExitEnded = 6,        // a peer thread, told to end while it lingered (a process is killed instead)
};

// ---- the driver's side of the commands; each returns the first failing status ----

inline std::int32_t request_report(corvane::transport::Connection& peer, std::size_t size,
                                   std::vector<std::uint8_t>& region) {
  region.assign(size, 0);
  std::uint8_t command = kReport;
  std::int32_t status = peer.send_all(&command, 1);
  return status != 0 ? status : peer.recv_all(region.data(), size);
}

// Returns once the peer has released its region; the library delivers the
// release to this end before the byte that follows it.
inline std::int32_t request_deregister(corvane::transport::Connection& peer) {
  std::uint8_t command = kDeregister;
  std::int32_t status = peer.send_all(&command, 1);
  return status != 0 ? status : peer.recv_all(&command, 1);
}

inline std::int32_t request_quit(corvane::transport::Connection& peer) {
  std::uint8_t command = kQuit;
  return peer.send_all(&command, 1);
}

// The peer reads no command again: it drives progress, serving as an
// application sitting in a blocking call does, or calls nothing at all, until
// it is ended (killed). Returns once the peer lingers.
inline std::int32_t request_linger(corvane::transport::Connection& peer, bool drive_progress) {
  const std::uint8_t order[] = {kLinger, static_cast<std::uint8_t>(drive_progress ? 1 : 0)};
  std::uint8_t lingering = 0;
  std::int32_t status = peer.send_all(order, sizeof order);
  return status != 0 ? status : peer.recv_all(&lingering, 1);
}

}  // namespace cvt_multiprocess
