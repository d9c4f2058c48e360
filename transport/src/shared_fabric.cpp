#include "shared_fabric.h"

#include <sys/epoll.h>

#include "context_impl.h"
#include "log.h"
#include "settings.h"

namespace corvane {
namespace transport {
namespace {

constexpr std::uint32_t kEventsTag = 1;
// Without a progress thread, connection events are looked at this often.
constexpr auto kEventsLookInterval = std::chrono::microseconds(50);

std::string fabric_key(const fi_info* info, bool connected) {
  const fi_fabric_attr* attr = info->fabric_attr;
  std::string key = attr->prov_name != nullptr ? attr->prov_name : "";
  key += '/';
  if (attr->name != nullptr) key += attr->name;
  key += connected ? "/connected" : "/local";
  return key;
}

}  // namespace

std::shared_ptr<SharedFabric> SharedFabric::of(const fi_info* info, bool connected) {
  Context::Impl& context = current_context();
  return context.shared_fabric(fabric_key(info, connected), [&]() -> std::shared_ptr<SharedFabric> {
    std::shared_ptr<SharedFabric> shared(new SharedFabric());
    shared->fabric_ = open_fabric(info);
    if (!shared->fabric_) return nullptr;
    if (connected) {
      shared->events_ = ConnectionEvents::open(shared->fabric_.get());
      if (!shared->events_) return nullptr;
    }
    if (settings().progress == ProgressMode::kThread && connected) {
      shared->engine_ = &context.engine();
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

FidPtr<fid_cq> SharedFabric::open_cq(fid_domain* domain, std::size_t size) {
  fi_cq_attr attr{};
  attr.size = size;
  attr.format = FI_CQ_FORMAT_CONTEXT;
  // Shared memory offers no wait object; its doorbell stands in.
  attr.wait_obj = events_ ? FI_WAIT_FD : FI_WAIT_NONE;
  fid_cq* cq = nullptr;
  int rc = fi_cq_open(domain, &attr, &cq, nullptr);
  if (rc != 0) {
    CVT_ERROR("fabric: cannot open completion queue: %s", fabric_error(rc));
    return nullptr;
  }
  return FidPtr<fid_cq>(cq);
}

void SharedFabric::poll_events_now() {
  if (events_ && events_looks_.due(kEventsLookInterval)) events_->poll();
}

ProgressEngine::Client::Next SharedFabric::engine_pass() {
  events_->poll();
  fid_t fid = &events_->eq()->fid;
  // Resets the queue's descriptor, or says it cannot be slept on yet.
  if (fi_trywait(fabric_.get(), &fid, 1) != FI_SUCCESS) {
    return {Next::kAt, std::chrono::steady_clock::now() + std::chrono::milliseconds(1)};
  }
  return {Next::kSleep, {}};
}

void SharedFabric::engine_event(std::uint32_t, std::uint32_t) { events_->poll(); }

}  // namespace transport
}  // namespace corvane
