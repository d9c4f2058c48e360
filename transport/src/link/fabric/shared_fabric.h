// What the endpoints of one context on one fabric share: the fabric, one
// event queue for their connections, and over tcp one wait set for their
// completion queues (shared_wait.h), where each used to open its own; a
// server's set-ups share one passive endpoint for each address they listen on.
// Domains, and with them completion queues, stay one per connection: a region
// registered for one connection is out of reach of every other connection's
// peer. Elsewhere each queue keeps its own wait descriptor: the wait set's
// handling is built on how tcp reads one.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "link/fabric/connection_events.h"
#include "link/link_context.h"
#include "link/fabric/fabric.h"
#include "link/fabric/passive_endpoint.h"
#include "progress/progress_engine.h"
#include "link/fabric/shared_wait.h"

namespace corvane {
namespace transport {

class SharedFabric : public ProgressEngine::Client {
 public:
  // The context's fabric that info names, opened on first use and closed
  // with the last endpoint on it; null (logged) when it cannot open.
  static std::shared_ptr<SharedFabric> of(LinkContext& context, const fi_info* info);
  ~SharedFabric() override;
  SharedFabric(const SharedFabric&) = delete;
  SharedFabric& operator=(const SharedFabric&) = delete;

  fid_fabric* fabric() const { return fabric_.get(); }
  ConnectionEvents* events() const { return events_.get(); }

  // A completion queue on one of this fabric's domains, with a wait
  // descriptor: that of shared_wait where one is given.
  FidPtr<fid_cq> open_cq(fid_domain* domain, std::size_t size, const SharedWait* shared_wait);
  // tcp: a wait set with room for one more endpoint, made from info, whose
  // readers mutex it is (shared_wait.h); null elsewhere, or when no set can
  // be had.
  SharedWait* join_shared_wait(std::mutex* readers, const fi_info* info);
  // After the member's queue is closed: a set left empty is closed.
  void leave_shared_wait(SharedWait* wait, std::mutex* readers);
  // On the progress thread, from a pass of engine client `id` that goes to
  // sleep awaiting completions on `wait`: wakes it at the next read of the
  // set, a millisecond from now at the latest.
  void await_completions(SharedWait* wait, std::uint64_t id);

  // The passive endpoint on node (a numeric address of this host) that info
  // names, opened on first use; null (logged) when it cannot listen.
  PassiveEndpoint* listen(const std::string& node, const fi_info* info);

  // Without a progress thread: hands out connection events, at most every
  // few tens of microseconds (each look is a system call).
  void poll_events_now();

  // The progress thread's id for this fabric's own pass (0 before it has one).
  std::uint64_t engine_id() const { return engine_id_; }

  Next engine_pass() override;
  void engine_event(std::uint32_t tag, std::uint32_t events) override;

 private:
  SharedFabric() = default;

  // Closed in reverse: the fabric last.
  FidPtr<fid_fabric> fabric_;
  std::unique_ptr<ConnectionEvents> events_;
  // tcp's: one for every kMembersPerWait endpoints, closed once empty; the
  // progress thread watches the i-th under tag kFirstWaitTag + i (a closed
  // one leaves its slot empty).
  bool shares_waits_ = false;
  std::mutex waits_mutex_;
  std::vector<std::unique_ptr<SharedWait>> waits_;
  // After events_: each reads the queue out as it closes.
  std::mutex passives_mutex_;
  std::map<std::string, std::unique_ptr<PassiveEndpoint>> passives_;

  ProgressEngine* engine_ = nullptr;
  std::uint64_t engine_id_ = 0;
  Pacer events_looks_;
  // The progress thread's own.
  bool events_due_ = true;  // the event queue is to be looked at on the next pass
};

}  // namespace transport
}  // namespace corvane
