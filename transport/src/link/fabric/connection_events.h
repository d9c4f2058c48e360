// One event queue for every connected endpoint and passive endpoint of a
// fabric, where each used to open its own (an epoll set and a socket pair
// apiece). Whoever reads it hands each event to its object: a set-up waits
// for its own in a mailbox, and an established endpoint hears of its end
// through its sink. A passive endpoint's connection requests go to the set-up
// whose nonce they present; the others are rejected as they come.
#pragma once

#include <rdma/fi_cm.h>
#include <rdma/fi_eq.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "control/wire.h"
#include "util/deadline.h"
#include "link/fabric/fabric.h"
#include "os/unique_fd.h"

namespace corvane {
namespace transport {

// Connection management events carry the set-up nonce after the entry.
constexpr std::size_t kConnectionDataBytes = 64;

struct ConnectionEvent {
  // FI_CONNREQ, FI_CONNECTED, FI_SHUTDOWN, or a negative error code.
  long type = 0;
  InfoPtr info;  // a connection request's
  std::vector<std::uint8_t> data;  // what the peer sent with it
};

// An established endpoint's receiver of its events, called from whichever
// thread reads the queue.
class ConnectionEventSink {
 public:
  virtual void on_connection_event(long type) = 0;

 protected:
  ~ConnectionEventSink() = default;
};

class ConnectionEvents {
 public:
  static std::unique_ptr<ConnectionEvents> open(fid_fabric* fabric);
  ~ConnectionEvents();
  ConnectionEvents(const ConnectionEvents&) = delete;
  ConnectionEvents& operator=(const ConnectionEvents&) = delete;

  fid_eq* eq() const { return eq_.get(); }
  // The queue's wait descriptor, or -1.
  int wait_fd() const { return wait_fd_; }

  // Keeps the events of object, an endpoint of owner's, in owner's mailbox
  // until it takes them (a passive endpoint's requests go by their nonce:
  // listen_on()). An event is matched to its owner
  // by the object's address alone: a reader may hold an event of an object
  // that is being closed, and must not look inside it. Hands out what the
  // queue holds first, so no event of an object closed at the same address
  // reaches owner.
  void expect(const void* owner, const fid* object);
  // Before object is closed: its events are dropped from here on.
  void forget_object(const fid* object);
  // The owner's next event; -FI_ETIMEDOUT at the deadline, -FI_ECONNABORTED
  // when the peer closes the set-up stream stream_fd first.
  ConnectionEvent next(const void* owner, int stream_fd, const Deadline& deadline);
  // From now on the owner's events go to sink; what waits in its mailbox is
  // handed over at once.
  void deliver_to(const void* owner, ConnectionEventSink* sink);
  // Forgets the owner; returns its untaken connection requests, which only
  // it can reject. After it returns its sink is called no more, and no
  // request reaches it.
  std::vector<InfoPtr> forget(const void* owner);

  // From now on pep's connection requests are handed out by their nonce.
  void listen_on(fid_pep* pep);
  // Keeps the one request on pep that presents nonce in owner's mailbox.
  // Before the nonce is given to the peer: a request nobody expects is
  // rejected at once.
  void expect_request(const void* owner, const fid_pep* pep, const Nonce& nonce);
  // As pep closes: reads the queue out, so that a request the provider makes
  // meanwhile is rejected, forgets the endpoint, and calls close() with no
  // other reader at work. The provider makes a request only as the queue is
  // read, and it points at its passive endpoint: made after the close, it
  // would reach freed memory, so a passive endpoint closes only with its
  // fabric, once nobody else reads the queue.
  template <typename Close>
  void close_passive(const fid_pep* pep, Close&& close) {
    const std::lock_guard<std::mutex> reading(read_mutex_);
    for (int i = 0; i < kClosingReadLimit && take_one(); ++i) {
    }
    {
      const std::lock_guard<std::mutex> lock(objects_mutex_);
      passives_.erase(&pep->fid);
    }
    close();
  }

  // Hands out what the queue holds, without waiting; nothing when another
  // thread is reading it.
  void poll();

 private:
  ConnectionEvents() = default;
  // How many events close_passive() hands out at most: a queue that keeps
  // filling leaves what comes after to the next reader.
  static constexpr int kClosingReadLimit = 1024;
  // Hands out what the queue holds, after another reader is done. A set-up
  // waiter does this before every look at its mailbox, so an event its own
  // call (fi_accept, fi_connect) queued is found at once: the provider's
  // wake-up for it can be lost to a reader that was just going to sleep.
  void drain();
  // Under read_mutex_: hands out at most a batch of what the queue holds;
  // events that keep coming are left for the next look.
  void take_batch();
  // Sleeps at most timeout_ms until the queue may have news, the set-up
  // stream stream_fd closes, or an event is handed to a waiter.
  void sleep_for_news(int stream_fd, int timeout_ms);
  // Under read_mutex_: reads one event, if there is one, and hands it out.
  bool take_one();
  void dispatch(const fid* object, ConnectionEvent event);
  // A connection request, to the owner that expects its nonce.
  void dispatch_request(const fid* object, ConnectionEvent event);
  // Hands out everything the queue holds; true when some of it is owner's.
  bool drained_into(const void* owner);

  fid_fabric* fabric_ = nullptr;
  FidPtr<fid_eq> eq_;
  int wait_fd_ = -1;
  // Rung when an event is handed to a mailbox while a waiter sleeps on the
  // queue's descriptor, which would not show it.
  UniqueFd handed_out_;
  std::mutex read_mutex_;  // one reader at a time keeps each owner's events in order; never held asleep
  std::mutex mutex_;
  std::condition_variable arrived_;
  struct Owner {
    std::deque<ConnectionEvent> mailbox;
    ConnectionEventSink* sink = nullptr;
    std::vector<const fid*> objects;
  };
  // Under mutex_: into owner's mailbox, waking its waiter.
  void hand_out(Owner& owner, ConnectionEvent event);
  // Forgets object while it is owner's; any owner's when owner is null.
  void forget_object(const fid* object, const void* owner);
  std::unordered_map<const void*, Owner> owners_;
  // Objects to their owners. Its own lock, never held while a sink runs:
  // a sink's work may end a connection, whose closing endpoint forgets its
  // object while it holds locks that sink waits for.
  std::mutex objects_mutex_;
  std::unordered_map<const fid*, const void*> objects_;
  struct Passive {
    fid_pep* pep = nullptr;
    std::vector<std::pair<Nonce, const void*>> expected;
  };
  std::unordered_map<const fid*, Passive> passives_;  // under objects_mutex_
  bool watching_ = false;  // a waiter sleeps on the queue's descriptor
};

}  // namespace transport
}  // namespace corvane
