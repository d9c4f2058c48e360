#include "link/fabric/shared_fabric.h"

#include <sys/epoll.h>

#include <algorithm>
#include <cstring>

#include "util/log.h"
#include "util/pacing.h"

namespace corvane {
namespace transport {
namespace {

constexpr std::uint32_t kEventsTag = 1;
// The wait sets' tags; the engine's tags are 8 bits.
constexpr std::uint32_t kFirstWaitTag = 2;
constexpr std::uint32_t kLastWaitTag = 255;

std::string fabric_key(const fi_info* info) {
  const fi_fabric_attr* attr = info->fabric_attr;
  std::string key = attr->prov_name != nullptr ? attr->prov_name : "";
  key += '/';
  if (attr->name != nullptr) key += attr->name;
  return key;
}

}  // namespace

std::shared_ptr<SharedFabric> SharedFabric::of(LinkContext& context, const fi_info* info) {
  return context.shared<SharedFabric>(fabric_key(info), [&]() -> std::shared_ptr<SharedFabric> {
    std::shared_ptr<SharedFabric> shared(new SharedFabric());
    shared->fabric_ = open_fabric(info);
    if (!shared->fabric_) return nullptr;
    shared->events_ = ConnectionEvents::open(shared->fabric_.get());
    if (!shared->events_) return nullptr;
    // What shared_wait.h relies on is how libfabric's tcp reads a wait set.
    shared->shares_waits_ = std::strcmp(info->fabric_attr->prov_name, "tcp") == 0;
    if (context.engine() != nullptr) {
      shared->engine_ = context.engine();
      shared->engine_id_ = shared->engine_->attach(shared.get());
      if (shared->engine_id_ != 0 && shared->events_->wait_fd() >= 0) {
        shared->engine_->watch(shared->engine_id_, shared->events_->wait_fd(), kEventsTag, EPOLLIN);
      }
    }
    return shared;
  });
}

SharedFabric::~SharedFabric() {
  if (engine_id_ != 0) engine_->detach(engine_id_);
}

SharedWait* SharedFabric::join_shared_wait(std::mutex* readers, const fi_info* info) {
  if (!shares_waits_) return nullptr;
  std::size_t index = 0;
  SharedWait* joined = nullptr;
  {
    const std::lock_guard<std::mutex> lock(waits_mutex_);
    std::size_t free_slot = waits_.size();
    for (; index < waits_.size(); ++index) {
      if (!waits_[index]) {
        free_slot = std::min(free_slot, index);
      } else if (waits_[index]->join(readers)) {
        return waits_[index].get();
      }
    }
    index = free_slot;
    // Tags are 8 bits: past that many sets, endpoints keep their own waits.
    if (kFirstWaitTag + index > kLastWaitTag) return nullptr;
    std::unique_ptr<SharedWait> wait = SharedWait::open(fabric_.get(), info);
    if (!wait || !wait->join(readers)) return nullptr;
    joined = wait.get();
    if (index == waits_.size()) waits_.emplace_back();
    waits_[index] = std::move(wait);
  }
  // Outside waits_mutex_, which the progress thread takes under its own.
  if (engine_id_ != 0) {
    engine_->watch(engine_id_, joined->fd(), static_cast<std::uint32_t>(kFirstWaitTag + index), EPOLLIN);
  }
  return joined;
}

void SharedFabric::leave_shared_wait(SharedWait* wait, std::mutex* readers) {
  std::unique_ptr<SharedWait> emptied;
  std::size_t index = 0;
  {
    const std::lock_guard<std::mutex> lock(waits_mutex_);
    if (!wait->leave(readers)) return;
    while (index < waits_.size() && waits_[index].get() != wait) ++index;
    if (index == waits_.size()) return;
    emptied = std::move(waits_[index]);
  }
  // The engine's last look at it, if any, finds its slot empty.
  if (engine_id_ != 0) engine_->watch(engine_id_, emptied->fd(), static_cast<std::uint32_t>(kFirstWaitTag + index), 0);
}

FidPtr<fid_cq> SharedFabric::open_cq(fid_domain* domain, std::size_t size, const SharedWait* shared_wait) {
  fi_cq_attr attr{};
  attr.size = size;
  attr.format = FI_CQ_FORMAT_CONTEXT;
  attr.wait_obj = FI_WAIT_FD;
  if (shared_wait != nullptr) shared_wait->bind(attr);
  fid_cq* cq = nullptr;
  int rc = fi_cq_open(domain, &attr, &cq, nullptr);
  if (rc != 0) {
    CVT_ERROR("fabric: cannot open completion queue: %s", fabric_error(rc));
    return nullptr;
  }
  return FidPtr<fid_cq>(cq);
}

PassiveEndpoint* SharedFabric::listen(const std::string& node, const fi_info* info) {
  const std::lock_guard<std::mutex> lock(passives_mutex_);
  std::unique_ptr<PassiveEndpoint>& passive = passives_[node];
  if (!passive) passive = PassiveEndpoint::open(fabric_.get(), *events_, info, node);
  return passive.get();
}

void SharedFabric::poll_events_now() {
  if (events_looks_.due(kEventsLookInterval)) events_->poll();
}

ProgressEngine::Client::Next SharedFabric::engine_pass() {
  using Clock = ProgressEngine::Clock;
  const auto now = Clock::now();
  Clock::time_point next = Clock::time_point::max();
  bool left_to_callers = false;
  {
    // Serves the sockets of ends that nobody polls (the targets of their
    // peers' transfers), and has those that await completions look.
    const std::lock_guard<std::mutex> lock(waits_mutex_);
    for (const std::unique_ptr<SharedWait>& wait : waits_) {
      if (wait) next = std::min(next, wait->engine_pass(now, left_to_callers, [this](std::uint64_t id) { engine_->wake(id); }));
    }
  }
  const bool spinning = next <= now;
  if (events_due_ || !spinning) {
    events_due_ = false;
    events_->poll();
    fid_t fid = &events_->eq()->fid;
    // Resets the queue's descriptor, or says it cannot be slept on yet.
    if (fi_trywait(fabric_.get(), &fid, 1) != FI_SUCCESS) {
      events_due_ = true;
      next = std::min(next, now + kEventsRetry);
    }
  }
  if (spinning) return {Next::kSpin, {}};
  if (next != Clock::time_point::max()) return {Next::kAt, next, left_to_callers};
  return {Next::kSleep, {}};
}

void SharedFabric::await_completions(SharedWait* wait, std::uint64_t id) {
  // A pass now, which asks for one when the set is to be read for it.
  if (wait->await_completions(id, ProgressEngine::Clock::now())) engine_->wake(engine_id_);
}

void SharedFabric::engine_event(std::uint32_t tag, std::uint32_t) {
  if (tag >= kFirstWaitTag) {
    const std::lock_guard<std::mutex> lock(waits_mutex_);
    const std::size_t index = tag - kFirstWaitTag;
    if (index < waits_.size() && waits_[index]) waits_[index]->on_news(ProgressEngine::Clock::now());
  } else {
    events_due_ = true;
  }
}

}  // namespace transport
}  // namespace corvane
