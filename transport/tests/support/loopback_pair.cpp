#include "support/loopback_pair.h"

#include <thread>

namespace cvt_test {

corvane::transport::Interface rdma_interface() {
  corvane::transport::Interface interface;
  interface.type = corvane::transport::kTransportInfiniBand;
  interface.device = "0:1";
  return interface;
}

std::unique_ptr<Connection> serve_one(Connection& listener) {
  std::unique_ptr<Connection> accepted = listener.accept();
  if (!accepted) return nullptr;
  corvane::transport::ConnectionManager manager("", listener.local_port());
  manager.add_interface_pair(rdma_interface(), 0, rdma_interface(), 0);
  if (manager.upgrade_connection(*accepted, corvane::transport::SERVER) != 0) return nullptr;
  return accepted;
}

std::unique_ptr<Connection> connect_client(const std::string& host, std::uint16_t port, Context& context) {
  corvane::transport::ConnectionManager manager(host, port, context);
  manager.add_interface_pair(rdma_interface(), 0, rdma_interface(), 0);
  return manager.create_connection(corvane::transport::CLIENT);
}

Pair make_pair(Context& context) { return make_pair(context, context); }

Pair make_pair(Context& client_context, Context& server_context) {
  Pair pair;
  std::unique_ptr<Connection> listener = Connection::listen("", 0, 1, server_context);
  if (!listener) return pair;
  std::thread server([&] { pair.server = serve_one(*listener); });
  pair.client = connect_client("localhost", listener->local_port(), client_context);
  server.join();
  return pair;
}

}  // namespace cvt_test
