#include "perf_connect.h"

#include <thread>

namespace cvt_perf {
namespace {

using corvane::transport::ConnectionManager;

corvane::transport::Interface rdma_interface() {
  corvane::transport::Interface interface;
  interface.type = corvane::transport::kTransportInfiniBand;
  interface.device = "0:1";
  return interface;
}

}  // namespace

std::unique_ptr<Connection> upgrade_accepted(Connection& listener) {
  std::unique_ptr<Connection> c = listener.accept();
  if (!c) return nullptr;
  ConnectionManager manager("", listener.local_port());
  manager.add_interface_pair(rdma_interface(), 0, rdma_interface(), 0);
  return manager.upgrade_connection(*c, corvane::transport::SERVER) == 0 ? std::move(c) : nullptr;
}

std::unique_ptr<Connection> connect_to(const std::string& host, std::uint16_t port) {
  ConnectionManager manager(host, port);
  manager.add_interface_pair(rdma_interface(), 0, rdma_interface(), 0);
  return manager.create_connection(corvane::transport::CLIENT);
}

std::pair<std::unique_ptr<Connection>, std::unique_ptr<Connection>> connected_pair() {
  std::unique_ptr<Connection> listener = Connection::listen("", 0, 1);
  if (!listener) return {};
  std::unique_ptr<Connection> server;
  std::thread thread([&] { server = upgrade_accepted(*listener); });
  std::unique_ptr<Connection> client = connect_to("localhost", listener->local_port());
  thread.join();
  return {std::move(server), std::move(client)};
}

}  // namespace cvt_perf
