/*
 * Carries posts to the link and their ends back to handles and notifications, with one mutex over
 * nearly all the state. post() turns a batch into requests; submit() sends each, or queues it for
 * progress() to post later. Completions and failures lead to finish(), the one place where a
 * request is recycled and its handle counted down. On a link that delivers in order, a write may
 * rely on another request, a carrier, to prove its delivery. Keys of peer regions whose requests
 * ended gather in a KeyList, which goes to after() once the mutex is released.
 */
#include "core/transfers.h"

#include <algorithm>

#include "util/log.h"
#include "core/memory_region.h"
#include "util/settings.h"
#include "util/status.h"
#include "util/pacing.h"

namespace corvane {
namespace transport {
namespace {


// Tags of the tables of this process, 20 bits, never 0.
std::uint32_t next_tag() {
  static std::atomic<std::uint32_t> last{0};
  constexpr std::uint32_t kTags = 1u << 20;
  std::uint32_t tag = 0;
  while (tag == 0) tag = last.fetch_add(1, std::memory_order_relaxed) % kTags;
  return tag;
}

}  // namespace

Transfers::Transfers(Link& link, Hooks hooks, const Settings& settings, WakeSignal& changed)
    : link_(link),
      hooks_(std::move(hooks)),
      // Every unreleased handle has a request, so the slots fit the index.
      limit_(std::min<std::uint64_t>(settings.max_outstanding, (std::uint64_t{1} << kIndexBits) - 1)),
      op_timeout_(settings.op_timeout),
      tag_(next_tag()),
      changed_(changed),
      in_order_(link.delivers_in_order()) {}

Transfers::~Transfers() = default;

// The address goes to the link and into the lists here, so requests_ must not move its elements as
// it grows. A recycled request keeps its old seq and most of its old contents: the caller sets
// them anew.
Transfers::Request* Transfers::new_request() {
  if (free_requests_ != nullptr) {
    Request* request = free_requests_;
    free_requests_ = request->next;
    request->next = nullptr;
    return request;
  }
  requests_.emplace_back();
  return &requests_.back();
}

Transfers::Handle* Transfers::new_handle() {
  if (free_handles_ != nullptr) {
    Handle* handle = free_handles_;
    free_handles_ = handle->next_free;
    handle->next_free = nullptr;
    return handle;
  }
  handles_.emplace_back();
  Handle* handle = &handles_.back();
  handle->index = static_cast<std::uint32_t>(handles_.size() - 1);
  return handle;
}

// Needs mutex_ held, also while the result is used. The id holds, from the low bits up, a position
// counted from 1, a generation and this table's tag: position 3 is handles_[2], and position 0
// names nothing. The generation tells a released handle from the one that took its slot.
Transfers::Handle* Transfers::find(TransferHandle handle, const char* call) {
  const std::uint64_t index = handle.id & ((std::uint64_t{1} << kIndexBits) - 1);
  const auto generation = static_cast<std::uint32_t>(handle.id >> kIndexBits) & kGenerationMask;
  const auto tag = static_cast<std::uint32_t>(handle.id >> (kIndexBits + kGenerationBits));
  if (tag != tag_ || index == 0 || index > handles_.size()) {
    CVT_ERROR("%s: handle %#llx names no transfer of this connection", call, static_cast<unsigned long long>(handle.id));
    return nullptr;
  }
  Handle& found = handles_[index - 1];
  if (!found.active || found.generation != generation) {
    CVT_ERROR("%s: handle %#llx was released", call, static_cast<unsigned long long>(handle.id));
    return nullptr;
  }
  return &found;
}

std::int32_t Transfers::post(const CheckedRequest* requests, std::size_t count, TransferHandle* handle,
                             std::vector<std::uint8_t>* notification) {
  KeyList peer_keys;
  std::int32_t status = kOk;
  bool left_to_progress = false;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    // With a limit of 100 and 90 outstanding, a batch of 10 goes and one of 11 is refused. The
    // subtraction below cannot wrap, as outstanding_ grows only by counts that passed this test.
    if (ended_ != 0) {
      CVT_ERROR("post: connection has ended");
      status = kNotConnected;
    } else if (notification != nullptr && !notifications_.has_room()) {
      CVT_DEBUG("post: the peer holds %u notifications not yet taken", kNotificationWindow);
      status = kWouldBlock;
    } else if (count > limit_) {
      CVT_ERROR("post: a batch of %zu transfers can never fit CVT_MAX_OUTSTANDING (%llu)", count,
                static_cast<unsigned long long>(limit_));
      status = kWouldBlock;
    } else if (count > limit_ - outstanding_) {
      // Back-pressure, not a failure: the caller posts again once it has
      // released handles.
      CVT_DEBUG("post: %zu more transfers would pass CVT_MAX_OUTSTANDING (%llu outstanding)", count,
                static_cast<unsigned long long>(outstanding_));
      status = kWouldBlock;
    }
    if (status != kOk) {
      // A refused batch drops the uses RequestChecker counted: the local ones here, the peer's
      // through after(). The notification has not been moved from, so the caller can post it
      // again.
      for (std::size_t i = 0; i < count; ++i) {
        requests[i].local_region->end_use();
        peer_keys.push_back(requests[i].key);
      }
    } else {
      Handle* owner = new_handle();
      owner->active = true;
      owner->count = static_cast<std::uint32_t>(count);
      owner->remaining = owner->count;
      owner->status = kOk;
      owner->posted_at = Deadline::Clock::now();
      owner->deadline = owner->posted_at + op_timeout_;
      if (owner->deadline < next_limit_.load(std::memory_order_relaxed)) {
        next_limit_.store(owner->deadline, std::memory_order_relaxed);
      }
      // Queued before the first request goes: one the link completes at
      // once may settle the whole batch.
      owner->notifies = notification != nullptr;
      if (owner->notifies) owner->notification = notifications_.add(std::move(*notification), false);
      outstanding_ += count;
      in_flight_count_.fetch_add(count, std::memory_order_relaxed);
      bool refused = false;
      // A long batch goes on from progress, so that its post returns soon.
      const Deadline::Clock::time_point post_until = owner->posted_at + kPostingBudget;
      for (std::size_t i = 0; i < count; ++i) {
        // The clock is read once in kPostsPerClockLook requests. Once the budget is spent, this
        // request and the rest of the batch are queued, not sent.
        if (!left_to_progress && i % kPostsPerClockLook == kPostsPerClockLook - 1 &&
            Deadline::Clock::now() >= post_until) {
          left_to_progress = true;
        }
        Request* request = new_request();
        request->what = requests[i];
        request->handle = owner;
        request->handle_generation = owner->generation;
        request->in_use = true;
        request->posted = false;
        request->seq = next_seq_++;
        request->batch_continues = i + 1 < count;
        if (!submit(request, peer_keys, !left_to_progress)) refused = true;
      }
      // A refused request may have been the carrier its batch's writes
      // counted on.
      if (refused && carriers_in_flight_ == 0) cover_newest(peer_keys);
      handle->id = id_of(*owner);
    }
  }
  link_.kick_progress();
  if (left_to_progress) link_.wake_progress();
  after(peer_keys);
  return status;
}

// Needs mutex_ held. After kDone or kFailed the request has been recycled by finish(), so callers
// may look only at the result; after kRetry it is still theirs to queue.
PostResult Transfers::send(Request* request, KeyList& peer_keys) {
  CheckedRequest& what = request->what;
  // A covered write's own completion says only that it was sent. When writes 10, 11 and 12 of one
  // batch go out with nothing else in flight, 10 and 11 are covered and 12 is the carrier. A write
  // 13 posted while 12 is in flight is covered too, and cover_newest() gives it a carrier when 12
  // completes.
  what.covered_by_later = in_order_ && !what.is_read && !request->internal &&
                          (request->batch_continues || carriers_in_flight_ > 0);
  what.more = request->batch_continues;
  // The post's notification may go with the last of its requests to end.
  Handle* owner = request->handle;
  // remaining is 1 only when the rest of the batch has ended, so no notification rides ahead of
  // other data of its post.
  const bool owns_notification = owner != nullptr && owner->active && owner->generation == request->handle_generation &&
                                 owner->notifies && owner->remaining == 1 && !request->batch_continues;
  what.notification = owns_notification ? notifications_.offer(owner->notification) : nullptr;
  const PostResult result = link_.post(what, &request->slot);
  // Told before finish(), which settles the notification and may pop its entry from the queue,
  // bytes included.
  if (what.notification != nullptr) notifications_.took_along(owner->notification, result.carried_notification);
  what.notification = nullptr;
  switch (result.kind) {
    case PostResult::kRetry:
      return result;
    case PostResult::kFailed:
      finish(request, result.status, peer_keys);
      return result;
    case PostResult::kDone:
      if (result.carried_by_peer) ++counters_.carried_by_peer;
      finish(request, kOk, peer_keys);
      return result;
    case PostResult::kInFlight:
      break;
  }
  request->posted = true;
  if (!in_order_) return result;
  // Kept for cover_newest(): a newest covered number above the newest carrier's means that a write
  // has nothing behind it to prove its delivery.
  if (what.covered_by_later) {
    newest_covered_ = request->seq;
    newest_covered_key_ = what.key;
    newest_covered_remote_ = what.remote;
  } else {
    request->carrier = true;
    ++carriers_in_flight_;
    newest_carrier_ = std::max(newest_carrier_, request->seq);
  }
  return result;
}

bool Transfers::submit(Request* request, KeyList& peer_keys, bool now) {
  // Behind requests that wait, to keep the order of posting.
  if (now && waiting_head_ == nullptr) {
    const PostResult result = send(request, peer_keys);
    if (result.kind != PostResult::kRetry) return result.kind != PostResult::kFailed;
  }
  enqueue(request);
  return true;
}

void Transfers::enqueue(Request* request) {
  if (waiting_tail_ != nullptr) {
    waiting_tail_->next = request;
  } else {
    waiting_head_ = request;
  }
  waiting_tail_ = request;
  waiting_count_.fetch_add(1, std::memory_order_relaxed);
}

void Transfers::cover_newest(KeyList& peer_keys) {
  if (newest_covered_ <= newest_carrier_ || ended_ != 0) return;
  // An empty write to where the newest covered one went: that region stays
  // registered at least until the covered write ends.
  Request* carrier = new_request();
  carrier->what = CheckedRequest{};
  carrier->what.key = newest_covered_key_;
  carrier->what.remote = newest_covered_remote_;
  carrier->internal = true;
  carrier->in_use = true;
  carrier->posted = false;
  carrier->handle = nullptr;
  carrier->seq = next_seq_++;
  // Set before submit(), since the carrier may only be queued there, and a second call must not
  // make another for the same write.
  newest_carrier_ = carrier->seq;
  in_flight_count_.fetch_add(1, std::memory_order_relaxed);
  submit(carrier, peer_keys, true);
}

// Ends the held writes numbered below seq, not seq itself, which the caller finishes.
// vouched_below_ is kept because a covered write's completion may be handled after its carrier's;
// on_sent() then finishes it at once.
void Transfers::vouch_up_to(std::uint64_t seq, KeyList& peer_keys) {
  vouched_below_ = std::max(vouched_below_, seq);
  Request** link = &held_;
  while (Request* request = *link) {
    if (request->seq < vouched_below_) {
      *link = request->next;
      // Unlinked before finish(), which reuses next for the free list and would search held_ for a
      // request still marked held.
      request->next = nullptr;
      request->held = false;
      finish(request, kOk, peer_keys);
    } else {
      link = &request->next;
    }
  }
}

void Transfers::post_waiting(KeyList& peer_keys) {
  while (waiting_head_ != nullptr && ended_ == 0) {
    Request* request = waiting_head_;
    // Off the queue first: send() may finish the request, which recycles it.
    waiting_head_ = request->next;
    request->next = nullptr;
    const PostResult result = send(request, peer_keys);
    if (result.kind == PostResult::kRetry) {
      request->next = waiting_head_;
      waiting_head_ = request;
      return;
    }
    // Cleared only here: on a retry the tail still names the request put back at the head. It must
    // come before cover_newest(), whose request could otherwise be chained to a recycled one.
    if (waiting_head_ == nullptr) waiting_tail_ = nullptr;
    waiting_count_.fetch_sub(1, std::memory_order_relaxed);
    if (result.kind == PostResult::kFailed && carriers_in_flight_ == 0) cover_newest(peer_keys);
  }
}

// Needs mutex_ held and must run once per request, as it drops the local use and counts the handle
// down. The request ends up on the free list, so the caller must not touch it afterwards.
void Transfers::finish(Request* request, std::int32_t status, KeyList& peer_keys) {
  in_flight_count_.fetch_sub(1, std::memory_order_relaxed);
  if (request->what.local_region != nullptr) request->what.local_region->end_use();
  // An empty carrier counted no use of the peer's region.
  if (!request->internal) peer_keys.push_back(request->what.key);
  if (request->held) {
    // Failed before a carrier vouched for it.
    Request** link = &held_;
    while (*link != request) link = &(*link)->next;
    *link = request->next;
    request->next = nullptr;
  }
  if (request->carrier) --carriers_in_flight_;
  Handle* owner = request->handle;
  if (owner != nullptr && owner->active && owner->generation == request->handle_generation &&
      owner->remaining > 0) {
    // The first failure stays: ends of kOk, kTimedOut and kNotConnected leave kTimedOut. So does a
    // kTimedOut that enforce_time_limits() set while requests were still in flight.
    if (owner->status == kOk) owner->status = status;
    if (--owner->remaining == 0) {
      if (owner->status == kOk) count_latency(Deadline::Clock::now() - owner->posted_at);
      if (owner->notifies) {
        owner->notifies = false;
        notifications_.settle(owner->notification, owner->status == kOk);
        release_notifications();
      }
    }
  }
  // Done before internal is cleared below: empty carriers stay out of the counters.
  if (!request->internal) count_end(request->what, status);
  request->in_use = false;
  request->posted = false;
  request->held = false;
  request->carrier = false;
  request->internal = false;
  request->batch_continues = false;
  request->what.covered_by_later = false;
  request->handle = nullptr;
  request->next = free_requests_;
  free_requests_ = request;
}

void Transfers::on_sent(Request* request, KeyList& peer_keys) {
  if (request->carrier) {
    // Delivered, and with it every write posted before it.
    vouch_up_to(request->seq, peer_keys);
    finish(request, kOk, peer_keys);
    // Writes posted while this carrier was in flight were marked covered, though it went before
    // them: if no newer carrier follows them, an empty write goes out now.
    cover_newest(peer_keys);
  } else if (!request->what.covered_by_later || request->seq < vouched_below_) {
    finish(request, kOk, peer_keys);
  } else {
    // Sent, not yet known to be delivered: it keeps its regions in use.
    request->posted = false;
    request->held = true;
    request->next = held_;
    held_ = request;
  }
}

std::uint64_t Transfers::room() {
  const std::lock_guard<std::mutex> lock(mutex_);
  return ended_ != 0 ? 0 : limit_ - outstanding_;
}

// Must be called with mutex_ released, as it runs a hook for the keys. An empty list means that no
// request of the application ended, so there is nothing to tell.
void Transfers::after(const KeyList& peer_keys) {
  if (peer_keys.empty()) return;
  changed_.raise();
  peer_keys.for_each([this](std::uint32_t key) { hooks_.peer_region_done(key); });
}

void Transfers::on_completions(void* const* slots, std::size_t count) {
  KeyList peer_keys;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    for (std::size_t i = 0; i < count; ++i) {
      auto* request = static_cast<Request*>(slots[i]);
      // A completion for a request that has already ended, or that sits in held_, is ignored: both
      // have posted cleared.
      if (request->in_use && request->posted) on_sent(request, peer_keys);
    }
  }
  after(peer_keys);
}

void Transfers::on_failure(void* slot, std::int32_t status, const char* cause) {
  KeyList peer_keys;
  if (status == kIoError && hooks_.peer_gone()) status = kPeerClosed;
  bool failed = false;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    auto* request = static_cast<Request*>(slot);
    if (request != nullptr && request->in_use && request->posted) {
      if (status == kIoError) {
        CVT_ERROR("%s: %s failed: %s", link_.name(), request->what.is_read ? "read" : "write", cause);
      }
      finish(request, status, peer_keys);
      // A request refused for its own range tells nothing of the others.
      failed = ended_ == 0 && status != kAccessDenied && status != kBadAddress;
    }
  }
  after(peer_keys);
  // What else the connection carried is unknown now.
  if (failed) {
    hooks_.end_connection(status == kPeerClosed ? "the peer has gone" : "a transfer failed",
                          status == kPeerClosed ? kPeerClosed : kNotConnected);
  }
}

std::int32_t Transfers::notify(std::vector<std::uint8_t>&& notification) {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (ended_ != 0) {
    CVT_ERROR("notify: connection has ended");
    return kNotConnected;
  }
  if (!notifications_.has_room()) {
    CVT_DEBUG("notify: the peer holds %u notifications not yet taken", kNotificationWindow);
    return kWouldBlock;
  }
  // Queued as settled, it goes at once unless a post's notification before it is still unsettled;
  // kOk then means queued, not sent.
  notifications_.add(std::move(notification), true);
  release_notifications();
  return kOk;
}

// Runs with mutex_ held, from finish() and notify(), so send_notification must not call back into
// a method here that locks it. Returning false makes the queue take the notification off its sent
// count.
void Transfers::release_notifications() {
  notifications_.release([this](const std::vector<std::uint8_t>& bytes, bool carried) {
    if (!carried && !hooks_.send_notification(bytes)) return false;
    ++counters_.notifications_sent;
    return true;
  });
}

void Transfers::count_end(const CheckedRequest& request, std::int32_t status) {
  if (status == kOk) {
    ++(request.is_read ? counters_.reads : counters_.writes);
    (request.is_read ? counters_.bytes_read : counters_.bytes_written) += request.size;
    return;
  }
  switch (status) {
    case kAccessDenied: ++counters_.failed_access; break;
    case kPeerClosed: ++counters_.failed_peer_gone; break;
    case kTimedOut: ++counters_.failed_timed_out; break;
    case kBadAddress: ++counters_.failed_bad_address; break;
    case kCanceled: ++counters_.failed_canceled; break;
    default: ++counters_.failed_other; break;
  }
}

void Transfers::count_latency(Deadline::Clock::duration took) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(took).count();
  // Bucket b takes times below 2^b us that no lower bucket took: 0 us goes to bucket 0, 1 us to 1
  // and, given that many buckets, 5 us to 3. The last one takes all that is longer.
  std::size_t bucket = 0;
  while (bucket + 1 < TransferCounters::kLatencyBuckets && (std::int64_t{1} << bucket) <= us) ++bucket;
  ++counters_.latency[bucket];
}

std::uint32_t Transfers::notification_room() {
  const std::lock_guard<std::mutex> lock(mutex_);
  return ended_ != 0 ? 0 : notifications_.room();
}

TransferCounters Transfers::counters() {
  const std::lock_guard<std::mutex> lock(mutex_);
  return counters_;
}

bool Transfers::notifications_taken(std::uint32_t count) {
  // Not under mutex_, which a post holds while it copies.
  return notifications_.taken(count);
}

void Transfers::on_peer_gone() {
  // Waiters for what the peer would have sent look again.
  changed_.raise();
  // A request that completed first is the application's success; with
  // nothing left to fail, its next call is the one to hear of the end.
  if (fail_outstanding(kPeerClosed, Cut::kPeerEnd) == 0) return;
  hooks_.end_connection("the peer has gone", kPeerClosed);
}

std::size_t Transfers::fail_outstanding(std::int32_t status, Cut cut) {
  std::size_t failed = 0;
  KeyList peer_keys;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (cut == Cut::kPeerEnd) {
      bool outstanding = false;
      for (const Request& request : requests_) outstanding = outstanding || request.in_use;
      if (!outstanding) return 0;
      // Set before any handle fails: whoever sees a failed handle sees this.
      peer_end_reported_.store(true, std::memory_order_release);
    }
    // The first cause stays. From here on post(), post_waiting() and cover_newest() send nothing
    // more.
    if (ended_ == 0) ended_ = status;
    // Once the endpoint is closed the provider touches none of the buffers.
    if (cut == Cut::kClosingEndpoint) link_.quiesce();
    // Takes posted, queued and held requests alike; a held write fails too, as its delivery was
    // never proved. When closing, quiesce() has to come first, since finish() drops the use count
    // that keeps a buffer registered.
    for (Request& request : requests_) {
      if (!request.in_use) continue;
      finish(&request, status, peer_keys);
      ++failed;
    }
    // finish() has reused the queued requests' next for the free list, so the queue is emptied
    // whole rather than walked.
    waiting_head_ = waiting_tail_ = nullptr;
    waiting_count_.store(0, std::memory_order_relaxed);
  }
  after(peer_keys);
  changed_.raise();
  return failed;
}

bool Transfers::expired(const Handle& handle) const {
  return handle.remaining > 0 && Deadline::Clock::now() >= handle.deadline;
}

std::int32_t Transfers::test(TransferHandle handle) {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    Handle* found = find(handle, "test");
    if (found == nullptr) return kInvalidArgument;
    if (found->remaining == 0) return found->status;
    if (!expired(*found)) return kInProgress;
  }
  // Past its limit, and perhaps not alone.
  enforce_time_limits();
  // Looked up afresh by id, as mutex_ was free meanwhile and another thread may have released the
  // handle.
  return status_now(handle, "test");
}

std::int32_t Transfers::status_now(TransferHandle handle, const char* call) {
  const std::lock_guard<std::mutex> lock(mutex_);
  Handle* found = find(handle, call);
  if (found == nullptr) return kInvalidArgument;
  return found->remaining == 0 ? found->status : kInProgress;
}

std::int32_t Transfers::release(TransferHandle handle) {
  const std::lock_guard<std::mutex> lock(mutex_);
  Handle* found = find(handle, "release");
  if (found == nullptr) return kInvalidArgument;
  if (found->remaining > 0) {
    CVT_ERROR("release: handle %#llx is still in flight", static_cast<unsigned long long>(handle.id));
    return kBusy;
  }
  release_locked(found);
  return kOk;
}

// True means that waiting is over, which covers an unknown handle as well, and *status is set.
// False leaves both the handle and *status alone.
bool Transfers::release_if_ended(TransferHandle handle, std::int32_t* status) {
  const std::lock_guard<std::mutex> lock(mutex_);
  Handle* found = find(handle, "wait");
  if (found == nullptr) {
    *status = kInvalidArgument;
    return true;
  }
  if (found->remaining > 0) return false;
  *status = found->status;
  release_locked(found);
  return true;
}

void Transfers::release_locked(Handle* found) {
  found->active = false;
  // The whole batch leaves the limit here, not as its requests end: with a limit of 64, two ended
  // batches of 32 still refuse a new post until one is released.
  outstanding_ -= found->count;
  found->generation = (found->generation + 1) & kGenerationMask;
  // A wrap skips 0. Ids made under the previous generation no longer match in find().
  if (found->generation == 0) found->generation = 1;
  found->next_free = free_handles_;
  free_handles_ = found;
}

void Transfers::post_waiting_now() {
  KeyList peer_keys;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    post_waiting(peer_keys);
  }
  after(peer_keys);
}

std::uint32_t Transfers::progress(bool look_around) {
  const std::uint32_t completed = link_.progress_once(look_around);
  if (has_waiting()) post_waiting_now();
  if (look_around) enforce_time_limits();
  return completed;
}

Deadline::Clock::time_point Transfers::enforce_time_limits() {
  constexpr Deadline::Clock::time_point kNone = Deadline::Clock::time_point::max();
  // A handle in flight holds a request in flight.
  if (in_flight_count_.load(std::memory_order_relaxed) == 0) return kNone;
  const Deadline::Clock::time_point due = next_limit_.load(std::memory_order_relaxed);
  const Deadline::Clock::time_point now = Deadline::Clock::now();
  if (now < due) return due;
  bool expired_any = false;
  Deadline::Clock::time_point next = kNone;
  {
    // Every handle's limit is its post's time and the same length: the
    // earliest is looked for only once it is due.
    const std::lock_guard<std::mutex> lock(mutex_);
    if (ended_ == 0) {
      for (Handle& handle : handles_) {
        if (!handle.active || handle.remaining == 0) continue;
        if (now >= handle.deadline) {
          // finish() keeps this status when the requests end later; until then test() still
          // answers kInProgress.
          if (handle.status == kOk) handle.status = kTimedOut;
          expired_any = true;
        } else {
          next = std::min(next, handle.deadline);
        }
      }
    }
    // The stored time may be too early: with posts at 0 and 10 ms, a 30 s limit and the first one
    // ended, the pass at 30.000 s expires nothing and stores 30.010 s. post() lowers it under the
    // same mutex, so neither store loses the other's.
    next_limit_.store(expired_any ? kNone : next, std::memory_order_relaxed);
  }
  if (!expired_any) return next;
  // Their outcome is unknown, and their buffers may still be in the
  // provider's hands: only closing the endpoint settles both.
  hooks_.end_connection("a transfer did not complete within CVT_OP_TIMEOUT_MS", kNotConnected);
  return kNone;
}

}  // namespace transport
}  // namespace corvane
