// What differs between the kinds of endpoint, as the endpoint core and the
// progress thread see it: what wakes an idle end, what keeps the peer's
// progress going, and how the peer's end becomes known. A connected endpoint
// (verbs, tcp) sleeps on its completion queue and hears of the peer's end
// from the fabric; a shared-memory one sleeps on a doorbell the peer rings,
// and learns of the peer's end only from the set-up stream.
#pragma once

#include <rdma/fabric.h>
#include <rdma/fi_eq.h>


namespace corvane {
namespace transport {

class EndpointLink {
 public:
  virtual ~EndpointLink() = default;

  // The descriptor that is readable when this end has news; -1 when there
  // is none, and an idle end is then looked at every millisecond.
  virtual int wait_fd() const = 0;
  // wait_fd() is a wait set of the fabric's, which every end's queue sleeps
  // on and the fabric watches: readable for any end's news.
  virtual bool wait_fd_shared() const { return false; }
  // Before sleeping on wait_fd(): false while the provider has work to do
  // that the descriptor would not show.
  virtual bool ready_to_sleep() = 0;
  // Takes what made wait_fd() readable; true when anything had. Also called
  // now and then while the end is polled anyway.
  virtual bool take_wake() { return false; }
  // A request of this end is posted or awaited: where the peer's progress
  // moves the data, the peer is kept awake.
  virtual void notify_peer() {}
  // Requests complete only while both ends poll, and nothing wakes either
  // end for it: an end with requests in flight keeps polling.
  virtual bool polls_while_in_flight() const { return false; }
  // The peer wakes this end only now and then, counting on its progress
  // thread to keep polling for kProgressSpin after each wake-up.
  virtual bool peer_paces_wakes() const { return false; }
  // The set-up stream's close is the only news of the peer's end.
  virtual bool stream_close_ends_link() const { return false; }
  // Where this end's requests go.
  virtual fi_addr_t peer() const { return FI_ADDR_UNSPEC; }
  // False while posting would have the provider wait on the peer (a lock
  // of its that the provider spins on): the request is retried later.
  virtual bool can_post() { return true; }
  // The same for reading the completion queue, which serves the peer.
  virtual bool can_poll() { return true; }
  // How peer_ended_in_provider() looks: only if can_post() or can_poll()
  // was false since its last look; now and then in any case; or, when the
  // peer is known to be going, waiting a bounded while for its process to end.
  enum class PeerEndLook { kAfterRefusal, kNowAndThen, kSettle };
  // True once the peer's process is found to have ended holding a lock that
  // this end's calls into the provider take: the lock is let go of, and
  // neither can_post() nor can_poll() is true again. Looks at most every
  // millisecond but with kSettle.
  virtual bool peer_ended_in_provider(PeerEndLook /*look*/) { return false; }
};

}  // namespace transport
}  // namespace corvane
