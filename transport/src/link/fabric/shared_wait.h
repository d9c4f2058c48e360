// One wait set for the completion queues of up to kMembersPerWait tcp
// endpoints, where each queue used to open its own epoll set and signal pair:
// a connection end then costs two descriptors (its stream and its fabric
// socket) instead of five. The provider keeps lists of a set's queues and
// sockets that it walks on every addition, so a set takes a bounded number
// of endpoints, and a fabric opens as many sets as its endpoints need.
//
// libfabric 1.17's tcp provider reads the whole set whenever any of its queues
// is read, so one connection's read serves every other connection's sockets
// on the set. Three things follow, and this class is where they are handled:
//  - An endpoint can be in another queue's read while it closes. The provider
//    takes a closing endpoint out of its own queue's reads only, so closing
//    goes in two steps: fi_shutdown takes the socket out of the set, every
//    read that began before that is waited out (wait_out_readers()), and only
//    then is the endpoint freed.
//  - The provider asks the set for a socket's "writable" only while reading
//    a queue the socket's endpoint is bound to, and only then stops asking.
//    An end nobody polls (the target of its peer's transfers, with nothing
//    of its own in flight) would stop sending a read's answer once its
//    socket's buffer is full. Every endpoint is therefore bound to the set's
//    serving queue for what it receives (nothing completes there: one-sided
//    transfers need no receive), and the progress thread reads that queue,
//    which walks every endpoint on the set, soon after the set has news.
//    A walk asks only for what was left to send when it began: an answer
//    that any read of the set queued (the walk's own included) waits for the
//    next walk. So every read that is not a walk owes one, and the thread
//    sleeps only once the set's last read was a walk; an answer queued
//    within that walk leaves the provider's signal up, which wakes it.
//  - A completion can land in a queue without anything telling its owner:
//    the set's one signal may be reset by a read of another queue. Ends that
//    await completions are listed here and woken after every read of the set
//    the progress thread makes, and that thread reads the set at least every
//    millisecond while any is listed.
#pragma once

#include <rdma/fabric.h>
#include <rdma/fi_domain.h>
#include <rdma/fi_eq.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "link/fabric/fabric.h"
#include "link/fabric/provider_turn.h"
#include "link/fabric/stand_by.h"
#include "os/cpu_relax.h"
#include "util/pacing.h"

namespace corvane {
namespace transport {

class SharedWait {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kMembersPerWait = 256;

  // A wait set on fabric, with the two queues of its own that read it;
  // null (logged) when the provider offers no wait set.
  static std::unique_ptr<SharedWait> open(fid_fabric* fabric, const fi_info* info);
  ~SharedWait();
  SharedWait(const SharedWait&) = delete;
  SharedWait& operator=(const SharedWait&) = delete;

  // The set's descriptor: readable when a socket or a completion has news.
  int fd() const { return fd_; }
  // Makes a queue opened with attr sleep on the set.
  void bind(fi_cq_attr& attr) const;
  // Binds a member endpoint: its transfers complete into its own queue, and
  // it receives through the serving queue.
  int bind(fid_ep* ep, fid_cq* own) const;

  // Each queue on the set is read only under its readers mutex, which stays
  // registered from join() to leave(). False when the set is full.
  bool join(std::mutex* readers);
  // True when no member is left.
  bool leave(std::mutex* readers);
  // Returns once every read of a queue on the set that began before the call
  // has ended. The caller holds no readers mutex.
  void wait_out_readers();

  // The progress thread's own, from here to the end of the public part.
  // The set told of news.
  void on_news(Clock::time_point now);
  // Engine client `id` goes to sleep awaiting completions: it is woken at
  // the next read of the set. True when the set had no sleepers, and a pass
  // over it must be had within a millisecond.
  bool await_completions(std::uint64_t id, Clock::time_point now);
  // A pass over the set: reads it if it has had news, is owed a walk of its
  // endpoints, or has sleepers waiting too long, and wakes the sleepers.
  // Returns when it wants its next pass: now or earlier to be passed over
  // again at once, Clock::time_point::max() when only news calls for one.
  // While callers poll queues on the set, their reads serve it: the thread
  // leaves the set's sockets to them (reading along would take their CPU
  // and the endpoints' locks) and looks again a little later; `left_to_callers`
  // is then set, as the set's descriptor may stay ready all the while. The
  // last caller to stop polling may cut that nap short (take_left_to_callers()).
  template <typename Wake>
  Clock::time_point engine_pass(Clock::time_point now, bool& left_to_callers, Wake&& wake) {
    if (read_since_walk_.load(std::memory_order_acquire)) serve_all_owed_ = true;
    bool polled = polled_members_.load(std::memory_order_relaxed) > 0;
    if (polled) {
      // A caller that leaves after this finds the flag up and wakes the
      // thread; one that left before it is seen here.
      left_to_callers_.store(true, std::memory_order_seq_cst);
      if (polled_members_.load(std::memory_order_seq_cst) == 0) {
        left_to_callers_.store(false, std::memory_order_relaxed);
        polled = false;
      }
    } else if (left_to_callers_.load(std::memory_order_relaxed)) {
      left_to_callers_.store(false, std::memory_order_relaxed);
    }
    // Callers that begin to poll leave the set to their reads; the thread
    // stands by, reading nothing, for a while (kStandBy), then naps. Callers
    // that stop have often just sent what the peer answers soon (a
    // ping-pong's next ping): the set is then read on every pass for a
    // while, as after news.
    const bool standing_by = stand_by_.update(polled, now);
    if (stand_by_.stopped()) spin_until_ = now + kProgressSpin;
    left_to_callers = left_to_callers || (polled && !standing_by);
    const bool spinning = now < spin_until_;
    const Clock::time_point next_serve_all = next_serve_all_.load(std::memory_order_relaxed);
    if ((spinning && !polled) || (serve_all_owed_ && now >= next_serve_all && !polled) || now >= sleepers_look_) {
      {
        // Callers that poll read the set themselves; its sleepers are
        // woken all the same, as their signal may have gone to a caller.
        const ProviderTurn turn(thread_reading_);
        if (polled_members_.load(std::memory_order_seq_cst) == 0 && drive(now)) serve_all_owed_ = false;
      }
      for (std::uint64_t id : sleepers_) wake(id);
      sleepers_.clear();
      sleepers_look_ = Clock::time_point::max();
    }
    Clock::time_point next = serve_all_owed_ ? std::min(sleepers_look_, next_serve_all) : sleepers_look_;
    if (spinning || standing_by) next = std::min(next, polled && !standing_by ? now + kCallerPollingNap : now);
    return next;
  }
  // From any thread: a member's callers start or stop polling its queue. One
  // that starts waits out a read of the set the thread began before it came.
  void member_polled(bool polled) {
    polled_members_.fetch_add(polled ? 1 : -1, std::memory_order_seq_cst);
    while (polled && thread_reading_.load(std::memory_order_seq_cst)) cpu_relax();
  }
  // From the thread of a caller that stopped polling: true when the progress
  // thread left the set to callers, which it does no more.
  bool take_left_to_callers() {
    return polled_members_.load(std::memory_order_seq_cst) == 0 &&
           left_to_callers_.exchange(false, std::memory_order_seq_cst);
  }
  // From a polling caller's thread: reads the serving queue when it is due,
  // unless another thread reads the set's own queues. While callers poll,
  // the progress thread leaves the set to them, and may not hear of an
  // answer that waits for its socket to be writable: the provider's signal
  // for it can be taken by a caller's read.
  void serve_all_when_due();
  // From any thread, after reading a member's own queue: the set was read,
  // and a walk is owed. Written only when it changes: every polling caller
  // of the set comes here on every poll.
  void note_read() {
    if (!read_since_walk_.load(std::memory_order_relaxed)) read_since_walk_.store(true, std::memory_order_release);
  }

 private:
  SharedWait() = default;

  // Reads the set through a queue of the class's own: every socket with news
  // is served, and completions go to their own queues. Now and then the
  // serving queue is read instead, which also walks every endpoint: true
  // when it was.
  bool drive(Clock::time_point now);
  // Reads the serving queue; returns how long it took.
  std::chrono::nanoseconds serve_all();
  // Under drive_mutex_: serve_all(), and sets when it is due next.
  void serve_all_paced(Clock::time_point now);

  // Closed in reverse: the queues, their domain, then the set.
  FidPtr<fid_wait> wait_;
  FidPtr<fid_domain> domain_;
  FidPtr<fid_cq> cq_;       // no endpoint: a read of it serves the set's news alone
  FidPtr<fid_cq> serving_;  // every member's receiving side
  int fd_ = -1;

  std::mutex drive_mutex_;  // the readers mutex of the class's own queues
  std::mutex members_mutex_;
  std::vector<std::mutex*> members_;

  // Members whose queues callers poll right now.
  std::atomic<int> polled_members_{0};
  // The progress thread is reading the set.
  std::atomic<bool> thread_reading_{false};
  // The progress thread naps, deaf to the set, while callers poll it.
  std::atomic<bool> left_to_callers_{false};
  // The set was read since the last walk began.
  std::atomic<bool> read_since_walk_{false};

  // The progress thread's own.
  // When drive() reads the serving queue next; written under drive_mutex_.
  std::atomic<Clock::time_point> next_serve_all_{Clock::time_point{}};
  Clock::time_point spin_until_{};
  StandBy stand_by_;
  bool serve_all_owed_ = false;  // news came or the set was read, and a walk is to follow
  std::vector<std::uint64_t> sleepers_;
  // When the set is read for its sleepers though it told of nothing: its
  // signal can be lost.
  Clock::time_point sleepers_look_ = Clock::time_point::max();
};

}  // namespace transport
}  // namespace corvane
