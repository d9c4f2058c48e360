// Connected, upgraded connections as the tests and the benchmark make them:
// the server end upgrades an accepted connection, the client end connects and
// upgrades, or both ends live in this process.
#pragma once

#include <corvane/transport/transport.h>

#include <cstdint>
#include <memory>
#include <string>

namespace cvt_test {

using corvane::transport::Connection;

corvane::transport::Interface rdma_interface();

using corvane::transport::Context;

// Upgrades one accepted connection as the server, in the listener's context;
// null on failure.
std::unique_ptr<Connection> serve_one(Connection& listener);

// Connects to host:port and upgrades as the client; null on failure.
std::unique_ptr<Connection> connect_client(const std::string& host, std::uint16_t port,
                                           Context& context = Context::process_default());
inline std::unique_ptr<Connection> connect_client(std::uint16_t port) { return connect_client("localhost", port); }

struct Pair {
  std::unique_ptr<Connection> server;
  std::unique_ptr<Connection> client;
};

// A server end and a client end of one connection, both in context, set up
// through a listener on a free loopback port; either is null on failure.
Pair make_pair(Context& context = Context::process_default());
// The same with each end in a context of its own choosing: progress driven
// in one context never serves the other's end.
Pair make_pair(Context& client_context, Context& server_context);

}  // namespace cvt_test
