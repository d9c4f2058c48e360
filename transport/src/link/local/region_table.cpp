/*
 * Keeps a growing file of region entries behind a request ring, with an owner's side that
 * publishes and withdraws slots and a peer's side that maps the same file chunk by chunk.
 * publish() hands out a slot and its live state, growing the file when no slot is left; find()
 * turns that reference into an entry in this process's own mapping. The two sides share the state
 * and copies words of each entry, while each side's bookkeeping stays under its own mutex.
 */
#include "link/local/region_table.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "os/cpu_relax.h"
#include "util/log.h"
#include "link/local/peer_file.h"
#include "util/pacing.h"

namespace corvane {
namespace transport {
namespace {

// The first chunk is one page; each after it twice the one before.
std::uint64_t page_bytes() {
  static const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  return page;
}
std::uint64_t slots_per_page() { return page_bytes() / sizeof(RegionTableEntry); }


}  // namespace

// The request ring comes first in the file, then the chunks.
std::uint64_t TableChunk::end_of(unsigned index) {
  // With 4096-byte pages chunk 2 has 4 pages and ends 7 pages after the ring, chunks 0 and 1
  // having taken 3.
  return kRingBytes + page_bytes() * ((std::uint64_t{1} << (index + 1)) - 1);
}

// With 64 slots a page, slot 200 gives pages_before 4, so k stops at 2 and within is 200 - 64 * 3
// = 8.
bool TableChunk::locate(std::uint32_t slot, unsigned* index, std::uint32_t* within) {
  // Chunk k holds slots [per_page * (2^k - 1), per_page * (2^(k+1) - 1)).
  const std::uint64_t pages_before = slot / slots_per_page() + 1;
  unsigned k = 0;
  while ((std::uint64_t{2} << k) <= pages_before) ++k;
  if (k >= kMaxChunks) return false;
  *index = k;
  *within = static_cast<std::uint32_t>(slot - slots_per_page() * ((std::uint64_t{1} << k) - 1));
  return true;
}

std::unique_ptr<TableChunk> TableChunk::map(int file, unsigned index) {
  const std::uint64_t bytes = page_bytes() << index;
  const std::uint64_t offset = end_of(index) - bytes;
  void* mapping = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, file, static_cast<off_t>(offset));
  if (mapping == MAP_FAILED) return nullptr;
  return std::unique_ptr<TableChunk>(new TableChunk(mapping, bytes));
}

TableChunk::~TableChunk() { ::munmap(mapping_, bytes_); }

// ---- the owner's side ----

bool RegionTable::grow() {
  const auto index = static_cast<unsigned>(chunks_.size());
  if (index >= TableChunk::kMaxChunks) {
    CVT_ERROR("cma: the connection's region table is full (%u regions)", slots_);
    return false;
  }
  if (!file_) {
    // Sealed against shrinking, so that the peer's mapping can never be
    // left with pages past the file's end; it only grows.
    UniqueFd file(::memfd_create("cvt-regions", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    struct stat status {};
    // F_SEAL_SEAL bars later seals, such as one against growing, which would make the ftruncate
    // for the next chunk fail.
    if (!file || ::fcntl(file.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_SEAL) != 0 ||
        ::fstat(file.get(), &status) != 0) {
      CVT_ERROR("cma: cannot make the connection's region table: %s", std::strerror(errno));
      return false;
    }
    if (::ftruncate(file.get(), static_cast<off_t>(kRingBytes)) != 0 || !(ring_ = RingMapping::map(file.get()))) {
      CVT_ERROR("cma: cannot make the connection's request ring: %s", std::strerror(errno));
      return false;
    }
    // Kept only once the seals and the ring are in place: after a failure above, file_ is still
    // empty and the next call starts over with a new file.
    file_ = std::move(file);
    inode_ = static_cast<std::uint64_t>(status.st_ino);
    consumer_ = std::make_unique<RingConsumer>(ring_->area());
    consumer_published_.store(consumer_.get(), std::memory_order_release);
  }
  // A new file's pages read as zeros: every entry starts withdrawn, with no
  // copy under way.
  if (::ftruncate(file_.get(), static_cast<off_t>(TableChunk::end_of(index))) != 0) {
    CVT_ERROR("cma: cannot grow the connection's region table: %s", std::strerror(errno));
    return false;
  }
  std::unique_ptr<TableChunk> chunk = TableChunk::map(file_.get(), index);
  if (!chunk) {
    CVT_ERROR("cma: cannot map the connection's region table: %s", std::strerror(errno));
    return false;
  }
  chunks_.push_back(std::move(chunk));
  slots_ += static_cast<std::uint32_t>(slots_per_page() << index);
  return true;
}

// The slot must come from publish(), since locate()'s result is not looked at. The mutex is held,
// as grow() may move the vector's storage, though never the entries.
RegionTableEntry& RegionTable::entry(std::uint32_t slot) const {
  unsigned index = 0;
  std::uint32_t within = 0;
  TableChunk::locate(slot, &index, &within);
  return chunks_[index]->entry(within);
}

std::optional<TableRef> RegionTable::publish() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::uint32_t slot = 0;
  if (!free_.empty()) {
    slot = free_.back();
    free_.pop_back();
  } else {
    // A failed growth leaves used_ and generations_ untouched, so their sizes stay in step.
    if (used_ == slots_ && !grow()) return std::nullopt;
    slot = used_++;
    generations_.push_back(0);
  }
  // A slot's first region has generation 1 and live state 3; withdrawal stores 2, and the next
  // region there gets 5, which a holder of 3 no longer matches.
  const std::uint64_t live = (++generations_[slot] << 1) | 1;
  entry(slot).state.store(live, std::memory_order_seq_cst);
  return TableRef{file_.get(), inode_, slot, live};
}

// The mutex is dropped while waiting, so other regions can be published or withdrawn meanwhile.
// The slot is not in free_ until its count reaches zero, so none of them can be given it.
bool RegionTable::withdraw(std::uint32_t slot, const Deadline& deadline) {
  RegionTableEntry* withdrawn = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    withdrawn = &entry(slot);
    withdrawn->state.store(generations_[slot] << 1, std::memory_order_seq_cst);
  }
  const auto settled = [&] { return withdrawn->copies.load(std::memory_order_seq_cst) == 0; };
  bool ended = settled();
  for (int look = 0; !ended && look < kWithdrawSpins; ++look) {
    if (look % 64 == 63) {
      ::sched_yield();
    } else {
      cpu_relax();
    }
    ended = settled();
  }
  while (!ended) {
    // A peer that has gone copies nothing more; its count may stay up.
    if (peer_.wait_ended(std::min(kWithdrawNapMs, deadline.poll_ms()))) return true;
    ended = settled();
    // The deadline is tested only after a fresh look at the count, so copies that ended during the
    // last nap still count as settled.
    if (!ended && deadline.expired()) return false;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  free_.push_back(slot);
  return true;
}

// ---- the peer's side ----

std::optional<PeerTableEntry> PeerRegionTable::find(const TableRef& ref) {
  unsigned index = 0;
  std::uint32_t within = 0;
  if (!TableChunk::locate(ref.slot, &index, &within)) {
    CVT_ERROR("cma: the peer named region table slot %u, past any table", ref.slot);
    return std::nullopt;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // inode_ stays 0 until a first chunk is mapped, so a failed attempt does not tie this end to the
  // file it named.
  if (inode_ != 0 && ref.inode != inode_) {
    CVT_ERROR("cma: the peer named another file as its region table");
    return std::nullopt;
  }
  // Chunks may be mapped out of order: if chunk 2 is needed first, 0 and 1 stay null until a
  // region of theirs is looked up.
  if (chunks_.size() <= index) chunks_.resize(index + 1);
  if (!chunks_[index]) {
    UniqueFd file = take_peer_file(peer_, ref.fd, ref.inode);
    const char* why = "cannot be taken from the peer";
    // The check runs from the file's start, so it covers the ring mapped below as well as this
    // chunk.
    if (!file || !mappable_without_faults(file.get(), TableChunk::end_of(index), &why)) {
      CVT_ERROR("cma: the peer's region table %s: its regions are out of reach", why);
      return std::nullopt;
    }
    std::shared_ptr<const TableChunk> chunk = TableChunk::map(file.get(), index);
    if (!chunk || (!ring_ && !(ring_ = RingMapping::map(file.get())))) {
      CVT_ERROR("cma: cannot map the peer's region table: %s", std::strerror(errno));
      return std::nullopt;
    }
    if (!producer_) {
      producer_ = std::make_unique<RingProducer>(ring_->area());
      producer_published_.store(producer_.get(), std::memory_order_release);
    }
    chunks_[index] = std::move(chunk);
    inode_ = ref.inode;
  }
  // The entry shares ownership of its chunk, so the mapping lasts as long as any copy of the entry
  // does.
  return PeerTableEntry(chunks_[index], &chunks_[index]->entry(within), ref.live_state);
}

}  // namespace transport
}  // namespace corvane
