// What the endpoints of one context on one fabric share: the fabric and one
// event queue for their connections, where each used to open its own.
// Domains, and with them completion queues, stay one per connection: a region
// registered for one connection is out of reach of every other connection's
// peer. Each queue keeps its own wait descriptor (an epoll set and a signal
// pair in libfabric 1.17's tcp provider), and the provider's own descriptor
// lists (FI_WAIT_POLLFD) cost more, not less. A wait set shared by the queues
// of many domains would save three descriptors per end, but that provider
// asks the set for a socket's "writable" only while reading the queue of the
// socket's own endpoint: a target whose queue nobody reads (the progress
// thread reads an idle end's queue only when it has news) stops sending a
// read's answer once the socket's buffer is full, and a 16 MiB read times
// out. Reading every queue, or a queue every endpoint is bound to, on each
// news costs the progress thread time in proportion to the connections. A
// shared set also lets one queue's read touch another connection's endpoint
// while that one is being closed (fi_shutdown, then waiting out every read
// that began before, then fi_close, settles that).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "connection_events.h"
#include "fabric.h"
#include "progress_engine.h"

namespace corvane {
namespace transport {

class SharedFabric : public ProgressEngine::Client {
 public:
  // The calling context's fabric that info names, opened on first use and
  // closed with the last endpoint on it; null (logged) when it cannot open.
  // `connected`: the endpoints connect, and share an event queue.
  static std::shared_ptr<SharedFabric> of(const fi_info* info, bool connected);
  ~SharedFabric() override;
  SharedFabric(const SharedFabric&) = delete;
  SharedFabric& operator=(const SharedFabric&) = delete;

  fid_fabric* fabric() const { return fabric_.get(); }
  // Connected fabrics only.
  ConnectionEvents* events() const { return events_.get(); }

  // A completion queue on one of this fabric's domains, with a wait
  // descriptor where the provider offers one (not shared memory).
  FidPtr<fid_cq> open_cq(fid_domain* domain, std::size_t size);

  // Without a progress thread: hands out connection events, at most every
  // few tens of microseconds (each look is a system call).
  void poll_events_now();

  Next engine_pass() override;
  void engine_event(std::uint32_t tag, std::uint32_t events) override;

 private:
  SharedFabric() = default;

  // Closed in reverse: the fabric last.
  FidPtr<fid_fabric> fabric_;
  std::unique_ptr<ConnectionEvents> events_;

  ProgressEngine* engine_ = nullptr;
  std::uint64_t engine_id_ = 0;
  Pacer events_looks_;
};

}  // namespace transport
}  // namespace corvane
