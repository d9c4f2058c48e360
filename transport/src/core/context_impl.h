// State behind a Context: its settings, what its links share (the progress
// engine among it), and the connections made through it. Connections hold it by shared_ptr, so it
// outlives the last of them whatever the application destroys first.
#pragma once

#include <corvane/transport/transport.h>

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/arrival_spin.h"
#include "core/sleep_descriptor.h"
#include "core/wake_signal.h"
#include "link/link_context.h"
#include "util/pacing.h"

namespace corvane {
namespace transport {

// What a context drives in Context::progress(), and takes notifications
// from: its connections.
class ContextMember {
 public:
  // One pass without blocking; returns how many transfers completed.
  virtual std::uint32_t progress() = 0;
  // As Connection::take_notification, from what has arrived alone: it never
  // reads the stream, so no notification arrives (which takes the
  // context's ready mutex) while the context takes one under it.
  virtual std::int32_t take_arrived_notification(void* buffer, std::uint32_t capacity, std::uint32_t* size) = 0;
  virtual bool has_notification() const = 0;
  virtual TransferCounters counters() const = 0;
  virtual Connection* owner() const = 0;
  // Right before the application sleeps on the context's descriptor:
  // whether progress() has work on the member now, and otherwise what the
  // member sleeps on and by when it wants a pass (-1: no need).
  struct Sleep {
    bool busy = false;
    std::vector<int> fds;
    int poll_ms = -1;
  };
  virtual Sleep arm() = 0;

  // On the context's list of members with notifications; the context's
  // alone, under its ready mutex.
  bool listed_ready = false;

 protected:
  ~ContextMember() = default;
};

class Context::Impl {
 public:
  explicit Impl(const Settings& settings);
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  // The process's default context, made from the environment on first use.
  static const std::shared_ptr<Impl>& process_default();

  const Settings& settings() const { return settings_; }
  // Handed to the links of the context's connections: a context whose
  // connections never upgrade, or that runs in caller mode, has no thread.
  LinkContext& links() { return links_; }

  void add(ContextMember* member);
  // After it returns, no progress() pass or notification taking reaches the
  // member.
  void remove(ContextMember* member);
  std::uint32_t progress();
  // Its members' counters, and those of members it no longer has.
  TransferCounters counters();

  // A member has a notification waiting (it may have more already).
  void notification_arrived(ContextMember* member);
  // As Context::take_notification and wait_notification.
  std::int32_t take_notification(Connection** from, void* buffer, std::uint32_t capacity, std::uint32_t* size);
  std::int32_t wait_notification(Connection** from, void* buffer, std::uint32_t capacity, std::uint32_t* size,
                                 std::uint32_t timeout_ms);
  // As Context::event_fd and arm.
  int event_fd();
  std::int32_t arm();

 private:
  const Settings settings_;  // first: the engine's thread reads it until joined
  LinkContext links_{settings_};
  std::mutex connections_mutex_;
  std::vector<ContextMember*> members_;
  TransferCounters retired_;  // of members removed; under connections_mutex_
  // Members with notifications waiting, each once, served in turn. Apart
  // from connections_mutex_, which a progress() pass holds while the
  // notifications it brings in arrive.
  std::mutex ready_mutex_;
  std::deque<ContextMember*> ready_;
  // Whether ready_ holds any, for a look without the lock.
  std::atomic<bool> any_ready_{false};
  // Raised as a member joins ready_, for those asleep in wait_notification.
  WakeSignal arrivals_;
  // How long wait_notification() spins.
  ArrivalSpin arrival_spin_{kContextNotificationSpin, kLongestNotificationSpin};
  SleepDescriptor sleep_;
};

}  // namespace transport
}  // namespace corvane
