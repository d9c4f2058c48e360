// What cvt_perf moves over its connections' streams and registers on them.
// The connections are made as the tests make theirs (support/loopback_pair.h):
// a listener's accepted peer upgraded as the server, a client that connects
// and upgrades, or both ends in this process.
#pragma once

#include <cstdint>

#include <corvane/transport/transport.h>

#include "support/loopback_pair.h"

namespace cvt_perf {

using corvane::transport::Connection;
using corvane::transport::MemoryRegion;

// One value over the connection's stream.
template <typename T>
bool send(Connection& c, const T& value) {
  return c.send_all(&value, sizeof value) == 0;
}
template <typename T>
bool recv(Connection& c, T* value) {
  return c.recv_all(value, sizeof *value) == 0;
}

// A region registered on a connection, released when this goes. Declare it
// after the memory it covers, so that the memory outlives it.
class Registration {
 public:
  Registration(Connection& c, void* address, std::uint64_t size)
      : c_(c), region_(c.register_region(address, size)) {}
  ~Registration() {
    if (region_ != nullptr) c_.deregister_region(region_);
  }
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;

  MemoryRegion* get() const { return region_; }
  bool ok() const { return region_ != nullptr; }
  std::uint32_t key() const { return c_.get_remote_key(region_); }

 private:
  Connection& c_;
  MemoryRegion* region_;
};

}  // namespace cvt_perf
