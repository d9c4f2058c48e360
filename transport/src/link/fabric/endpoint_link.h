// What wakes an idle endpoint, as the endpoint core and the progress thread
// see it: over tcp the fabric's shared wait set, which every end's queue
// sleeps on; elsewhere the completion queue's own wait descriptor, where the
// provider offers one.
#pragma once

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
};

}  // namespace transport
}  // namespace corvane
