// The regions one end of the intra-host link lets its peer reach, published
// in a file both processes map. The peer's initiator checks, right before
// each copy, that the region is still registered, so this end withdraws a
// region without a round trip: it marks the entry withdrawn and waits only
// for the copies already under way on it, however the peer's application
// drives its progress.
//
// No lock spans the two processes, and the peer may die at any instruction.
// An initiator counts itself in on the entry, then reads its state; the
// owner writes the state, then reads the count. Both are sequentially
// consistent, so either the initiator sees the withdrawal, or the owner sees
// its copy and waits for it to end (or for the peer's process to end).
//
// The file grows by chunks, each twice the size of the one before, so that a
// few mappings cover any number of regions and no mapping ever moves.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "util/deadline.h"
#include "link/local/peer_watch.h"
#include "link/local/request_ring.h"
#include "os/unique_fd.h"

namespace corvane {
namespace transport {

struct alignas(64) RegionTableEntry {
  // generation << 1 | live; a slot reused for another region gets another
  // generation, so what the peer knew of the old one reaches nothing.
  std::atomic<std::uint64_t> state;
  // The peer's copies under way on the region.
  std::atomic<std::uint32_t> copies;
};
static_assert(sizeof(RegionTableEntry) == 64, "an entry is a cache line of its own");
static_assert(std::atomic<std::uint64_t>::is_always_lock_free && std::atomic<std::uint32_t>::is_always_lock_free,
              "atomics in memory two processes share must be lock-free");

// What a region's announcement tells the peer of its entry.
struct TableRef {
  int fd = -1;              // the owner's descriptor of the table's file
  std::uint64_t inode = 0;  // the file's, so that a reused descriptor is told apart
  std::uint32_t slot = 0;
  std::uint64_t live_state = 0;  // the entry's state while the region is registered
};

// One chunk of a table's file, mapped in this process.
class TableChunk {
 public:
  // Chunk `index` of `file`; null (errno set) where it cannot be mapped.
  static std::unique_ptr<TableChunk> map(int file, unsigned index);
  ~TableChunk();
  TableChunk(const TableChunk&) = delete;
  TableChunk& operator=(const TableChunk&) = delete;

  // Where chunk `index` ends in the file, which starts with the ring.
  static std::uint64_t end_of(unsigned index);
  // The chunk that holds `slot`, and the slot's place in it; false past the
  // largest table.
  static bool locate(std::uint32_t slot, unsigned* index, std::uint32_t* within);
  static constexpr unsigned kMaxChunks = 20;

  RegionTableEntry& entry(std::uint32_t within) const { return entries_[within]; }

 private:
  TableChunk(void* mapping, std::size_t bytes)
      : mapping_(mapping), bytes_(bytes), entries_(static_cast<RegionTableEntry*>(mapping)) {}
  void* mapping_;
  std::size_t bytes_;
  RegionTableEntry* entries_;
};

// This end's table: the owner's side.
class RegionTable {
 public:
  explicit RegionTable(pid_t peer) : peer_(peer) {}
  RegionTable(const RegionTable&) = delete;
  RegionTable& operator=(const RegionTable&) = delete;

  // A slot for a new region, live from now on; nullopt (logged) where the
  // table cannot be made or grown.
  std::optional<TableRef> publish();
  // Marks the slot withdrawn and waits for the peer's copies under way on
  // it to end: true once none can land any more (they ended, or the peer's
  // process did), false when the deadline passed first. A slot whose copies
  // ended is free for another region.
  bool withdraw(std::uint32_t slot, const Deadline& deadline);
  // The ring the peer posts small requests into, once the table exists.
  RingConsumer* ring() const { return consumer_published_.load(std::memory_order_acquire); }

 private:
  bool grow();  // a chunk more; the mutex held
  RegionTableEntry& entry(std::uint32_t slot) const;

  PeerWatch peer_;
  std::mutex mutex_;
  UniqueFd file_;
  std::uint64_t inode_ = 0;
  std::vector<std::unique_ptr<TableChunk>> chunks_;
  std::uint32_t slots_ = 0;  // in the chunks mapped
  std::uint32_t used_ = 0;   // slots ever handed out
  std::vector<std::uint64_t> generations_;  // of each slot handed out
  std::vector<std::uint32_t> free_;
  std::unique_ptr<RingMapping> ring_;
  std::unique_ptr<RingConsumer> consumer_;
  std::atomic<RingConsumer*> consumer_published_{nullptr};
};

// The peer's entry of one region, as this end's initiator sees it.
class PeerTableEntry {
 public:
  PeerTableEntry(std::shared_ptr<const TableChunk> chunk, RegionTableEntry* entry, std::uint64_t live_state)
      : chunk_(std::move(chunk)), entry_(entry), live_state_(live_state) {}

  // Counts a copy in; false, with nothing counted, once the region is
  // withdrawn.
  bool enter() const {
    entry_->copies.fetch_add(1, std::memory_order_seq_cst);
    if (entry_->state.load(std::memory_order_seq_cst) == live_state_) return true;
    leave();
    return false;
  }
  // The copy entered has ended: every byte it wrote is in place.
  void leave() const { entry_->copies.fetch_sub(1, std::memory_order_release); }

 private:
  std::shared_ptr<const TableChunk> chunk_;
  RegionTableEntry* entry_;
  std::uint64_t live_state_;
};

// A copy counted in on the peer's entry for as long as it lives.
class CopyPass {
 public:
  explicit CopyPass(const PeerTableEntry& entry) : entry_(entry), entered_(entry.enter()) {}
  ~CopyPass() {
    if (entered_) entry_.leave();
  }
  CopyPass(const CopyPass&) = delete;
  CopyPass& operator=(const CopyPass&) = delete;
  explicit operator bool() const { return entered_; }

 private:
  const PeerTableEntry& entry_;
  bool entered_;
};

// The peer's table as this end maps it, chunk by chunk as its regions need.
class PeerRegionTable {
 public:
  explicit PeerRegionTable(pid_t peer) : peer_(peer) {}
  // The entry `ref` names; nullopt (logged) where the file named is not the
  // peer's table or cannot be mapped without risk.
  std::optional<PeerTableEntry> find(const TableRef& ref);
  // The peer's request ring, once a region of the peer was found.
  RingProducer* ring() const { return producer_published_.load(std::memory_order_acquire); }

 private:
  const pid_t peer_;
  std::mutex mutex_;
  std::uint64_t inode_ = 0;  // of the first file named: the table is one file
  std::vector<std::shared_ptr<const TableChunk>> chunks_;
  std::unique_ptr<RingMapping> ring_;
  std::unique_ptr<RingProducer> producer_;
  std::atomic<RingProducer*> producer_published_{nullptr};
};

}  // namespace transport
}  // namespace corvane
