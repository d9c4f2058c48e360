#include "core/context_impl.h"

#include <poll.h>

#include <algorithm>

#include "core/waiter.h"
#include "util/deadline.h"
#include "util/log.h"
#include "util/settings.h"
#include "util/status.h"
#include "util/pacing.h"

namespace corvane {
namespace transport {

// ---- Context::Impl ----

Context::Impl::Impl(const Settings& settings) : settings_(settings) {}

const std::shared_ptr<Context::Impl>& Context::Impl::process_default() {
  static const std::shared_ptr<Impl> instance = std::make_shared<Impl>(environment_settings());
  return instance;
}

void Context::Impl::add(ContextMember* member) {
  std::lock_guard<std::mutex> lock(connections_mutex_);
  members_.push_back(member);
}

void Context::Impl::remove(ContextMember* member) {
  {
    // Waits out a progress() pass that may be driving it.
    std::lock_guard<std::mutex> lock(connections_mutex_);
    auto found = std::find(members_.begin(), members_.end(), member);
    if (found != members_.end()) {
      retired_ += member->counters();
      *found = members_.back();
      members_.pop_back();
    }
  }
  sleep_.forget(member);
  // And a taker that may be in it.
  std::lock_guard<std::mutex> lock(ready_mutex_);
  if (member->listed_ready) ready_.erase(std::find(ready_.begin(), ready_.end(), member));
  member->listed_ready = false;
}

std::uint32_t Context::Impl::progress() {
  LogScope scope(settings_);
  std::lock_guard<std::mutex> lock(connections_mutex_);
  std::uint32_t completed = 0;
  for (ContextMember* member : members_) completed += member->progress();
  return completed;
}

int Context::Impl::event_fd() {
  if (settings_.progress != ProgressMode::kCaller) {
    CVT_ERROR("event_fd: the context has a progress thread; the descriptor is for caller progress");
    return -1;
  }
  return sleep_.fd();
}

std::int32_t Context::Impl::arm() {
  LogScope scope(settings_);
  if (settings_.progress != ProgressMode::kCaller) {
    CVT_ERROR("arm: the context has a progress thread; arming is for caller progress");
    return kInvalidArgument;
  }
  if (sleep_.fd() < 0) return kIoError;
  {
    // A notification waiting to be taken is work too; a member whose
    // notifications were taken through its connection has none.
    std::lock_guard<std::mutex> lock(ready_mutex_);
    for (ContextMember* member : ready_) {
      if (member->has_notification()) return kBusy;
    }
  }
  std::lock_guard<std::mutex> lock(connections_mutex_);
  int poll_ms = -1;
  for (ContextMember* member : members_) {
    const ContextMember::Sleep sleep = member->arm();
    if (sleep.busy) return kBusy;
    sleep_.watch(member, sleep.fds);
    if (sleep.poll_ms >= 0) poll_ms = poll_ms < 0 ? sleep.poll_ms : std::min(poll_ms, sleep.poll_ms);
  }
  sleep_.wake_after(poll_ms);
  return kOk;
}

TransferCounters Context::Impl::counters() {
  std::lock_guard<std::mutex> lock(connections_mutex_);
  TransferCounters total = retired_;
  for (ContextMember* member : members_) total += member->counters();
  return total;
}

void Context::Impl::notification_arrived(ContextMember* member) {
  {
    std::lock_guard<std::mutex> lock(ready_mutex_);
    if (member->listed_ready) return;
    member->listed_ready = true;
    ready_.push_back(member);
    any_ready_.store(true, std::memory_order_release);
  }
  arrivals_.raise();
}

std::int32_t Context::Impl::take_notification(Connection** from, void* buffer, std::uint32_t capacity,
                                               std::uint32_t* size) {
  std::lock_guard<std::mutex> lock(ready_mutex_);
  // Cleared as the list runs empty, under the lock it is set under.
  struct ClearWhenEmpty {
    std::deque<ContextMember*>& ready;
    std::atomic<bool>& any;
    ~ClearWhenEmpty() {
      if (ready.empty()) any.store(false, std::memory_order_relaxed);
    }
  } clear_when_empty{ready_, any_ready_};
  while (!ready_.empty()) {
    ContextMember* member = ready_.front();
    const std::int32_t status = member->take_arrived_notification(buffer, capacity, size);
    // Taken through the connection meanwhile: nothing waits there now.
    if (status == kWouldBlock) {
      ready_.pop_front();
      member->listed_ready = false;
      continue;
    }
    if (status == kOk) {
      *from = member->owner();
      ready_.pop_front();
      // The others have their turn before its next one.
      if (member->has_notification()) {
        ready_.push_back(member);
      } else {
        member->listed_ready = false;
      }
    }
    return status;
  }
  return kWouldBlock;
}

std::int32_t Context::Impl::wait_notification(Connection** from, void* buffer, std::uint32_t capacity,
                                               std::uint32_t* size, std::uint32_t timeout_ms) {
  // Every connection of the context is what the wait depends on: without a
  // progress thread nothing brings notifications in but this wait, which
  // drives them all and sleeps on the context's descriptor, as an
  // application's own loop would; with one, the thread brings them in and
  // the wait sleeps until one arrives. Either way it spins first, as one
  // notification tends to follow another.
  class ContextWaiter final : public Waiter {
   public:
    explicit ContextWaiter(Context::Impl& context)
        : context_(context), caller_(context.settings_.progress == ProgressMode::kCaller) {}
    bool wait(const std::function<bool(bool look)>& done, const Deadline& deadline, std::chrono::nanoseconds spin) {
      if (done(true)) return true;
      const auto spin_end = std::min(deadline.at(), Deadline::Clock::now() + spin);
      return poll_until(done, spin_end) || nap_until(done, deadline);
    }

   private:
    // With a progress thread the wait only watches: a pass of every
    // connection would contend with the thread for each provider.
    std::uint32_t pass(bool) override { return caller_ ? context_.progress() : 0; }
    std::uint64_t epoch() const override { return context_.arrivals_.epoch(); }
    void sleep(std::uint64_t seen, Deadline::Clock::time_point until) override {
      if (!caller_) {
        context_.arrivals_.sleep(seen, until);
        return;
      }
      if (context_.arm() != kOk) return;
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Deadline::Clock::now());
      pollfd ready{context_.sleep_.fd(), POLLIN, 0};
      (void)::poll(&ready, 1, static_cast<int>(std::max<std::int64_t>(0, left.count())));
    }

    Context::Impl& context_;
    const bool caller_;
  };
  std::int32_t status = kWouldBlock;
  const auto began = Deadline::Clock::now();
  const bool arrived = ContextWaiter(*this).wait(
      [&](bool) {
        // The list is looked at without its lock until it holds one.
        if (!any_ready_.load(std::memory_order_acquire)) return false;
        status = take_notification(from, buffer, capacity, size);
        return status != kWouldBlock;
      },
      Deadline(std::chrono::milliseconds(timeout_ms)), arrival_spin_.budget());
  arrival_spin_.waited(Deadline::Clock::now() - began, arrived && status == kOk);
  return arrived ? status : kTimedOut;
}

}  // namespace transport
}  // namespace corvane
