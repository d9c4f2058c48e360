/*
 * Holds a peer's address and interface pairs and uses them to bring connections up to RDMA. Both
 * routes end in Impl::upgrade: upgrade_connection() works on a connection the caller already has,
 * while create_connection() first connects to the stored host and port and wraps the socket. Each
 * refuses unless has_rdma_pair() finds a usable pair, so add_interface_pair() has to come first.
 * The manager shares ownership of its context's state, so the Context object may go before it.
 */
#include "core/connection_impl.h"
#include "util/log.h"
#include "util/settings.h"
#include "util/status.h"

namespace corvane {
namespace transport {

ConnectionManager::ConnectionManager(const std::string& host, std::uint16_t port)
    : ConnectionManager(host, port, Context::process_default()) {}

ConnectionManager::ConnectionManager(const std::string& host, std::uint16_t port, Context& context)
    : host_(host), port_(port), context_(context.impl_) {}
ConnectionManager::~ConnectionManager() = default;

void ConnectionManager::add_interface_pair(const Interface& local, std::uint16_t local_lane, const Interface& remote,
                                           std::uint16_t remote_lane) {
  pairs_.push_back(InterfacePair{local, local_lane, remote, remote_lane});
}

bool ConnectionManager::has_rdma_pair() const {
  for (const InterfacePair& pair : pairs_) {
    // Both ends of the same pair must be RDMA: an RDMA-to-TCP pair plus a TCP-to-RDMA pair still
    // gives false.
    if (pair.local.type == kTransportInfiniBand && pair.remote.type == kTransportInfiniBand) return true;
  }
  return false;
}

std::int32_t ConnectionManager::upgrade_connection(Connection& connection, ConnectionSide side, _cv_trace_rpc_t*) {
  // Uses the connection's own context, which may differ from the manager's context_.
  LogScope scope(connection.impl_->context().settings());
  FailSide fail_side = side == SERVER ? FailSide::kServer : FailSide::kClient;
  if (inject_failure("upgrade_connection", fail_side)) return kInjectedFailure;
  if (!has_rdma_pair()) {
    CVT_ERROR("upgrade_connection: the manager holds no RDMA interface pair");
    return kInvalidArgument;
  }
  if (connection.impl_->is_listener()) {
    CVT_ERROR("upgrade_connection: a listener cannot be upgraded");
    return kInvalidArgument;
  }
  return connection.impl_->upgrade(side);
}

std::unique_ptr<Connection> ConnectionManager::create_connection(ConnectionSide side, _cv_trace_rpc_t*) {
  LogScope scope(context_->settings());
  FailSide fail_side = side == SERVER ? FailSide::kServer : FailSide::kClient;
  if (inject_failure("create_connection", fail_side)) return nullptr;
  if (!has_rdma_pair()) {
    CVT_ERROR("create_connection: the manager holds no RDMA interface pair");
    return nullptr;
  }
  // One Deadline covers the whole attempt, retries included, instead of restarting with each try.
  UniqueFd fd = connect_to(host_, port_, Deadline(context_->settings().connect_timeout));
  if (!fd) return nullptr;
  std::unique_ptr<Connection> connection = Connection::Impl::make_stream(std::move(fd), fail_side, context_);
  // Returning here destroys the half-made connection and closes its socket, so a caller never
  // receives one that was not upgraded.
  if (connection->impl_->upgrade(side) != kOk) return nullptr;
  return connection;
}

}  // namespace transport
}  // namespace corvane
