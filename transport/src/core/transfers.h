// The one-sided transfers a connection has posted: requests the provider
// holds or that wait for room in its queue, and the handles the application
// sees them by. A request's context is its own record, so a completion finds
// it without a lookup; records and handles are recycled, so the steady state
// allocates nothing.
#pragma once

#include <corvane/transport/transport.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "util/deadline.h"
#include "core/notification_queue.h"
#include "core/wake_signal.h"
#include "link/link.h"

namespace corvane {
namespace transport {

class MemoryRegion;


// Keys of the peer's regions whose requests ended, reported once the lock is
// dropped; a batch of completions fits without a heap allocation.
class KeyList {
 public:
  void push_back(std::uint32_t key) {
    if (count_ < kInline) {
      inline_[count_++] = key;
    } else {
      more_.push_back(key);
    }
  }
  bool empty() const { return count_ == 0; }
  template <typename F>
  void for_each(F&& f) const {
    for (std::size_t i = 0; i < count_; ++i) f(inline_[i]);
    for (std::uint32_t key : more_) f(key);
  }

 private:
  static constexpr std::size_t kInline = 64;
  std::uint32_t inline_[kInline];
  std::size_t count_ = 0;
  std::vector<std::uint32_t> more_;
};

class Transfers final : public TransferSink {
 public:
  struct Hooks {
    // The provider let go of a request on the peer's region `key`.
    std::function<void(std::uint32_t key)> peer_region_done;
    // A request failed in a way that leaves the connection's state unknown;
    // the others fail with `status`.
    std::function<void(const char* why, std::int32_t status)> end_connection;
    // Whether the peer has gone, which providers report in their own ways.
    std::function<bool()> peer_gone;
    // Hands a notification to the peer, after its post's data; false when
    // the connection cannot carry it any more. Called under the transfers'
    // lock, in the order of the posts: it must not wait.
    std::function<bool(const std::vector<std::uint8_t>& bytes)> send_notification;
  };
  // `settings` give the outstanding limit and every request's time limit;
  // `changed` is raised whenever a handle or a region's use ends.
  Transfers(Link& link, Hooks hooks, const Settings& settings, WakeSignal& changed);
  ~Transfers();
  Transfers(const Transfers&) = delete;
  Transfers& operator=(const Transfers&) = delete;

  // Posts every request under one handle. The requests' regions are already
  // counted as in use; on failure they are released here.
  // With `notification` (null for none), its bytes, taken over, go to the
  // peer once every request of the batch has ended well.
  std::int32_t post(const CheckedRequest* requests, std::size_t count, TransferHandle* handle,
                    std::vector<std::uint8_t>* notification = nullptr);
  // A notification of no post, after those of the posts before it; its
  // bytes are taken only when it is accepted.
  std::int32_t notify(std::vector<std::uint8_t>&& notification);
  // The peer's application took `count` notifications; false when it
  // claims more than were sent.
  bool notifications_taken(std::uint32_t count);
  std::int32_t test(TransferHandle handle);
  // test() without the look at the handle's time limit; `call` names the
  // caller in the log line of a handle that is not this table's.
  std::int32_t status_now(TransferHandle handle, const char* call);
  std::int32_t release(TransferHandle handle);
  // A handle that has ended is released, its status in *status (true);
  // false, nothing done, while it is in flight. One look for a blocking
  // call whose request ended in its post.
  bool release_if_ended(TransferHandle handle, std::int32_t* status);
  // Requests a post may add now before the outstanding limit refuses it.
  std::uint64_t room();
  // Notifications a post or notify() may add now before the peer's window
  // refuses them.
  std::uint32_t notification_room();
  // What the transfers came to so far (notifications received aside).
  TransferCounters counters();

  // One pass: completions, then what waits for room in the queue, then,
  // with `look_around` (see Link::progress_once()), the time limits.
  std::uint32_t progress(bool look_around = true);
  Deadline::Clock::time_point enforce_time_limits() override;

  // Posts what waits for room in the provider's queue.
  void post_waiting_now() override;

  // Called with the link's completions: the slots of the requests that ended.
  void on_completions(void* const* slots, std::size_t count) override;
  // A request failed with `status`; `cause` is the link's word for why.
  void on_failure(void* slot, std::int32_t status, const char* cause) override;
  // Every handle fails now, with `status`, and nothing is posted any more.
  // With close_endpoint the provider also lets go of every buffer (a peer
  // that died holds none).
  void fail_all(std::int32_t status, bool close_endpoint) {
    fail_outstanding(status, close_endpoint ? Cut::kClosingEndpoint : Cut::kKeepingEndpoint);
  }
  // The link reports the peer's end: what is outstanding fails now, and
  // having been told so, the application finds the connection ended.
  void on_peer_gone() override;
  // True once outstanding handles have told the application of the peer's end.
  bool peer_end_reported() const { return peer_end_reported_.load(std::memory_order_acquire); }
  bool has_waiting() const override { return waiting_count_.load(std::memory_order_relaxed) > 0; }
  // Requests posted or waiting that the provider has not completed.
  bool has_in_flight() const override { return in_flight_count_.load(std::memory_order_relaxed) > 0; }

 private:
  struct Handle;
  struct Request {
    LinkSlot slot;  // first: the link hands back its address
    CheckedRequest what;
    Handle* handle = nullptr;
    std::uint32_t handle_generation = 0;
    bool posted = false;
    bool in_use = false;
    // In posting order; a carrier's acknowledgement vouches for the delivery
    // of every write before it.
    std::uint64_t seq = 0;
    bool batch_continues = false;  // more entries of its batch follow it
    bool carrier = false;          // posted, acknowledged once delivered
    bool internal = false;         // an empty write, a carrier of no handle
    bool held = false;             // a covered write sent, in held_
    Request* next = nullptr;  // in the free list, the waiting queue or held_
  };
  struct Handle {
    std::uint32_t index = 0;
    std::uint32_t generation = 1;
    bool active = false;
    std::uint32_t count = 0;      // requests posted under it
    std::uint32_t remaining = 0;  // of those, not done yet
    std::int32_t status = 0;
    Deadline::Clock::time_point deadline{};
    Deadline::Clock::time_point posted_at{};
    bool notifies = false;             // its batch carries a notification,
    std::uint64_t notification = 0;    // this one of notifications_
    Handle* next_free = nullptr;
  };

  // A handle's id: this table's tag, so another connection's handle is
  // told apart, the slot's generation, so a released one is, and the slot.
  static constexpr unsigned kIndexBits = 24;
  static constexpr unsigned kGenerationBits = 20;
  static constexpr std::uint32_t kGenerationMask = (1u << kGenerationBits) - 1;
  std::uint64_t id_of(const Handle& handle) const {
    return (std::uint64_t{tag_} << (kIndexBits + kGenerationBits)) |
           (std::uint64_t{handle.generation} << kIndexBits) | (handle.index + 1);
  }
  // Under mutex_. Null (logged) for a handle that names nothing live.
  Handle* find(TransferHandle handle, const char* call);
  Request* new_request();
  Handle* new_handle();
  // Under mutex_: the handle, ended, goes back to the free list.
  void release_locked(Handle* handle);
  // Under mutex_: the provider is done with the request; true if its handle
  // is done by it.
  void finish(Request* request, std::int32_t status, KeyList& peer_keys);
  // Under mutex_: the provider completed the request.
  void on_sent(Request* request, KeyList& peer_keys);
  // Under mutex_: hands the request to the link, acknowledged or covered
  // by a later carrier; one the link completed at once is finished here.
  PostResult send(Request* request, KeyList& peer_keys);
  // Under mutex_: sends the request (unless not `now`: it is left to
  // progress), or queues it behind those that wait; false when the provider
  // refused it, which fails it.
  bool submit(Request* request, KeyList& peer_keys, bool now);
  // Under mutex_: queues the request behind those that wait.
  void enqueue(Request* request);
  // Under mutex_: a carrier was delivered, and the writes before it.
  void vouch_up_to(std::uint64_t seq, KeyList& peer_keys);
  // Under mutex_: posts an empty carrier when covered writes were posted
  // after the last carrier.
  void cover_newest(KeyList& peer_keys);
  // Under mutex_: posts what waits, in order, while the provider takes it.
  void post_waiting(KeyList& peer_keys);
  // Outside mutex_.
  void after(const KeyList& peer_keys);
  // Under mutex_: the handle's time is up.
  bool expired(const Handle& handle) const;
  enum class Cut {
    kKeepingEndpoint,
    kClosingEndpoint,
    // The peer's end: only when something is outstanding to tell of it, as
    // seen under the same lock that requests complete under.
    kPeerEnd,
  };
  // Returns how many requests it failed.
  std::size_t fail_outstanding(std::int32_t status, Cut cut);

  Link& link_;
  Hooks hooks_;
  const std::uint64_t limit_;
  const std::chrono::milliseconds op_timeout_;
  const std::uint32_t tag_;
  NotificationQueue notifications_;  // under mutex_, but for taken()
  TransferCounters counters_;        // under mutex_
  // Under mutex_: hands the peer what of notifications_ may go now.
  void release_notifications();
  // Under mutex_: a request ended with `status`; a handle completed after
  // `took`.
  void count_end(const CheckedRequest& request, std::int32_t status);
  void count_latency(Deadline::Clock::duration took);

  mutable std::mutex mutex_;
  WakeSignal& changed_;
  std::deque<Request> requests_;  // stable addresses
  std::deque<Handle> handles_;
  Request* free_requests_ = nullptr;
  Handle* free_handles_ = nullptr;
  Request* waiting_head_ = nullptr;
  Request* waiting_tail_ = nullptr;
  std::atomic<std::uint64_t> waiting_count_{0};
  std::atomic<std::uint64_t> in_flight_count_{0};
  // No handle's limit comes before it (max: none outstanding); the
  // earliest once a look found it.
  std::atomic<Deadline::Clock::time_point> next_limit_{Deadline::Clock::time_point::max()};
  std::uint64_t outstanding_ = 0;  // requests of unreleased handles
  // Where the peer applies requests in order, one acknowledgement vouches
  // for every write posted before it: writes posted while a carrier is in
  // flight, or followed by more of their batch, go unacknowledged and are
  // held once sent until a carrier after them is delivered. A carrier that
  // finds such writes after it posts an empty write to stand for them.
  const bool in_order_;
  std::uint64_t next_seq_ = 1;
  std::uint64_t vouched_below_ = 0;  // every write before it is delivered
  std::uint32_t carriers_in_flight_ = 0;
  std::uint64_t newest_carrier_ = 0;  // seq of the last carrier posted or queued
  std::uint64_t newest_covered_ = 0;  // seq of the last covered write posted
  std::uint32_t newest_covered_key_ = 0;
  std::uint64_t newest_covered_remote_ = 0;
  Request* held_ = nullptr;
  std::int32_t ended_ = 0;         // once non-zero, nothing is posted
  std::atomic<bool> peer_end_reported_{false};
};

}  // namespace transport
}  // namespace corvane
