/*
 * Runs the client's half of the conversation with the server. Opening trades a greeting and memory
 * descriptors; each phase then starts with a command and ends either with a one-byte write into
 * the server's mailbox or with a final notification that the server answers with a report. The
 * sends and receives must keep their order, because each message is recognised by its place in the
 * exchange.
 */
#include "perf_block_peer.h"

#include <cerrno>
#include <cstdio>
#include <thread>

#include "perf_clock.h"
#include "perf_polling.h"

namespace cvt_perf {

RemotePool::RemotePool(Connection& c) : c_(c), note_(kMailboxBytes, false) {}

bool RemotePool::open(const Options& options, std::uint64_t bytes) {
  if (!note_.ok()) return false;
  note_mr_ = std::make_unique<Registration>(c_, note_.data(), kMailboxBytes);
  if (!note_mr_->ok()) return false;
  // Rounded up so that two halves cover the request: 5 bytes give halves of 3 and a pool of 6.
  half_ = (bytes + 1) / 2;
  Hello hello{static_cast<std::uint32_t>(Kind::kBlocks), options.remote_gpu ? 1u : 0u, half_,
              options.library_shared ? kLibrarySharedMemory
              : options.huge_pages   ? kHugePageMemory
                                     : kMallocMemory,
              options.idle_target ? 1u : 0u};
  Descriptor mine{reinterpret_cast<std::uintptr_t>(note_.data()), note_mr_->key(), 0};
  if (!send(c_, hello) || !recv(c_, &pool_) || !recv(c_, &mailbox_) || !send(c_, mine)) return false;
  // pool_.addr is where the second half starts, so stepping back by half_ reaches slot 0.
  base_ = pool_.addr - half_;
  return true;
}

std::vector<std::uint8_t> RemotePool::initial_bytes(std::uint64_t offset, std::uint64_t size) const {
  return seeded_bytes(size, kServerSeed, offset);
}

bool RemotePool::begin_phase(bool notified) {
  ++phase_;
  Command command{notified ? kTargetNotified : kTarget, phase_, 0};
  return send(c_, command);
}

bool RemotePool::end_phase() {
  *note_.at(0) = phase_;
  return c_.write(note_.data(), 1, note_mr_->get(), mailbox_.addr, mailbox_.rkey) == 0;
}

bool RemotePool::end_notified_phase(std::uint64_t posted, NoticeReport* report) {
  // Notifications keep their post order, so the server has every request's
  // once it takes this.
  const BlockNotice end{kPhaseEndNotice, phase_, posted, 0, 0, 0, 0, 0};
  // Refused while the server holds a window of them untaken: it is taking
  // them now.
  const auto give_up = Clock::now() + kStallLimit;
  std::int32_t status = c_.notify(&end, sizeof end);
  // Only -EAGAIN is retried; another error, or -EAGAIN still standing at the deadline, falls
  // through to the message below.
  while (status == -EAGAIN && Clock::now() < give_up) {
    if (caller_progress()) {
      c_.progress();
    } else {
      std::this_thread::yield();
    }
    status = c_.notify(&end, sizeof end);
  }
  if (status != 0) {
    std::fprintf(stderr, "cvt_perf: telling the server the phase is over failed: %d\n", status);
    return false;
  }
  return recv(c_, report);
}

bool RemotePool::finish() {
  Command end{kEnd, 0, 0};
  return send(c_, end);
}

}  // namespace cvt_perf
