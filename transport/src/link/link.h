// What a connection's transfers need of the link that carries them, whatever
// the transport: libfabric's connected endpoints (rdma_endpoint.h), or our
// own cross-memory-attach link between two processes of one host
// (intra_host_link.h). The connection and its
// transfers see only this; each link keeps its set-up, its wake-ups and its
// provider's quirks to itself.
//
// A post either completes at once (the bytes are where they go when it
// returns: cross-memory attach), or hands the request to the link, which
// reports its end later through the transfers it was attached to, from its
// progress. Either way a posted request is given a slot of its own, which the
// link may use as long as it holds the request and hands back to name it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "util/deadline.h"

namespace corvane {
namespace transport {

class FrameChannel;
class MemoryRegion;
namespace wire {
struct RegionAdd;
}

// Room a link may use for a request while it holds it; libfabric's context
// is the largest need (eight words).
struct alignas(void*) LinkSlot {
  void* words[8] = {};
};

// A range registered with a link.
class LinkRegistration {
 public:
  virtual ~LinkRegistration() = default;
  // What a post names the local range by; null where the link needs nothing.
  virtual void* descriptor() const { return nullptr; }
  // The key the link chose for the range, where it chooses keys.
  virtual std::uint64_t key() const { return 0; }
  // What the peer's link needs to reach the range besides its address and
  // key, sent with the region's announcement (at most wire::kMaxLinkBlob
  // bytes); empty for most.
  virtual std::vector<std::uint8_t> blob() const { return {}; }
};

// The link's view of a region the peer announced, kept while the region is
// known; requests on the region carry it (CheckedRequest).
class LinkPeerRegion {
 public:
  virtual ~LinkPeerRegion() = default;
};

// A request the connection checked against this end's and the peer's
// regions, ready to post.
struct CheckedRequest {
  bool is_read = false;
  void* local = nullptr;
  std::uint64_t size = 0;
  void* descriptor = nullptr;  // the local range's registration with the link
  bool local_gpu = false;      // the local range lies in GPU memory
  std::uint64_t remote = 0;    // as the link addresses it
  std::uint32_t key = 0;       // the peer's region
  // The link's view of the peer's region (Link::import_region()), or null.
  const LinkPeerRegion* peer_region = nullptr;
  // The connection's own record of the local region, which the link leaves
  // alone: it counts the request as in use until the link lets go of it.
  MemoryRegion* local_region = nullptr;
  // A write the provider completes once sent, its delivery vouched for by an
  // acknowledged request posted after it.
  bool covered_by_later = false;
  // More requests of its batch follow at once: a link may hold this one
  // back, to move several together.
  bool more = false;
  // The notification of this request's post, offered where the request is
  // the last of its post to end and no other notification waits before it:
  // a link that can deliver it after the bytes, in order with the
  // connection's other notifications, takes it along
  // (PostResult::carried_notification). Null otherwise; the bytes are good
  // until the post returns, and a link keeps no pointer to them.
  const std::vector<std::uint8_t>* notification = nullptr;
};

// Where a link reports what became of the requests it holds, and the
// peer's end: the connection's transfers.
class TransferSink {
 public:
  // The slots (PostResult::kInFlight posts) of requests that ended well.
  virtual void on_completions(void* const* slots, std::size_t count) = 0;
  // A request failed with `status`; `cause` is the link's word for why. The
  // connection ends with it, unless the request alone was refused (kAccessDenied,
  // kBadAddress: the link logged why).
  virtual void on_failure(void* slot, std::int32_t status, const char* cause) = 0;
  // The peer has gone: what is outstanding fails now.
  virtual void on_peer_gone() = 0;
  // Requests wait in the sink for room in the link's queue.
  virtual bool has_waiting() const = 0;
  // Posts them, as room allows.
  virtual void post_waiting_now() = 0;
  // Requests posted or waiting that the link has not completed.
  virtual bool has_in_flight() const = 0;
  // Fails what has passed its time limit (CVT_OP_TIMEOUT_MS) with
  // -ETIMEDOUT and ends the connection; every progress pass calls it, and
  // until the earliest limit is due it costs a look at the clock. Returns
  // when the next limit comes (time_point::max(): none outstanding), for a
  // pass that would sleep past it.
  virtual Deadline::Clock::time_point enforce_time_limits() = 0;

 protected:
  ~TransferSink() = default;
};

// What a progress thread's pass over a link does first: the time limits of
// the transfers attached to it, if any.
inline Deadline::Clock::time_point enforce_time_limits(const std::atomic<TransferSink*>& transfers) {
  TransferSink* sink = transfers.load(std::memory_order_acquire);
  return sink != nullptr ? sink->enforce_time_limits() : Deadline::Clock::time_point::max();
}

struct PostResult {
  enum Kind {
    kInFlight,  // its end comes through the transfers later
    kDone,      // complete: a write is visible at the peer
    kRetry,     // no room now; nothing was done
    kFailed,    // refused or failed, `status` saying how (the link logged why)
  } kind = kInFlight;
  std::int32_t status = 0;
  // kDone: the peer's process moved the bytes (see TransferCounters).
  bool carried_by_peer = false;
  // kDone or kInFlight: the request took CheckedRequest::notification along;
  // nobody else sends it.
  bool carried_notification = false;
};

class Link {
 public:
  virtual ~Link() = default;

  // Names the transport in log lines ("tcp", "verbs", "cma").
  virtual const char* name() const = 0;
  // True when the peer applies this link's requests in the order they were
  // posted, so that one request's acknowledgement tells of the delivery of
  // every write posted before it.
  virtual bool delivers_in_order() const = 0;
  // True when remote addresses are the peer's virtual addresses, false when
  // offsets into its region.
  virtual bool virtual_addressing() const = 0;
  virtual bool supports_device_memory() const = 0;
  // True when the link chooses registration keys (LinkRegistration::key()).
  virtual bool chooses_keys() const = 0;

  // Registers [address, address+size) for local and remote read, and for
  // writes where `writable`. requested_key is used where the link lets us
  // choose. Null (logged at debug level) when refused.
  virtual std::unique_ptr<LinkRegistration> register_memory(void* address, std::uint64_t size,
                                                            std::uint64_t requested_key, bool device_memory,
                                                            bool writable) = 0;
  // Lets go of a registration; never while this end serves an access to it.
  virtual void release_memory(std::unique_ptr<LinkRegistration> registration) = 0;

  // How a registration is put out of the peer's reach before it is let go.
  enum class Withdrawal {
    kWithdrawn,  // the peer's accesses under way have ended; none lands from now on
    kTimedOut,   // an access under way did not end by the deadline
    kAskPeer,    // only the peer can tell: withdraw the region over the stream and wait for its release
  };
  // Where the link itself can refuse the peer's new accesses to a
  // registration (the intra-host link's region table), does so and waits for
  // those under way; otherwise kAskPeer at once.
  virtual Withdrawal withdraw_memory(LinkRegistration& /*registration*/, const Deadline& /*deadline*/) {
    return Withdrawal::kAskPeer;
  }
  // Takes in a region the peer announced, with its blob; null where the link
  // needs nothing of its own for it.
  virtual std::unique_ptr<LinkPeerRegion> import_region(const wire::RegionAdd& /*region*/) { return nullptr; }

  // Hands completions, and the news of the peer's end, to the connection's
  // transfers. Set once, before the first post.
  virtual void attach(TransferSink* sink) = 0;
  // From now on the link's progress also serves the library's messages on
  // the connection's stream. The channel outlives the link.
  virtual void serve_stream(FrameChannel* channel) = 0;
  // Carries the application's notification on the data path, after what
  // was posted before it and in order with the notifications before it;
  // false where the link has no such path now, and the connection sends it
  // on the stream. A link answers the same for every notification of a
  // connection, so the two paths never reorder them. Must not wait.
  virtual bool send_notification(const std::vector<std::uint8_t>& /*bytes*/) { return false; }
  // Posts one request; slot is the request's own (see LinkSlot).
  virtual PostResult post(const CheckedRequest& request, LinkSlot* slot) = 0;
  // One pass without blocking; returns how many requests completed. Unless
  // `look_around` is false it also looks, when due, at what is not the
  // link's own queue (the stream, say), which costs a read of the clock.
  virtual std::uint32_t progress_once(bool look_around = true) = 0;
  // What a caller without a progress thread sleeps on, asked right before
  // it sleeps (the link may have to prepare its descriptor for the sleep).
  struct Arming {
    bool busy = false;  // progress_once() has work now: no sleep
    int fd = -1;        // readable once the link has news besides the stream; -1: none
    int poll_ms = -1;   // the sleep ends by then, for a pass (-1: no need)
  };
  virtual Arming arm() = 0;
  // An application looks at a transfer without driving progress: where only
  // the progress thread would complete it, the thread is woken if it sleeps.
  virtual void ensure_progress() {}
  // Has the progress thread pass over this end soon (the stream has queued
  // messages to send, say).
  virtual void wake_progress() = 0;
  // The peer asked this end's progress to look at what the two share (the
  // intra-host link's ring: its progress thread then drains it for a while).
  virtual void on_peer_wake() {}
  // A request is posted or awaited: where nothing else would have this
  // end's progress collect its completion, the link sees to it.
  virtual void kick_progress() {}
  // From here on the link touches no buffer of this end and completes
  // nothing; the peer sees the connection end.
  virtual void quiesce() = 0;
  // Leaves the progress thread; nothing is handed to the transfers after.
  virtual void stop_progress() = 0;
  virtual bool link_down() const = 0;

  // What a polling caller waits for: the ends of its own requests, or what
  // the peer sends this end (its notifications, the requests it leaves this
  // end to carry out). A link whose two directions are polled apart (the
  // intra-host link: its own slots, and its ring) steps back from the one
  // the caller polls.
  enum class Polled { kOwnRequests, kPeerTraffic };
  // Marks a caller that polls the link itself for as long as it lives: the
  // caller owns that part of the link's progress, and a progress thread
  // keeps off it (and off the caller's CPU) meanwhile.
  class PollerGuard {
   public:
    explicit PollerGuard(Link& link, Polled what = Polled::kOwnRequests) : link_(link), what_(what) {
      link_.callers_polling(true, what_);
    }
    ~PollerGuard() { link_.callers_polling(false, what_); }
    PollerGuard(const PollerGuard&) = delete;
    PollerGuard& operator=(const PollerGuard&) = delete;

   private:
    Link& link_;
    const Polled what_;
  };

 protected:
  virtual void callers_polling(bool /*begin*/, Polled /*what*/) {}
};

}  // namespace transport
}  // namespace corvane
