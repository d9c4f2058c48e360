// Connections as cvt_perf makes them (a listener's accepted peer upgraded as
// the server, a client that connects and upgrades, or both in one process),
// and what it moves over their streams and registers on them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include <corvane/transport/transport.h>

namespace cvt_perf {

using corvane::transport::Connection;
using corvane::transport::MemoryRegion;

std::unique_ptr<Connection> upgrade_accepted(Connection& listener);
std::unique_ptr<Connection> connect_to(const std::string& host, std::uint16_t port);
// Both ends of one connection in this process (server, client); either is
// null on failure.
std::pair<std::unique_ptr<Connection>, std::unique_ptr<Connection>> connected_pair();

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
