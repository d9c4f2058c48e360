// Close-on-exec for the descriptors libfabric opens on our behalf.
//
// libfabric (1.17) creates its sockets, socket pairs and epoll instances
// without close-on-exec and has no setting that asks for it. A program the
// application execs would inherit them, and a child that holds a connection's
// fabric socket keeps the peer from learning that this end has gone. So every
// call into libfabric that may create descriptors runs inside a scope, which
// marks close-on-exec whatever descriptor appeared while it was open.
//
// What a scope cannot do, and why it is still worth having:
// - A descriptor that another thread of the application opens while a scope
//   is open is marked as well. Only one that thread meant a child to inherit
//   suffers, and a descriptor meant for a child is normally made just before
//   the fork, not while a connection is being set up.
// - A child exec'd by another thread while a scope is open inherits what
//   libfabric has opened so far, including what it opens and closes within
//   one call (probe sockets, /proc reads), which no scope ever sees.
// - A descriptor number that another thread closes while a scope is open and
//   that libfabric then reuses looks old, so it stays inheritable.
// A scope lists /proc/self/fd from its lowest free number on, which costs
// the kernel under a microsecond per descriptor listed: a process holding
// thousands of connections pays for the few above that number, not for all.
#pragma once

#include <vector>

namespace corvane {
namespace transport {

class CloexecScope {
 public:
  CloexecScope();
  ~CloexecScope();
  CloexecScope(const CloexecScope&) = delete;
  CloexecScope& operator=(const CloexecScope&) = delete;

 private:
  int from_ = 0;                  // every descriptor below was open at the start
  std::vector<int> open_before_;  // ascending, from_ on
  bool listed_ = false;           // false: the descriptors could not be listed, so none is marked
};

}  // namespace transport
}  // namespace corvane
