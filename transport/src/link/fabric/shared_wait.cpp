#include "link/fabric/shared_wait.h"

#include <algorithm>

#include "util/log.h"
#include "progress/progress_engine.h"
#include "util/pacing.h"

namespace corvane {
namespace transport {
namespace {

constexpr int kQueueSize = 16;

}  // namespace

std::unique_ptr<SharedWait> SharedWait::open(fid_fabric* fabric, const fi_info* info) {
  std::unique_ptr<SharedWait> shared(new SharedWait());
  fi_wait_attr wait_attr{};
  wait_attr.wait_obj = FI_WAIT_FD;
  fid_wait* wait = nullptr;
  int rc = fi_wait_open(fabric, &wait_attr, &wait);
  if (rc != 0) {
    CVT_ERROR("fabric: cannot open a wait set: %s", fabric_error(rc));
    return nullptr;
  }
  shared->wait_.reset(wait);
  rc = fi_control(&wait->fid, FI_GETWAIT, &shared->fd_);
  if (rc != 0) {
    CVT_ERROR("fabric: the wait set has no descriptor: %s", fabric_error(rc));
    return nullptr;
  }
  fid_domain* domain = nullptr;
  rc = fi_domain(fabric, const_cast<fi_info*>(info), &domain, nullptr);
  if (rc != 0) {
    CVT_ERROR("fabric: cannot open domain: %s", fabric_error(rc));
    return nullptr;
  }
  shared->domain_.reset(domain);
  for (FidPtr<fid_cq>* queue : {&shared->cq_, &shared->serving_}) {
    fi_cq_attr cq_attr{};
    cq_attr.format = FI_CQ_FORMAT_CONTEXT;
    cq_attr.size = kQueueSize;
    shared->bind(cq_attr);
    fid_cq* cq = nullptr;
    rc = fi_cq_open(domain, &cq_attr, &cq, nullptr);
    if (rc != 0) {
      CVT_ERROR("fabric: cannot open completion queue: %s", fabric_error(rc));
      return nullptr;
    }
    queue->reset(cq);
  }
  return shared;
}

SharedWait::~SharedWait() = default;

void SharedWait::bind(fi_cq_attr& attr) const {
  attr.wait_obj = FI_WAIT_SET;
  attr.wait_set = wait_.get();
}

int SharedWait::bind(fid_ep* ep, fid_cq* own) const {
  int rc = fi_ep_bind(ep, &own->fid, FI_TRANSMIT);
  if (rc == 0) rc = fi_ep_bind(ep, &serving_->fid, FI_RECV);
  return rc;
}

bool SharedWait::join(std::mutex* readers) {
  const std::lock_guard<std::mutex> lock(members_mutex_);
  if (members_.size() >= kMembersPerWait) return false;
  members_.push_back(readers);
  return true;
}

bool SharedWait::leave(std::mutex* readers) {
  const std::lock_guard<std::mutex> lock(members_mutex_);
  const auto found = std::find(members_.begin(), members_.end(), readers);
  if (found != members_.end()) {
    *found = members_.back();
    members_.pop_back();
  }
  return members_.empty();
}

void SharedWait::wait_out_readers() {
  // A read that takes its mutex after this one is let go begins after the
  // caller's change, and cannot see what it took out of the set.
  const std::lock_guard<std::mutex> lock(members_mutex_);
  const auto wait_out = [](std::mutex& readers) { const std::lock_guard<std::mutex> reading(readers); };
  wait_out(drive_mutex_);
  for (std::mutex* readers : members_) wait_out(*readers);
}

void SharedWait::on_news(Clock::time_point now) {
  // Transfers come in bursts: the set is read on every pass for a while.
  spin_until_ = now + kProgressSpin;
  serve_all_owed_ = true;
}

bool SharedWait::await_completions(std::uint64_t id, Clock::time_point now) {
  sleepers_.push_back(id);
  if (sleepers_look_ != Clock::time_point::max()) return false;
  sleepers_look_ = now + kSleepersLookInterval;
  return true;
}

bool SharedWait::drive(Clock::time_point now) {
  const std::lock_guard<std::mutex> lock(drive_mutex_);
  if (now >= next_serve_all_.load(std::memory_order_relaxed)) {
    serve_all_paced(now);
    return true;
  }
  // Nothing completes into this queue: the read is for what it serves.
  fi_cq_entry entry;
  (void)fi_cq_read(cq_.get(), &entry, 1);
  note_read();
  return false;
}

void SharedWait::serve_all_when_due() {
  const auto now = Clock::now();
  if (now < next_serve_all_.load(std::memory_order_relaxed)) return;
  const std::unique_lock<std::mutex> lock(drive_mutex_, std::try_to_lock);
  if (lock.owns_lock() && now >= next_serve_all_.load(std::memory_order_relaxed)) serve_all_paced(now);
}

void SharedWait::serve_all_paced(Clock::time_point now) {
  // Walking every endpoint costs in proportion to the connections: it takes
  // a bounded share of a thread however many there are.
  const auto took = serve_all();
  next_serve_all_.store(now + std::max<std::chrono::nanoseconds>(kServeAllInterval, kServeAllShare * took),
                        std::memory_order_relaxed);
}

std::chrono::nanoseconds SharedWait::serve_all() {
  const auto started = std::chrono::steady_clock::now();
  // Reads from here on may queue answers this walk does not ask about.
  read_since_walk_.store(false, std::memory_order_release);
  fi_cq_entry entries[kQueueSize];
  ssize_t rc = fi_cq_read(serving_.get(), entries, kQueueSize);
  // A peer's request that failed here is reported to the peer; its entry is
  // only taken off the queue.
  for (int i = 0; rc == -FI_EAVAIL && i < kQueueSize; ++i) {
    fi_cq_err_entry error{};
    if (fi_cq_readerr(serving_.get(), &error, 0) <= 0) break;
    CVT_DEBUG("fabric: serving a peer's request failed: %s", fabric_error(-static_cast<long>(error.err)));
    rc = fi_cq_read(serving_.get(), entries, kQueueSize);
  }
  return std::chrono::steady_clock::now() - started;
}

}  // namespace transport
}  // namespace corvane
