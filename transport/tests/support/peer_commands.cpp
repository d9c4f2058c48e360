#include "support/peer_commands.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "support/peer_protocol.h"
#include "support/seeded_bytes.h"

namespace cvt_multiprocess {
namespace {

using corvane::transport::Connection;
using corvane::transport::MemoryRegion;

// Registers the memory anew each round, publishes it, and deregisters it a
// moment later while the driver writes to it; after each deregistration the
// memory is cleared and must stay clear. Answers 1 when it did, 0 otherwise.
// Returns -1 to go on obeying commands, or the exit status.
int churn(Connection& connection, PeerMemory& memory) {
  std::uint32_t rounds = 0;
  if (connection.recv_all(&rounds, sizeof rounds) != 0) return kExitStreamEnded;
  std::mt19937 random(rounds);
  std::uniform_int_distribution<int> pause_us(0, 400);
  std::uint8_t stayed_clear = 1;
  for (std::uint32_t round = 0; round < rounds; ++round) {
    MemoryRegion* region = connection.register_region(memory.data(), memory.size());
    if (region == nullptr) return kExitSetUp;
    Descriptor descriptor{reinterpret_cast<std::uintptr_t>(memory.data()), connection.get_remote_key(region), 0};
    if (connection.send_all(&descriptor, sizeof descriptor) != 0) return kExitStreamEnded;
    std::this_thread::sleep_for(std::chrono::microseconds(pause_us(random)));
    connection.deregister_region(region);
    memory.clear();
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    const std::vector<std::uint8_t> now = memory.contents();
    if (std::any_of(now.begin(), now.end(), [](std::uint8_t b) { return b != 0; })) stayed_clear = 0;
  }
  return connection.send_all(&stayed_clear, 1) == 0 ? -1 : kExitStreamEnded;
}

// Writes the whole region into the driver's range, answers the status,
// calls nothing of the library for the order's idle time, then writes again
// and answers that status too. Returns -1 to go on obeying commands, or the
// exit status.
int write_twice(Connection& connection, PeerMemory& memory, MemoryRegion* region) {
  WriteOrder order{};
  if (connection.recv_all(&order, sizeof order) != 0) return kExitStreamEnded;
  std::int32_t status = connection.write(memory.data(), memory.size(), region, order.target.addr, order.target.rkey);
  if (connection.send_all(&status, sizeof status) != 0) return kExitStreamEnded;
  std::this_thread::sleep_for(std::chrono::milliseconds(order.idle_ms));
  status = connection.write(memory.data(), memory.size(), region, order.target.addr, order.target.rkey);
  return connection.send_all(&status, sizeof status) == 0 ? -1 : kExitStreamEnded;
}

// Answers one byte, then writes the whole region into the driver's range
// over and over until a write fails; then exits with kExitCheckFailed.
int write_on(Connection& connection, PeerMemory& memory, MemoryRegion* region) {
  Descriptor target{};
  if (connection.recv_all(&target, sizeof target) != 0) return kExitStreamEnded;
  const std::uint8_t started = 1;
  if (connection.send_all(&started, 1) != 0) return kExitStreamEnded;
  while (connection.write(memory.data(), memory.size(), region, target.addr, target.rkey) == 0) {
  }
  return kExitCheckFailed;
}

// Takes the count notifications that follow, each naming the blocks its post
// wrote into the region, and checks those blocks the moment it arrives;
// answers with a NoteReport. Returns -1 to go on obeying commands, or the
// exit status.
int check_notes(Connection& connection, PeerMemory& memory) {
  std::uint32_t count = 0;
  if (connection.recv_all(&count, sizeof count) != 0) return kExitStreamEnded;
  constexpr std::uint32_t kWaitMs = 20000;
  NoteReport report{};
  std::vector<std::uint8_t> note(corvane::transport::kMaxNotificationBytes);
  for (std::uint32_t expected = 0; expected < count; ++expected) {
    std::uint32_t size = 0;
    if (connection.wait_notification(note.data(), static_cast<std::uint32_t>(note.size()), &size, kWaitMs) != 0) break;
    ++report.received;
    NoteHeader header{};
    if (size < sizeof header) {
      ++report.misordered;
      continue;
    }
    std::memcpy(&header, note.data(), sizeof header);
    if (header.number != expected || size != sizeof header + header.blocks * sizeof(NotedBlock)) {
      ++report.misordered;
      continue;
    }
    // Only the blocks it names: later posts may be writing the others.
    for (std::uint32_t i = 0; i < header.blocks; ++i) {
      NotedBlock block{};
      std::memcpy(&block, note.data() + sizeof header + i * sizeof block, sizeof block);
      if (block.offset + block.length > memory.size() ||
          memory.contents(block.offset, block.length) != cvt_test::seeded_bytes(block.length, block.seed)) {
        ++report.early;
        break;
      }
    }
  }
  return connection.send_all(&report, sizeof report) == 0 ? -1 : kExitStreamEnded;
}

// Reads no command again. Driving progress, it serves as an application
// waiting in a blocking call does; otherwise it calls nothing at all, and
// whatever the driver sends backs up in the socket buffers.
int linger(Connection& connection, bool drive_progress, const std::atomic<bool>& ended) {
  while (!ended.load(std::memory_order_acquire)) {
    if (drive_progress) connection.progress();
    std::this_thread::sleep_for(drive_progress ? std::chrono::microseconds(50) : std::chrono::microseconds(1000));
  }
  return kExitEnded;
}

// Answers one byte, then does nothing but drive the connection's progress
// for the milliseconds that follow the command, then answers another byte.
// Returns -1 to go on obeying commands, or the exit status.
int drive_progress(Connection& connection) {
  std::uint32_t ms = 0;
  if (connection.recv_all(&ms, sizeof ms) != 0) return kExitStreamEnded;
  const std::uint8_t mark = 1;
  if (connection.send_all(&mark, 1) != 0) return kExitStreamEnded;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < until) connection.progress();
  return connection.send_all(&mark, 1) == 0 ? -1 : kExitStreamEnded;
}

}  // namespace

int publish_and_obey(Connection& connection, PeerMemory& memory, const std::atomic<bool>& ended) {
  MemoryRegion* region = connection.register_region(memory.data(), memory.size());
  if (region == nullptr) return kExitSetUp;
  const Descriptor descriptor{reinterpret_cast<std::uintptr_t>(memory.data()), connection.get_remote_key(region), 0};
  if (connection.send_all(&descriptor, sizeof descriptor) != 0) return kExitSetUp;
  return obey_commands(connection, memory, region, ended);
}

int obey_commands(Connection& connection, PeerMemory& memory, MemoryRegion* region, const std::atomic<bool>& ended) {
  for (;;) {
    std::uint8_t command = 0;
    if (connection.recv_all(&command, 1) != 0) return kExitStreamEnded;
    switch (command) {
      case kReport: {
        std::vector<std::uint8_t> bytes = memory.contents();
        if (connection.send_all(bytes.data(), bytes.size()) != 0) return kExitStreamEnded;
        break;
      }
      case kDeregister: {
        connection.deregister_region(region);
        std::uint8_t done = 1;
        if (connection.send_all(&done, 1) != 0) return kExitStreamEnded;
        break;
      }
      case kChurn:
        if (int exit = churn(connection, memory); exit >= 0) return exit;
        break;
      case kUnmap: {
        std::uint8_t done = memory.unmap() ? 1 : 0;
        if (connection.send_all(&done, 1) != 0) return kExitStreamEnded;
        break;
      }
      case kWriteTwice:
        if (int exit = write_twice(connection, memory, region); exit >= 0) return exit;
        break;
      case kWriteOn:
        return write_on(connection, memory, region);
      case kNextNote: {
        std::vector<std::uint8_t> note(corvane::transport::kMaxNotificationBytes);
        std::uint32_t note_size = 0;
        if (connection.wait_notification(note.data(), static_cast<std::uint32_t>(note.size()), &note_size, 20000) != 0) {
          note_size = UINT32_MAX;
        }
        if (connection.send_all(&note_size, sizeof note_size) != 0 ||
            (note_size != UINT32_MAX && note_size > 0 && connection.send_all(note.data(), note_size) != 0)) {
          return kExitStreamEnded;
        }
        break;
      }
      case kCheckNotes:
        if (int exit = check_notes(connection, memory); exit >= 0) return exit;
        break;
      case kDriveProgress:
        if (int exit = drive_progress(connection); exit >= 0) return exit;
        break;
      case kQuit:
        return kExitQuit;
      case kStall:
        return linger(connection, false, ended);
      case kLinger: {
        std::uint8_t drive_progress = 0;
        if (connection.recv_all(&drive_progress, 1) != 0) return kExitStreamEnded;
        const std::uint8_t lingering = 1;
        if (connection.send_all(&lingering, 1) != 0) return kExitStreamEnded;
        return linger(connection, drive_progress != 0, ended);
      }
      default:
        std::fprintf(stderr, "cvt_peer: unknown command %u\n", command);
        return kExitUsage;
    }
  }
}

}  // namespace cvt_multiprocess
